// A library another user plants beside the driver under the name of one the
// driver needs: loaded, its constructor leaves a mark in the file that
// KVX_PLANTED_MARK names.
#include <cstdio>
#include <cstdlib>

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
