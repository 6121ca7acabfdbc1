#include "platform/shared_load_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Stands in when the shared block cannot be mapped: the driver then behaves
// as the only process that ever loaded it.
SharedLoadBlock g_PrivateBlock;

// Who has the block is kept with open-file-description locks on the shared
// memory object, which the kernel drops when a process ends however it ends:
// a crashed program never stays counted as running. Byte 0 serialises attach
// and detach; every process that has the driver loaded holds a read lock on
// byte 1.
constexpr off_t kGuardByte = 0;
constexpr off_t kPresenceByte = 1;

int g_LockFd = -1;
bool g_Present = false;
pid_t g_PresentPid = 0;

const char* BlockName() {
    const char* name = std::getenv("KVX_SHM_NAME");
    return name && *name ? name : "/kvx_pg_load_block";
}

int OpenBlock() {
    return shm_open(BlockName(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

SharedLoadBlock* g_Block = nullptr;  // the mapped block, or the private one

SharedLoadBlock* MapSharedBlock() {
    int fd = OpenBlock();
    if (fd < 0) return nullptr;
    struct stat info {};
    bool sized = fstat(fd, &info) == 0 &&
                 (info.st_size >= static_cast<off_t>(sizeof(SharedLoadBlock)) ||
                  ftruncate(fd, sizeof(SharedLoadBlock)) == 0);  // new pages read as zero
    void* block = sized ? mmap(nullptr, sizeof(SharedLoadBlock), PROT_READ | PROT_WRITE,
                               MAP_SHARED, fd, 0)
                        : MAP_FAILED;
    if (block == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    g_LockFd = fd;
    return static_cast<SharedLoadBlock*>(block);
}

bool SetLock(short type, off_t byte, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    int result;
    do {
        result = fcntl(g_LockFd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// True when another process holds its presence lock.
bool OthersPresent() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kPresenceByte;
    lock.l_len = 1;
    // When the test itself fails, assume company: keeping the count is the
    // safe side (a numbered trace name rather than another program's file).
    return fcntl(g_LockFd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

class GuardLock {
public:
    GuardLock() { Take(); }
    ~GuardLock() { Release(); }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;
    bool Held() const { return held_; }
    void Take() { held_ = g_LockFd >= 0 && SetLock(F_WRLCK, kGuardByte, true); }
    void Release() {
        if (held_) SetLock(F_UNLCK, kGuardByte, false);
        held_ = false;
    }

private:
    bool held_ = false;
};

// True when the object the lock handle is on was removed by the last
// program that had it (after this one opened it): it is nobody's block now.
bool BlockRemoved() {
    struct stat info {};
    return g_LockFd >= 0 && fstat(g_LockFd, &info) == 0 && info.st_nlink == 0;
}

// The old mapping stays: a caller may still hold the pointer it was given.
void ForgetBlock() {
    g_Block = nullptr;
    if (g_LockFd >= 0) close(g_LockFd);
    g_LockFd = -1;
}

}  // namespace

SharedLoadBlock* GetSharedLoadBlock() {
    if (!g_Block) {
        SharedLoadBlock* mapped = MapSharedBlock();
        g_Block = mapped ? mapped : &g_PrivateBlock;
    }
    return g_Block;
}

void RecordProcessAttach(const char* hostPath) {
    SharedLoadBlock* block = GetSharedLoadBlock();
    // After a detach (the module unloaded and loaded again) the lock handle
    // is opened anew, on the object that has the name now.
    if (g_LockFd < 0 && block != &g_PrivateBlock) {
        ForgetBlock();
        block = GetSharedLoadBlock();
    }
    {
        GuardLock guard;
        // The last program removed the name between this one's open and its
        // lock: the block is made afresh under the name (a few tries; then
        // this process keeps the removed one to itself).
        for (int tries = 0; tries < 3 && guard.Held() && !g_Present && BlockRemoved(); ++tries) {
            guard.Release();
            ForgetBlock();
            block = GetSharedLoadBlock();
            guard.Take();
        }
        if (guard.Held() && !g_Present) {
            if (!OthersPresent()) {
                std::atomic_ref<uint32_t>(block->loadCount).store(0);
                std::memset(block->firstHostPath, 0, sizeof(block->firstHostPath));
            }
            g_Present = SetLock(F_RDLCK, kPresenceByte, false);
            g_PresentPid = getpid();
        }

        size_t length = hostPath ? strnlen(hostPath, sizeof(block->firstHostPath) - 1) : 0;
        if (length > 0) {
            // Claim the empty field with a marker byte so that of two processes
            // attaching at once exactly one writes (the guard may be missing),
            // then publish the first byte last: a reader never sees another
            // process's path half written.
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
}

void RecordProcessDetach() {
    if (g_LockFd < 0) return;
    // A forked child shares its parent's lock handle: an unlock here would
    // drop the parent's presence too.
    if (g_Present && g_PresentPid != getpid()) {
        close(g_LockFd);
        g_LockFd = -1;
        return;
    }
    {
        GuardLock guard;
        if (g_Present) SetLock(F_UNLCK, kPresenceByte, false);
        g_Present = false;
        // The last program to leave removes the block, as the system drops a
        // shared section with its last user: nothing stays in /dev/shm. A
        // program that opened it just now finds it removed and makes another.
        if (guard.Held() && !OthersPresent()) shm_unlink(BlockName());
    }
    close(g_LockFd);  // the module may be unloaded: leave no descriptor behind
    g_LockFd = -1;
}
