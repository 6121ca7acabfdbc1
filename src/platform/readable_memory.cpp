#include "platform/readable_memory.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KVX_ADDRESS_SANITIZER)
#define KVX_ADDRESS_SANITIZER 1
#endif
#ifdef KVX_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

uintptr_t PageSize() {
    static const uintptr_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<uintptr_t>(page) : uintptr_t{4096};
    }();
    return size;
}

// Under the address sanitizer its shadow memory is mapped and readable, but
// no program data lives there, and the sanitizer's own check of a read
// there faults: it is refused as unreadable.
bool IsSanitizerMemory(uintptr_t start, uintptr_t end) {
#ifdef KVX_ADDRESS_SANITIZER
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    const uintptr_t shadowEnd = offset + (kHighestUserAddress >> scale);
    return start <= shadowEnd && end > offset;
#else
    (void)start;
    (void)end;
    return false;
#endif
}

// The pipe the copies go through: one per thread, made at its first use
// and kept, so that a process that has used up its descriptors still has
// its addresses checked. A forked child makes its own (the parent's is
// shared with it). Emptied after every use.
class KeptPipe {
public:
    ~KeptPipe() { Close(); }
    // The ends, or false when no pipe can be made.
    bool Ends(int ends[2]) {
        if (ends_[0] >= 0 && owner_ != getpid()) {
            // The parent's: its descriptors are the child's to close.
            Close();
        }
        if (ends_[0] < 0) {
            if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
                ends_[0] = ends_[1] = -1;
                return false;
            }
            owner_ = getpid();
        }
        ends[0] = ends_[0];
        ends[1] = ends_[1];
        return true;
    }
    // Reads what a failed copy left in the pipe.
    void Drain() {
        unsigned char waste[512];
        for (;;) {
            const ssize_t got = read(ends_[0], waste, sizeof waste);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            break;
        }
    }

private:
    void Close() {
        if (ends_[0] >= 0) close(ends_[0]);
        if (ends_[1] >= 0) close(ends_[1]);
        ends_[0] = ends_[1] = -1;
    }
    int ends_[2] = {-1, -1};
    pid_t owner_ = 0;
};

thread_local KeptPipe t_pipe;

// Set when the last check could not be answered either way.
thread_local bool t_unanswered = false;

// Copies between this process's own memory through the kernel's
// cross-process copy, which needs no descriptor: the road when no pipe can
// be made (every descriptor taken). Reading answers EFAULT, or copies less,
// where the remote pieces cannot be read (writing: written). A refusal of
// the call itself (a system-call filter) leaves the check unanswered.
bool VmCopy(const iovec* remote, size_t count, void* local, size_t size, bool write) {
    const iovec mine{local, size};
    ssize_t moved;
    do {
        moved = syscall(write ? SYS_process_vm_writev : SYS_process_vm_readv, getpid(), &mine, 1UL, remote,
                        static_cast<unsigned long>(count), 0UL);
    } while (moved < 0 && errno == EINTR);
    if (moved < 0 && errno != EFAULT) t_unanswered = true;
    return moved >= 0 && static_cast<size_t>(moved) == size;
}

// Copies the bytes the pieces of remote name into out (size bytes in all)
// through a pipe: write() answers EFAULT, or writes less, where it cannot
// read, instead of faulting. A pipe is open to every process, where a
// system-call filter may refuse the calls that read another process.
bool KernelCopy(const iovec* remote, size_t count, void* out, size_t size) {
    int ends[2];
    if (!t_pipe.Ends(ends)) return VmCopy(remote, count, out, size, false);
    ssize_t written;
    // The system call itself, not the C library's: the address sanitizer
    // intercepts writev and checks the whole range as a read of the
    // program's, and a text's page runs on past its terminator into memory
    // the program never reads (the bytes past the terminator are dropped).
    do {
        written = syscall(SYS_writev, ends[1], remote, static_cast<int>(count));
    } while (written < 0 && errno == EINTR);
    bool copied = written >= 0 && static_cast<size_t>(written) == size;
    auto* into = static_cast<unsigned char*>(out);
    for (size_t held = 0; copied && held < size;) {
        const ssize_t got = read(ends[0], into + held, size - held);
        if (got < 0 && errno == EINTR) continue;
        copied = got > 0;
        if (copied) held += static_cast<size_t>(got);
    }
    if (!copied) t_pipe.Drain();
    return copied;
}

// Writes back through a pipe the bytes KernelCopy took from the pieces of
// remote, into the same places: read() answers EFAULT, or reads less, where
// it cannot write. The bytes are those already there.
bool KernelWriteBack(const iovec* remote, size_t count, const void* bytes, size_t size) {
    int ends[2];
    if (!t_pipe.Ends(ends)) return VmCopy(remote, count, const_cast<void*>(bytes), size, true);
    ssize_t moved;
    do {
        moved = write(ends[1], bytes, size);
    } while (moved < 0 && errno == EINTR);
    bool copied = moved >= 0 && static_cast<size_t>(moved) == size;
    // The system call itself, as in KernelCopy: the sanitizer's readv
    // would check the whole pieces as writes of the program's.
    if (copied) {
        do {
            moved = syscall(SYS_readv, ends[0], remote, static_cast<int>(count));
        } while (moved < 0 && errno == EINTR);
        copied = moved >= 0 && static_cast<size_t>(moved) == size;
    }
    if (!copied) t_pipe.Drain();
    return copied;
}

// Asks a byte of every page of the range (the kernel grants access a page
// at a time), in batches of one system call each; written back when write
// is set.
bool ProbePages(const void* address, size_t size, bool write) {
    t_unanswered = false;
    if (size == 0) return true;
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    if (size - 1 > UINTPTR_MAX - start) return false;
    const uintptr_t last = start + (size - 1);
    if (IsSanitizerMemory(start, last + 1)) return false;
    constexpr size_t kBatch = 512;
    iovec pages[kBatch];
    unsigned char bytes[kBatch];
    const uintptr_t page = PageSize();
    uintptr_t at = start;
    for (;;) {
        size_t count = 0;
        bool done = false;
        while (count < kBatch && !done) {
            pages[count++] = iovec{reinterpret_cast<void*>(at), 1};
            const uintptr_t next = (at & ~(page - 1)) + page;
            done = next == 0 || next > last;
            at = next;
        }
        if (!KernelCopy(pages, count, bytes, count)) return false;
        if (write && !KernelWriteBack(pages, count, bytes, count)) return false;
        if (done) return true;
    }
}

}  // namespace

bool IsReadableMemory(const void* address, size_t size) { return ProbePages(address, size, false); }

bool IsWritableMemory(void* address, size_t size) { return ProbePages(address, size, true); }

bool CopyReadableText(const void* address, size_t limit, std::string* text) {
    t_unanswered = false;
    text->clear();
    const uintptr_t page = PageSize();
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    // A page at a time: the terminator may be the last byte that can be
    // read, and nothing past it is asked for.
    while (text->size() < limit) {
        if (at == 0) return false;  // wrapped past the top
        size_t piece = static_cast<size_t>(((at & ~(page - 1)) + page) - at);
        if (piece > limit - text->size()) piece = limit - text->size();
        if (IsSanitizerMemory(at, at + piece)) return false;
        const size_t held = text->size();
        text->resize(held + piece);
        char* into = text->data() + held;
        const iovec remote{reinterpret_cast<void*>(at), piece};
        if (!KernelCopy(&remote, 1, into, piece)) return false;
        if (const void* end = std::memchr(into, '\0', piece)) {
            text->resize(held + static_cast<size_t>(static_cast<const char*>(end) - into));
            return true;
        }
        at += piece;
    }
    return false;
}

bool MemoryCheckUnanswered() { return t_unanswered; }
