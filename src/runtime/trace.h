// The process-wide trace: a main sink and a command-trace sink, a level from
// -1 to 3, one recursive lock around every line.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class CTraceSink {
public:
    virtual ~CTraceSink() = default;
    virtual bool IsOpen() = 0;
    virtual void Write(const char* text, bool newline = false) = 0;
    virtual void WriteStamped(const char* text, bool newline = false) = 0;
    virtual void Flush() = 0;
    // Why what was written so far could not be written (errno), 0 when it was.
    virtual int WriteError() { return 0; }
};

class CTracer {
public:
    virtual ~CTracer();
    void TraceInt(int32_t value, bool newline);
    void Close();

    bool m_On = false;
    char m_Name[256] = {};
    char m_CommandName[256] = {};
    CTraceSink* m_MainSink = nullptr;
    CTraceSink* m_CommandSink = nullptr;
    int32_t m_Level = 0;
};

extern CTracer g_Tracer;

// Trace settings beside the tracer.
extern std::optional<std::string> TraceTarget;  // main trace target, none = no trace
extern int32_t TraceLevelSetting;
extern bool TraceFlush;
extern bool TraceIcf;
extern bool TraceDumpFileAsXml;
extern std::optional<std::string> CommandTraceTarget;
extern bool SeparatorWritten;

std::recursive_mutex& TraceLock();

// Inline: the entry points test it several times per call, mostly with
// tracing off.
inline bool IsTraceLevel(int32_t level) { return g_Tracer.m_On && level <= g_Tracer.m_Level; }
// The line's writer; TraceLine tests the level first, inline, so that a
// line of a level not traced costs a load and a compare.
void WriteTraceLine(int32_t level, const char* prefix, const char* text);
inline void TraceLine(int32_t level, const char* prefix, const char* text) {
    if (IsTraceLevel(level)) WriteTraceLine(level, prefix, text);
}
// The separator line before an entry point's work (level 1 and up), once
// until another line is written. With tracing off only the flag is kept,
// inline and without the lock: every find passes here.
void WriteSeparatorLine();
inline void WriteSeparator() {
    if (IsTraceLevel(1)) {
        WriteSeparatorLine();
    } else if (!SeparatorWritten) {
        SeparatorWritten = true;
    }
}
// Null, with errno saying why, when the target cannot be opened or is refused
// (see OpenPrivateFile).
CTraceSink* MakeTraceSink(const char* target);
// Opens the main trace at TraceTarget; the text that says why it was not
// opened or cannot be written (also on the debugger output), empty when it
// was or there is no target.
std::string OpenTrace();
// The main trace's file name: the target, or the target and the load count
// when another program loaded the driver first.
struct SharedLoadBlock;
std::string TraceFileName(const std::string& target, const std::string& hostPath,
                          const SharedLoadBlock& block);
void CloseMainTrace();

// Level that a configured value turns into: anything outside -1..3 is 0.
int32_t ClampTraceLevel(long level);

// Writes one command-trace line (printf format) when a command sink exists;
// nothing is formatted otherwise.
void WriteCommandTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A macro so that, without a command sink, neither the call nor its
// arguments cost anything; the format is still checked against them.
#define CommandTrace(...) (g_Tracer.m_CommandSink ? WriteCommandTrace(__VA_ARGS__) : void())
// The unlocked test first: without a command sink no lock is taken.
bool HasCommandSinkLocked();
inline bool HasCommandSink() { return g_Tracer.m_CommandSink && HasCommandSinkLocked(); }

// Line helpers: start a stamped line and append parts to it.
void TraceBeginLine(const char* text);
void TraceAppendIfOn(const char* text);
void TraceAppend(const char* text);
void TraceAppendNumber(int32_t number);
// One indented XML element per stamped line.
void TraceXmlOpenTag(const char* tag, int32_t depth);
void TraceXmlNumber(const char* tag, int32_t value, int32_t depth);
void TraceXmlText(const char* tag, const char* value, int32_t depth);
