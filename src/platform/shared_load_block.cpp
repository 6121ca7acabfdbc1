#include "platform/shared_load_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Stands in when the shared block cannot be mapped: the driver then behaves
// as the only process that ever loaded it.
SharedLoadBlock g_PrivateBlock;

SharedLoadBlock* MapSharedBlock() {
    const char* name = std::getenv("KVX_SHM_NAME");
    if (!name || !*name) name = "/kvx_pg_load_block";
    int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat info {};
    bool sized = fstat(fd, &info) == 0 &&
                 (info.st_size >= static_cast<off_t>(sizeof(SharedLoadBlock)) ||
                  ftruncate(fd, sizeof(SharedLoadBlock)) == 0);  // new pages read as zero
    void* block = sized ? mmap(nullptr, sizeof(SharedLoadBlock), PROT_READ | PROT_WRITE,
                               MAP_SHARED, fd, 0)
                        : MAP_FAILED;
    close(fd);
    return block == MAP_FAILED ? nullptr : static_cast<SharedLoadBlock*>(block);
}

}  // namespace

SharedLoadBlock* GetSharedLoadBlock() {
    static SharedLoadBlock* const block = [] {
        SharedLoadBlock* mapped = MapSharedBlock();
        return mapped ? mapped : &g_PrivateBlock;
    }();
    return block;
}

void RecordProcessAttach(const char* hostPath) {
    SharedLoadBlock* block = GetSharedLoadBlock();
    size_t length = hostPath ? strnlen(hostPath, sizeof(block->firstHostPath) - 1) : 0;
    if (length > 0) {
        // Claim the empty field with a marker byte so that of two processes
        // attaching at once exactly one writes, then publish the first byte
        // last: a reader never sees another process's path half written.
        std::atomic_ref<char> first(block->firstHostPath[0]);
        char expected = '\0';
        if (first.compare_exchange_strong(expected, '\x01')) {
            std::memcpy(block->firstHostPath + 1, hostPath + 1, length - 1);
            block->firstHostPath[length] = '\0';
            first.store(hostPath[0], std::memory_order_release);
        }
    }
    std::atomic_ref<uint32_t>(block->loadCount).fetch_add(1);
}
