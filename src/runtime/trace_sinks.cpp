#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/debug_output.h"
#include "platform/private_file.h"
#include "platform/process_info.h"
#include "runtime/errors.h"
#include "runtime/trace.h"

namespace {

// The target names are kept in 256-byte fields; a longer one would name
// another file, so it is not used at all.
constexpr size_t kMaxTargetLength = 255;

// A file a trace wrote before begins with the main trace's first line
// (" 09:15:02.123> KVX_PG <version>") or the command trace's declarations.
bool IsTraceHead(const char* head, size_t size) {
    static constexpr char kCommandHead[] = "string VarStr 255 VarStr1 255 VarStr2 255\n";
    if (size >= sizeof kCommandHead - 1 && std::memcmp(head, kCommandHead, sizeof kCommandHead - 1) == 0) return true;
    static constexpr char kMainHead[] = " 00:00:00.000> KVX_PG ";
    if (size < sizeof kMainHead - 1) return false;
    for (size_t i = 0; i < sizeof kMainHead - 1; ++i) {
        const bool digit = kMainHead[i] == '0';
        if (digit ? (head[i] < '0' || head[i] > '9') : head[i] != kMainHead[i]) return false;
    }
    return true;
}

class CFileTraceSink final : public CTraceSink {
public:
    // Traces hold field values at the higher levels: the owner's alone. A
    // file there already is emptied only when it is a trace.
    explicit CFileTraceSink(const char* path)
        : m_File(OpenPrivateFile(path, PrivateFileMode::Truncate, &IsTraceHead)), m_Owner(getpid()) {}
    ~CFileTraceSink() override {
        if (!m_File) return;
        // In a forked child the buffer holds the parent's lines, which the
        // parent writes itself: they are dropped, not written twice.
        if (getpid() != m_Owner) __fpurge(m_File);
        std::fclose(m_File);  // a failing close is of no interest here
    }

    bool IsOpen() override { return m_File != nullptr; }

    void Write(const char* text, bool newline) override {
        FilePrintf(m_File, "%s%s", text, newline ? "\n" : "");
    }

    void WriteStamped(const char* text, bool newline) override {
        LocalTimeMs now = CurrentLocalTime();
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%.3d", now.hour, now.minute,
                      now.second, now.millisecond);
        FilePrintf(m_File, " %s> %s%s", stamp, text, newline ? "\n" : "");
    }

    void Flush() override { std::fflush(m_File); }

    // A file that opens but takes nothing (/dev/full, /proc/version) is
    // found out by the first flush.
    int WriteError() override {
        if (!m_Error && std::fflush(m_File) != 0) m_Error = errno ? errno : EIO;
        return m_Error;
    }

private:
    FILE* m_File;
    int m_Error = 0;
    pid_t m_Owner;
};

// Debugger output carries no time stamps.
class CDebugTraceSink final : public CTraceSink {
public:
    bool IsOpen() override { return true; }
    void Write(const char* text, bool newline) override {
        DebugOutput(text);
        if (newline) DebugOutput("\n");
    }
    void WriteStamped(const char* text, bool newline) override { Write(text, newline); }
    void Flush() override {}
};

}  // namespace

CTraceSink* MakeTraceSink(const char* target) {
    if (!target || std::strlen(target) > kMaxTargetLength) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    CTraceSink* sink;
    if (std::strstr(target, "debug://"))
        sink = new CDebugTraceSink;
    else
        sink = new CFileTraceSink(target);
    if (!sink->IsOpen()) {
        int error = errno;  // the caller says why
        delete sink;
        errno = error;
        return nullptr;
    }
    return sink;
}
