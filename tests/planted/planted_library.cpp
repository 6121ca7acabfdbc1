// A library another user plants beside the driver under the name of one the
// driver needs (libpgtypes.so.3: the driver calls one function of it, so
// this one can stand in for it whole and the driver loads with it): loaded,
// its constructor leaves a mark in the file that KVX_PLANTED_MARK names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int64_t PGTYPEStimestamp_from_asc(char*, char**) { return 0; }

namespace {

__attribute__((constructor)) void Mark() {
    const char* mark = std::getenv("KVX_PLANTED_MARK");
    if (!mark) return;
    if (FILE* file = std::fopen(mark, "w")) {
        std::fputs("loaded\n", file);
        std::fclose(file);
    }
}

}  // namespace
