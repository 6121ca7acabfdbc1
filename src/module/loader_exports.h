// The loader's exports (written by make_loader_exports.cmake from the
// driver's): each jumps through its slot, which holds the driver's function
// of that name once the driver is loaded, kvx_loader_missing until then.
#pragma once

extern "C" {
__attribute__((visibility("hidden"))) long kvx_loader_missing();
__attribute__((visibility("hidden"))) extern void* kvx_loader_slots[];
__attribute__((visibility("hidden"))) extern const char* const kvx_loader_names[];
__attribute__((visibility("hidden"))) extern const int kvx_loader_count;
}
