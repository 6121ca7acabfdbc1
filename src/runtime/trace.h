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

bool IsTraceLevel(int32_t level);
void TraceLine(int32_t level, const char* prefix, const char* text);
void WriteSeparator();
CTraceSink* MakeTraceSink(const char* target);
void OpenTrace();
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
void CommandTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool HasCommandSink();

// Line helpers: start a stamped line and append parts to it.
void TraceBeginLine(const char* text);
void TraceAppendIfOn(const char* text);
void TraceAppend(const char* text);
void TraceAppendNumber(int32_t number);
// One indented XML element per stamped line.
void TraceXmlOpenTag(const char* tag, int32_t depth);
void TraceXmlNumber(const char* tag, int32_t value, int32_t depth);
void TraceXmlText(const char* tag, const char* value, int32_t depth);
