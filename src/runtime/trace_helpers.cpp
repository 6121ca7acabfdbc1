#include <string>

#include "runtime/trace.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

CTraceSink* MainSink() {
    return g_Tracer.m_MainSink;
}

void FlushIfAsked(CTraceSink* sink) {
    if (TraceFlush) sink->Flush();
}

// Starts a stamped line when tracing is on; the caller holds the lock.
void BeginStamped(const char* text) {
    CTraceSink* sink = MainSink();
    if (g_Tracer.m_On && sink) {
        sink->WriteStamped(text);
        FlushIfAsked(sink);
    }
    SeparatorWritten = false;
}

// Writes the rest of an XML line after its stamp.
void FinishXmlLine(int32_t indentLevels, const std::string& element) {
    CTraceSink* sink = MainSink();
    if (sink) {
        std::string rest;
        for (int32_t i = 0; i < indentLevels; ++i) rest += "  ";
        rest += element;
        sink->Write(rest.c_str());
        FlushIfAsked(sink);
    }
    SeparatorWritten = false;
}

}  // namespace

void TraceBeginLine(const char* text) {
    Lock lock(TraceLock());
    BeginStamped(text ? text : "");
}

void TraceAppendIfOn(const char* text) {
    Lock lock(TraceLock());
    if (text && *text && g_Tracer.m_On && MainSink()) {
        MainSink()->Write(text);
        FlushIfAsked(MainSink());
    }
    SeparatorWritten = false;
}

// Callers have already tested that tracing is on; only a missing sink is
// guarded against.
void TraceAppend(const char* text) {
    Lock lock(TraceLock());
    if (text && *text && MainSink()) MainSink()->Write(text);
    SeparatorWritten = false;
}

void TraceAppendNumber(int32_t number) {
    Lock lock(TraceLock());
    if (MainSink()) MainSink()->Write(std::to_string(number).c_str());
    SeparatorWritten = false;
}

void TraceXmlOpenTag(const char* tag, int32_t depth) {
    Lock lock(TraceLock());
    BeginStamped("");
    FinishXmlLine(depth, std::string("<") + (tag ? tag : "") + ">\n");
}

// The stamp carries the first indentation level.
void TraceXmlNumber(const char* tag, int32_t value, int32_t depth) {
    Lock lock(TraceLock());
    std::string name = tag ? tag : "";
    BeginStamped("  ");
    FinishXmlLine(depth - 1,
                  "<" + name + ">" + std::to_string(value) + "</" + name + ">\n");
}

void TraceXmlText(const char* tag, const char* value, int32_t depth) {
    Lock lock(TraceLock());
    std::string name = tag ? tag : "";
    BeginStamped("  ");
    FinishXmlLine(depth - 1, "<" + name + ">" + (value ? value : "") + "</" + name + ">\n");
}
