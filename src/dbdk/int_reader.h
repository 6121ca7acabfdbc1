// The reader of ".int" files: keyword lines that name the driver, server,
// database, schema and table, then describe the DataFlex fields, indexes
// and table options over the table's server columns.
//
// Reading runs in two stages over one process-wide stream: the open reads
// the header (ParseIntHeader), and the metadata load reads the rest
// (ParseIntFields), starting with the line that ended the header.
//
// Only one ".int" file is read at a time in the process: every use of the
// stream runs inside an IntFileScope, which holds the stream's lock and
// closes what it opened on every way out. Scopes nest on one thread; an
// inner scope that opens no file reads the file of the one around it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "model/int_file_header.h"

struct CDriverFile;

// A line holds at most this many bytes, its terminating NUL included.
constexpr size_t kIntLineSize = 80;
// ReadIntLine's and ParseIntHeader's answer at the end of the reading.
constexpr uint16_t kIntLineEnd = 65535;

// Bounds on the numbers of the field stage. They lie far above anything a
// DataFlex table uses and keep a damaged file from making the driver
// allocate gigabytes or overflow the buffer arithmetic (four bytes a
// character).
constexpr int32_t kIntMaxIndexNumber = 1024;
constexpr int32_t kIntMaxSegments = 1024;
constexpr int32_t kIntMaxTextSegments = 1024;
constexpr int32_t kIntMaxFieldLength = 16 * 1024 * 1024;

// Why a line could not be taken. ReadIntLine answers kIntLineEnd for such a
// line, so that a caller that ignores the reason stops there.
enum class IntLineFault : uint8_t {
    kNone,
    kNoValue,  // a keyword without a blank and a value after it
    kTooLong,  // text beyond the line's 79 bytes (or beyond the caller's buffers)
    kNulByte,  // a NUL byte in the line
};

class IntFileScope {
public:
    IntFileScope();
    ~IntFileScope();
    IntFileScope(const IntFileScope&) = delete;
    IntFileScope& operator=(const IntFileScope&) = delete;

    // Opens the file for reading as text (a path written with "\" is also
    // tried with "/"); a file this scope opened before is closed first.
    bool Open(const char* path);
    // Takes over an open stream, which the scope then closes.
    bool Adopt(FILE* stream);
    void Close();
    bool IsOpen() const { return stream_ != nullptr; }

private:
    friend FILE* CurrentIntStream();
    friend void CloseIntFile();
    IntFileScope* outer_;
    FILE* stream_ = nullptr;
};

// The stream being read: the one of the innermost scope of this thread that
// has a file open; none outside every scope.
FILE* CurrentIntStream();
// Closes that stream (nothing when none is open).
void CloseIntFile();
// The runtime is told the ".int" is done with (IntFileDone(0)), then the
// stream is closed.
void IntFileDoneAndClose();

// Reads the next line that is not skipped: keyword and value into the
// buffers (each kIntLineSize bytes at least). Answers the keyword's number
// (1 to 34), 0 for another keyword, kIntLineEnd at the end of the file or
// for a line that cannot be taken (fault says why; the keyword and value
// then hold what was read of it).
uint16_t ReadIntLine(char* keyword, size_t keywordSize, char* value, size_t valueSize,
                     IntLineFault* fault = nullptr);

// First stage. The header is filled from the lines before the first field,
// index or table line, whose keyword and value go to pendingKeyword and
// pendingValue. Answers that line's number, kIntLineEnd when the file ended
// inside the header, or -1 when DRIVER_NAME names another driver (4103) or
// a line could not be taken (its error raised).
int32_t ParseIntHeader(IntFileHeader* header);

// Second stage, from the pending line (keyword, value, number) to the end:
// fields, inverse keys, indexes and table options into the file record.
// 0 when all went well; 65535 when a line stopped the reading or a field or
// inverse-key operation failed (the error is raised in either case).
uint16_t ParseIntFields(CDriverFile* file, const char* keyword, const char* value, uint16_t number);
