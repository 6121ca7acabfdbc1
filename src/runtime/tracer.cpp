/*
 * Holds the process-wide tracer and its settings, opens and closes the main trace, and writes
 * stamped lines, separators, numbers and command-trace lines. The main-trace writers take the
 * recursive lock from TraceLock, check again under it that tracing is on and a sink exists, write,
 * flush when TraceFlush is set, and clear SeparatorWritten so that the next entry point writes its
 * separator again. In this file m_On is set true only by OpenTrace. OpenTrace builds the sink,
 * sets the level, writes the header lines, reads the TRACE_* environment overrides, and drops the
 * sink again if the first flush reports a write error.
 */
#include <pthread.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/debug_output.h"
#include "platform/dialog.h"
#include "platform/message_box.h"
#include "platform/private_file.h"
#include "platform/process_info.h"
#include "platform/shared_load_block.h"
#include "runtime/immortal.h"
#include "runtime/charset.h"
#include "runtime/trace.h"

#ifndef KVX_VERSION_TEXT
#error "KVX_VERSION_TEXT must be defined by the build"
#endif

// Its destructor calls Close, so both sinks are deleted when the module is unloaded or the process
// exits.
CTracer g_Tracer;

namespace {

// A message box that could not be shown leaves its text in the trace, so
// that it is not lost.
void NoteUnshownMessage(const char* text) {
    // A level-0 line appears whenever the trace is on and its level is not -1.
    TraceLine(0, "Message box not shown (no display): ", text);
}

void NoteUnshownDialog(const char* text) { TraceLine(0, "Dialog not shown (no display): ", text); }

// The comma expression registers both notes during static initialization; the flag itself is never
// read.
[[maybe_unused]] const bool kUnshownMessagesTraced =
    (SetUnshownMessageNote(&NoteUnshownMessage), SetUnshownDialogNote(&NoteUnshownDialog), true);

}  // namespace

std::optional<std::string> TraceTarget;
int32_t TraceLevelSetting = 0;
bool TraceFlush = false;
bool TraceIcf = false;
bool TraceDumpFileAsXml = false;
std::optional<std::string> CommandTraceTarget;
bool SeparatorWritten = false;

namespace {

void FlushIfAsked(CTraceSink* sink) {
    if (TraceFlush) sink->Flush();
}

// Copies a name into one of the tracer's 256-byte fields (empty when it does
// not fit: a cut name would name another file).
void CopyName(char (&field)[256], const std::string& name) {
    // A name of 256 bytes or more leaves the field empty; a 255-byte name plus its terminator
    // fills exactly 256 bytes and is copied.
    if (name.size() >= sizeof(field)) {
        field[0] = '\0';
        return;
    }
    std::memcpy(field, name.c_str(), name.size() + 1);
}

// The first host path as kept in the shared block: at most 255 bytes.
bool SameHost(const std::string& host, const SharedLoadBlock& block) {
    // Only the first sizeof(firstHostPath) - 1 bytes are compared, so a longer host path counts as
    // the same host when that prefix matches.
    return std::strncmp(host.c_str(), block.firstHostPath, sizeof(block.firstHostPath) - 1) == 0;
}

}  // namespace

std::recursive_mutex& TraceLock() {
    // Never destroyed, since g_Tracer's destructor still takes it at unload;
    // built in static storage so an unloaded module leaves nothing behind.
    static ImmortalObject<std::recursive_mutex> lock;
    return lock.Get();
}

namespace {
// A handler registered by a module is removed when the module is unloaded.
__attribute__((constructor)) void InstallTraceLockForkHandler() {
    // Only the child handler is given: the thread that may have held the lock at the fork does not
    // run in the child, so the child's copy is handed to RenewInForkedChild.
    pthread_atfork(nullptr, nullptr, [] { RenewInForkedChild(TraceLock()); });
}
}  // namespace

CTracer::~CTracer() {
    Close();
}

void CTracer::TraceInt(int32_t value, bool newline) {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    // Level -1 writes no number here, while TraceLine(-1, ...) writes whenever the trace is on,
    // because -1 is never above m_Level.
    if (!m_On || m_Level < 0 || !m_MainSink) return;
    m_MainSink->Write(std::to_string(value).c_str(), newline);
    FlushIfAsked(m_MainSink);
    SeparatorWritten = false;
}

// Unlike CloseMainTrace, this leaves TraceTarget and TraceLevelSetting as they are, so a later
// OpenTrace opens the same target again.
void CTracer::Close() {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    delete m_MainSink;
    m_MainSink = nullptr;
    delete m_CommandSink;
    m_CommandSink = nullptr;
    m_On = false;
    m_Name[0] = '\0';
    m_CommandName[0] = '\0';
}

// The level is tested again under the lock, because another thread may close or reopen the trace
// between the inline test and the lock. The prefix goes with the stamp and the line end is written
// apart, so a line with empty text is the prefix alone.
void WriteTraceLine(int32_t level, const char* prefix, const char* text) {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    CTraceSink* sink = g_Tracer.m_MainSink;
    if (!IsTraceLevel(level) || !sink) return;
    sink->WriteStamped(prefix ? prefix : "");
    FlushIfAsked(sink);
    if (text && *text) sink->Write(text);
    sink->Write("\n");
    FlushIfAsked(sink);
    SeparatorWritten = false;
}

void WriteSeparatorLine() {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    // 89 dashes between two bars: 91 characters and a line end.
    if (!SeparatorWritten && g_Tracer.m_On && g_Tracer.m_Level >= 1 && g_Tracer.m_MainSink) {
        static const std::string line = "|" + std::string(89, '-') + "|\n";
        g_Tracer.m_MainSink->WriteStamped(line.c_str());
        FlushIfAsked(g_Tracer.m_MainSink);
    }
    // The flag is set even when nothing was written, matching the inline path in WriteSeparator.
    SeparatorWritten = true;
}

std::string TraceFileName(const std::string& target, const std::string& hostPath,
                          const SharedLoadBlock& block) {
    // For example, target "/tmp/kvx.log" with a load count of 3 and a different first host gives
    // "/tmp/kvx.log3"; a count of 1 or the same host gives the target unchanged.
    if (block.loadCount > 1 && !SameHost(hostPath, block))
        return target + std::to_string(block.loadCount);
    return target;
}

std::string OpenTrace() {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    // Without a target the current sink is left as it is and nothing is reported.
    if (!TraceTarget) return {};
    std::string refused;

    std::string host = HostExecutablePath();
    std::string name = TraceFileName(*TraceTarget, host, *GetSharedLoadBlock());
    delete g_Tracer.m_MainSink;
    g_Tracer.m_MainSink = MakeTraceSink(name.c_str());
    g_Tracer.m_On = g_Tracer.m_MainSink != nullptr;
    // No trace to say it in: the debugger output says why there is none.
    if (!g_Tracer.m_On) {
        // errno is read at once, before the string building below can change it.
        const int error = errno;
        const std::string why = " was not opened: " + std::string(PrivateFileFailureText(error));
        refused = "The trace file " + name + why;
        DebugOutput(("KVX_PG: the trace file " + name + why + "\n").c_str());
    }
    // The name is kept even when the sink could not be made.
    CopyName(g_Tracer.m_Name, name);
    g_Tracer.m_Level = TraceLevelSetting;

    // These level -1 header lines are written whenever a sink exists; with none, TraceLine does
    // nothing.
    TraceLine(-1, "KVX_PG ", KVX_VERSION_TEXT);
    TraceLine(-1, "ModuleName : ", host.c_str());
    std::string module = DriverModulePath();
    if (!module.empty()) TraceLine(-1, "DriverName : ", module.c_str());
    TraceLine(-1, "WindowsClientCodePage : ", std::to_string(AnsiCodePage()).c_str());

    // The overrides are read after the header, so a TRACE_LEVEL value takes effect only from here
    // on. Only a first character of '1' turns a switch on; any other value turns it off.
    if (const char* value = std::getenv("TRACE_ICF")) TraceIcf = value[0] == '1';
    if (const char* value = std::getenv("TRACE_LEVEL")) {
        // A non-number gives 0 from strtol, and an out-of-range value such as "7" is clamped to 0.
        TraceLevelSetting = ClampTraceLevel(std::strtol(value, nullptr, 10));
        g_Tracer.m_Level = TraceLevelSetting;
    }
    if (const char* value = std::getenv("TRACE_FLUSH")) TraceFlush = value[0] == '1';
    if (const char* value = std::getenv("TRACE_DUMP_FILE_AS_XML"))
        TraceDumpFileAsXml = value[0] == '1';

    TraceLine(-1, "Trace Level: ", std::to_string(TraceLevelSetting).c_str());

    // ctime's text ends with its own line end.
    if (g_Tracer.m_On) {
        time_t now = std::time(nullptr);
        char date[64] = {};
        // ctime_r needs at least 26 bytes; on failure the date is left empty.
        if (!ctime_r(&now, date)) date[0] = '\0';
        g_Tracer.m_MainSink->WriteStamped("Date: ");
        FlushIfAsked(g_Tracer.m_MainSink);
        g_Tracer.m_MainSink->Write(date);
        FlushIfAsked(g_Tracer.m_MainSink);
        SeparatorWritten = false;
        // WriteError flushes the file. On an error the sink is dropped and tracing turned off,
        // while m_Name keeps the name.
        if (const int error = g_Tracer.m_MainSink->WriteError()) {
            const std::string why = std::string(" cannot be written: ") + std::strerror(error);
            refused = "The trace file " + name + why;
            DebugOutput(("KVX_PG: the trace file " + name + why + "\n").c_str());
            delete g_Tracer.m_MainSink;
            g_Tracer.m_MainSink = nullptr;
            g_Tracer.m_On = false;
        }
    }
    return refused;
}

void CloseMainTrace() {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    // With the target reset, a later OpenTrace returns at once; the command sink and m_Name are
    // left untouched.
    TraceLevelSetting = 0;
    TraceTarget.reset();
    delete g_Tracer.m_MainSink;
    g_Tracer.m_MainSink = nullptr;
    g_Tracer.m_On = false;
}

int32_t ClampTraceLevel(long level) {
    // For example 3 stays 3, while 4 and -2 both become 0.
    return (level >= -1 && level <= 3) ? static_cast<int32_t>(level) : 0;
}

void WriteCommandTrace(const char* format, ...) {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    CTraceSink* sink = g_Tracer.m_CommandSink;
    // Only the command sink matters: its lines are written even while m_On is false, and
    // SeparatorWritten is not touched.
    if (!sink) return;
    va_list args;
    va_start(args, format);
    va_list again;
    // The copy is needed because the measuring pass consumes args.
    va_copy(again, args);
    // A null buffer of size zero gives only the length; a negative result, a format error, writes
    // nothing.
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length >= 0) {
        std::string text(static_cast<size_t>(length), '\0');
        // The extra byte is the string's own terminator slot, which vsnprintf fills with '\0'.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
        sink->Write(text.c_str());
        FlushIfAsked(sink);
    }
    va_end(again);
}

bool HasCommandSinkLocked() {
    std::lock_guard<std::recursive_mutex> lock(TraceLock());
    return g_Tracer.m_CommandSink != nullptr;
}
