// Small pieces shared by the date-text files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace date_texts {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsKnownFormat(int32_t format) { return format >= 0 && format <= 2; }

// Where the two separators of a 10-character date stand in a format.
inline size_t FirstSeparatorAt(int32_t format) { return format == 2 ? 4 : 2; }
inline size_t SecondSeparatorAt(int32_t format) { return format == 2 ? 7 : 5; }

// Positions of the first two non-digits among the first 10 characters of
// date; false when there are fewer than two.
inline bool FindSeparators(std::string_view date, size_t* first, size_t* second) {
    size_t found = 0;
    for (size_t i = 0; i < date.size() && i < 10; ++i) {
        if (IsDigit(date[i])) continue;
        if (found++ == 0) {
            *first = i;
        } else {
            *second = i;
            return true;
        }
    }
    return false;
}

// The assertion for a format value outside 0..2 (source name "sqlfield").
void AssertKnownFormat(uint32_t line);

}  // namespace date_texts
