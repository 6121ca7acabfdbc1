// The process-wide ".int" stream, its scopes and the line reader.
#include <cstring>
#include <mutex>
#include <string>

#include "dbdk/int_reader.h"
#include "dbdk/int_reader_internal.h"
#include "platform/regular_file.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"
#include "runtime/immortal.h"

using namespace int_reader_detail;

namespace {

// Held by every scope for its whole life and by each line read: one ".int"
// file is read at a time, and a read outside any scope of its thread waits
// for the scope of another thread to end.
std::recursive_mutex& StreamLock() {
    static ImmortalObject<std::recursive_mutex> lock;
    return lock.Get();
}

IntFileScope* g_InnermostScope = nullptr;

// Copies text into a buffer of size bytes; false when it does not fit.
bool CopyOut(char* buffer, size_t size, const char* text, size_t length) {
    if (!buffer || size == 0) return false;
    if (length >= size) {
        std::memcpy(buffer, text, size - 1);
        buffer[size - 1] = '\0';
        return false;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

}  // namespace

IntFileScope::IntFileScope() {
    StreamLock().lock();
    outer_ = g_InnermostScope;
    g_InnermostScope = this;
}

IntFileScope::~IntFileScope() {
    Close();
    g_InnermostScope = outer_;
    StreamLock().unlock();
}

bool IntFileScope::Open(const char* path) {
    Close();
    if (!path || !*path) return false;
    stream_ = OpenRegularFileForReading(path);
    if (!stream_ && std::strchr(path, '\\')) {
        std::string slashed(path);
        for (char& c : slashed)
            if (c == '\\') c = '/';
        stream_ = OpenRegularFileForReading(slashed.c_str());
    }
    return stream_ != nullptr;
}

bool IntFileScope::Adopt(FILE* stream) {
    Close();
    stream_ = stream;
    return stream_ != nullptr;
}

void IntFileScope::Close() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
}

FILE* CurrentIntStream() {
    std::lock_guard<std::recursive_mutex> lock(StreamLock());
    for (IntFileScope* scope = g_InnermostScope; scope; scope = scope->outer_)
        if (scope->stream_) return scope->stream_;
    return nullptr;
}

void CloseIntFile() {
    std::lock_guard<std::recursive_mutex> lock(StreamLock());
    for (IntFileScope* scope = g_InnermostScope; scope; scope = scope->outer_) {
        if (scope->stream_) {
            scope->Close();
            return;
        }
    }
}

void IntFileDoneAndClose() {
    HostIntFileDone(0);
    CloseIntFile();
}

uint16_t ReadIntLine(char* keyword, size_t keywordSize, char* value, size_t valueSize, IntLineFault* fault) {
    std::lock_guard<std::recursive_mutex> lock(StreamLock());
    IntLineFault ignored;
    IntLineFault& why = fault ? *fault : ignored;
    why = IntLineFault::kNone;
    if (keyword && keywordSize) keyword[0] = '\0';
    if (value && valueSize) value[0] = '\0';
    FILE* stream = CurrentIntStream();
    if (!stream) return kIntLineEnd;

    for (;;) {
        char line[kIntLineSize];
        size_t length = 0;
        bool read = false, tooLong = false, nul = false;
        int c;
        while ((c = getc(stream)) != EOF) {
            read = true;
            if (c == '\n') break;
            if (c == '\0') {
                nul = true;
            } else if (length < kIntLineSize - 1) {
                // What follows a NUL byte is not kept: the error shows the
                // text before it.
                if (!nul) line[length++] = static_cast<char>(c);
            } else if (static_cast<unsigned char>(c) > ' ') {
                // Past the line's 79 bytes only blanks and control
                // characters may follow; they would be cut anyway.
                tooLong = true;
            }
        }
        if (!read) return kIntLineEnd;

        size_t start = 0;
        while (start < length && line[start] == ' ') ++start;
        // Trailing control characters and blanks go (the line end among
        // them); bytes of 128 and more are text, the end of a UTF-8 name.
        while (length > start && static_cast<unsigned char>(line[length - 1]) <= ' ') --length;
        const char* text = line + start;
        size_t textLength = length - start;
        bool broken = tooLong || nul;
        if (textLength < 2 && !broken) continue;

        const char* blank = static_cast<const char*>(std::memchr(text, ' ', textLength));
        size_t keywordLength = blank ? static_cast<size_t>(blank - text) : textLength;
        bool fits = CopyOut(keyword, keywordSize, text, keywordLength);
        if (blank) fits = CopyOut(value, valueSize, blank + 1, textLength - keywordLength - 1) && fits;

        if (nul) {
            why = IntLineFault::kNulByte;
        } else if (tooLong || !fits) {
            why = IntLineFault::kTooLong;
        } else if (!blank) {
            why = IntLineFault::kNoValue;
        } else {
            return KeywordNumber(keyword);
        }
        return kIntLineEnd;
    }
}
