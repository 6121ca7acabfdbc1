// The errors a test's stand-in for the runtime was told of, and the one it
// keeps pending, as the driver reads it back through GetLastError.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kvx_test {

struct ReportedError {
    int32_t number;
    std::string text;
    bool operator==(const ReportedError&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const ReportedError& e) {
    return out << e.number << " \"" << e.text << '"';
}

// keepFirst: the first error stays pending until cleared; else the latest
// one replaces it.
template <bool keepFirst>
struct ReportedErrors {
    static inline std::vector<ReportedError> errors;
    static inline uint16_t pending = 0;

    static void Report(int32_t number, const char* text) {
        errors.push_back({number, text ? text : ""});
        if (!keepFirst || !pending) pending = static_cast<uint16_t>(number);
    }
    static uint16_t LastError() { return pending; }
    static void Clear() { pending = 0; }
    static std::vector<int32_t> Numbers() {
        std::vector<int32_t> numbers;
        for (const ReportedError& e : errors) numbers.push_back(e.number);
        return numbers;
    }
};

}  // namespace kvx_test
