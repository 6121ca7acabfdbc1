// A trace sink that keeps the trace's lines in memory, without their stamps.
#pragma once
#include <string>
#include <vector>

#include "runtime/trace.h"

namespace kvx_test {

class LinesSink final : public CTraceSink {
public:
    bool IsOpen() override { return true; }
    void Write(const char* text, bool newline) override { Add(text, newline); }
    void WriteStamped(const char* text, bool newline) override { Add(text, newline); }
    void Flush() override {}
    std::vector<std::string> lines{""};

private:
    void Add(const char* text, bool newline) {
        for (const char* c = text; *c; ++c) {
            if (*c == '\n') lines.emplace_back();
            else lines.back() += *c;
        }
        if (newline) lines.emplace_back();
    }
};

}  // namespace kvx_test
