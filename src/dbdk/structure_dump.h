// The structure of an opened file written to the trace: its names and
// counts, every field, every inverse-key column, and in the XML form every
// index with its segments.
#pragma once

struct CDriverFile;

// The text form: a stamped title line, then one line per item.
void DumpFileStructure(CDriverFile* file);
// The XML form: one stamped, indented element per line.
void DumpFileStructureXml(CDriverFile* file);
// What the open writes once a file's structure is complete: nothing below
// trace level 2, else the XML form when TRACE_DUMP_FILE_AS_XML is on and
// the text form otherwise.
void DumpFileStructureAtOpen(CDriverFile* file);

// printf-style trace writers of the text form: the first begins a trace
// line (stamped, when tracing is on), the second appends to it. A format
// that fails writes nothing.
void TraceFormatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceFormatAppend(const char* format, ...) __attribute__((format(printf, 1, 2)));
