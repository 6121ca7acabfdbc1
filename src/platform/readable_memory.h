// Whether memory a program names by a number can be read, asked of the
// kernel instead of by touching it: a read of a page the process cannot
// read ends the process, and nothing on Linux can safely turn that fault
// back into an error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The highest address of a process's user space: anything above it is
// kernel space or no address at all.
#if defined(__x86_64__)
inline constexpr uint64_t kHighestUserAddress = 0x00007fffffffffffULL;  // 47-bit user half
#elif defined(__aarch64__)
inline constexpr uint64_t kHighestUserAddress = 0x0000ffffffffffffULL;  // 48-bit user half
#else
#error "the highest user address of this platform is not known"
#endif

// True when every byte of size bytes from address can be read (0 bytes:
// always true).
bool IsReadableMemory(const void* address, size_t size);

// True when every byte of size bytes from address can be written (0 bytes:
// always true). Asked of the kernel by reading a byte of each page and
// having it written back unchanged: memory the process may only read (a
// program's constant) is refused instead of faulting at the first write.
bool IsWritableMemory(void* address, size_t size);

// The NUL-terminated text at address, copied into text: false when a byte
// up to the terminator cannot be read, or no terminator comes within limit
// bytes.
bool CopyReadableText(const void* address, size_t limit, std::string* text);

// Whether the calling thread's last check above answered false only because
// the kernel could not be asked (no descriptor free and the cross-process
// copy refused): the memory may well be readable.
bool MemoryCheckUnanswered();
