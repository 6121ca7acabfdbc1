#include "runtime/crash_filter.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/trace.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

std::mutex g_InstallLock;
std::atomic<bool> g_Installed{false};
struct sigaction g_Previous[kSignalCount];
// The local time's offset from UTC, taken at installation: localtime is not
// safe in a signal handler.
std::atomic<long> g_UtcOffset{0};
// A stack of its own for the handler, so that a stack overflow can still be
// reported (on the thread that installed the filter).
alignas(16) char g_AltStack[64 * 1024];

// Appends text to buffer[*at] within size.
void Put(char* buffer, size_t size, size_t* at, const char* text) {
    while (*text && *at + 1 < size) buffer[(*at)++] = *text++;
}

// Digits are produced in reverse and copied back while leaving one byte free; minDigits pads with
// leading zeros, so 7 with minDigits 2 gives "07".
void PutUnsigned(char* buffer, size_t size, size_t* at, uint64_t value, int minDigits = 1) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < minDigits);
    while (n > 0 && *at + 1 < size) buffer[(*at)++] = digits[--n];
}

// The Windows exception code the fault stands for.
uint32_t WindowsCode(int signal, int signalCode) {
    switch (signal) {
    case SIGSEGV: return 0xC0000005;  // access violation
    case SIGBUS: return 0xC0000006;   // in-page error
    case SIGILL: return 0xC000001D;   // illegal instruction
    case SIGFPE:
        // Integer and float division by zero get their own codes; any other floating-point fault
        // gets the general code.
        if (signalCode == FPE_INTDIV) return 0xC0000094;
        if (signalCode == FPE_FLTDIV) return 0xC000008E;
        return 0xC0000090;
    default: return 0;
    }
}

// Uses the instruction pointer from the signal context on x86-64 and AArch64, and otherwise the
// address that si_addr reports.
uintptr_t FaultAddress(siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    if (uc) return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (uc) return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
#endif
    return reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
}

// Async-signal-safe calls only: clock_gettime, open, write, close,
// sigaction, raise.
void CrashHandler(int signal, siginfo_t* info, void* context) {
    int saved = errno;
    if (g_Tracer.m_On && g_Tracer.m_Level >= 0) {
        // The name is copied and forced to end in zero, so a name that is being changed at the
        // moment of the crash cannot run past the array.
        char name[sizeof g_Tracer.m_Name];
        std::memcpy(name, g_Tracer.m_Name, sizeof name);
        name[sizeof name - 1] = '\0';
        char line[256];
        size_t at = 0;
        bool debugger = std::strstr(name, "debug://") != nullptr;
        if (!debugger) {
            timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            long seconds = static_cast<long>(now.tv_sec) + g_UtcOffset.load();
            // The double modulo keeps a negative total within 0..86399: -3600 gives 82800, which
            // prints as 23:00:00.
            long ofDay = ((seconds % 86400) + 86400) % 86400;
            Put(line, sizeof line, &at, " ");
            PutUnsigned(line, sizeof line, &at, static_cast<uint64_t>(ofDay / 3600), 2);
            Put(line, sizeof line, &at, ":");
            PutUnsigned(line, sizeof line, &at, static_cast<uint64_t>(ofDay / 60 % 60), 2);
            Put(line, sizeof line, &at, ":");
            PutUnsigned(line, sizeof line, &at, static_cast<uint64_t>(ofDay % 60), 2);
            Put(line, sizeof line, &at, ".");
            // Milliseconds are padded to three digits, so 5 ms prints as 005.
            PutUnsigned(line, sizeof line, &at, static_cast<uint64_t>(now.tv_nsec / 1000000), 3);
            Put(line, sizeof line, &at, "> ");
        }
        // Put and PutUnsigned always leave one byte free, so at stays below sizeof line and the
        // remaining size is at least 1.
        at += FormatCrashLine(signal, info ? info->si_code : 0, FaultAddress(info, context), line + at,
                              sizeof line - at);
        // The trace file is opened anew for the crash line, with O_APPEND so the line lands after
        // whatever the tracer has written.
        int fd = debugger ? STDERR_FILENO : open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t ignored = write(fd, line, at);
            (void)ignored;
            if (!debugger) close(fd);
        }
    }
    // Back to what was there before, and the signal once more: the process
    // ends (or the previous handler acts) as without the filter.
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal) sigaction(signal, &g_Previous[i], nullptr);
    errno = saved;
    // errno is restored before raise, so a previous handler that runs sees the value it had at the
    // fault.
    raise(signal);
}

}  // namespace

size_t FormatCrashLine(int signal, int signalCode, uintptr_t address, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    size_t at = 0;
    Put(buffer, size, &at, "Unhandled exception. Driver crashing. Code: ");
    // Only the low 16 bits are printed: 0xC0000005 prints as 5 and 0xC0000094 as 148.
    PutUnsigned(buffer, size, &at, WindowsCode(signal, signalCode) & 0xFFFF);
    Put(buffer, size, &at, " address: ");
    // The low 32 bits of the address are printed as a signed number, so 0xFFFFFFF0 prints as -16.
    auto low = static_cast<int32_t>(static_cast<uint32_t>(address & 0xFFFFFFFFu));
    if (low < 0) Put(buffer, size, &at, "-");
    PutUnsigned(buffer, size, &at, low < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(low)) : low);
    Put(buffer, size, &at, "\n");
    // The writers always leave one byte free, so the terminator fits whenever size is at least 1.
    buffer[at] = '\0';
    return at;
}

void InstallCrashFilter() {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    if (g_Installed) return;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // tm_gmtoff includes any daylight-saving shift in force at installation, and that offset is
    // used for every later crash line.
    g_UtcOffset = local.tm_gmtoff;

    stack_t current {};
    // An alternate stack the host has already set stays in place, and SA_ONSTACK uses that one.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {  // keep the host's own
        stack_t stack {};
        stack.ss_sp = g_AltStack;
        stack.ss_size = sizeof g_AltStack;
        sigaltstack(&stack, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = CrashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Previous actions are saved in kSignals order, which the handler and RemoveCrashFilter rely
    // on to restore the matching one.
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_Previous[i]);
    g_Installed = true;
}

void RemoveCrashFilter() {
    std::lock_guard<std::mutex> lock(g_InstallLock);
    if (!g_Installed) return;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_Previous[i], nullptr);
    g_Installed = false;
}

bool CrashFilterInstalled() {
    return g_Installed;
}
