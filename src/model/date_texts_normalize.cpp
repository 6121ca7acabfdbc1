// Rewriting a date or date-time text from one layout into another.
#include <cstring>
#include <string>
#include <string_view>

#include "model/date_texts.h"
#include "model/date_texts_common.h"
#include "runtime/errors.h"

namespace date_texts {

void AssertKnownFormat(uint32_t line) {
    ReportAssert("format >= 0 && format <= 2", "sqlfield", line);
}

}  // namespace date_texts

namespace {

using namespace date_texts;

constexpr size_t kMaxText = 40;

bool SeparatorsInPlace(std::string_view date, int32_t format) {
    size_t first = 0, second = 0;
    return FindSeparators(date, &first, &second) && first == FirstSeparatorAt(format) &&
           second == SecondSeparatorAt(format);
}

// The date of a text of 8 or 9 characters made 10 characters long (a short
// year gets zeros, no century); empty when it fits no form.
std::string WidenShortDate(std::string_view text, int32_t format) {
    std::string_view zeros = text.size() == 8 ? "00" : "0";
    std::string date;
    if (format == kDateFormatYmd) {
        bool digitsOnly = text.find_first_not_of("0123456789") == std::string_view::npos;
        if (digitsOnly) {
            if (text.size() != 8) return std::string();
            date.append(text.substr(0, 4)).append("-").append(text.substr(4, 2)).append("-").append(text.substr(6, 2));
            return date;
        }
        date.append(zeros).append(text);
    } else {
        date.append(text.substr(0, 6)).append(zeros).append(text.substr(6));
    }
    // A text whose parts stand elsewhere ("2023-1-05") would come out with
    // its digits shifted into the wrong parts.
    return SeparatorsInPlace(date, format) ? date : std::string();
}

// The date made 10 characters long, followed by the time part of the text;
// empty when it fits no form.
std::string WidenDate(std::string_view text, int32_t format) {
    size_t blank = text.find(' ');
    std::string_view date = text.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : text.substr(blank);
    if (date.size() == 10) return std::string(text);

    size_t first = 0, second = 0;
    if (!FindSeparators(date, &first, &second) || first != FirstSeparatorAt(format) ||
        second != SecondSeparatorAt(format))
        return std::string();
    std::string_view third = date.substr(second + 1);
    size_t width = format == kDateFormatYmd ? 2 : 4;
    if (third.size() > width) return std::string();
    std::string widened(date.substr(0, second + 1));
    widened.append(width - third.size(), '0').append(third).append(rest);
    return widened;
}

// Drops a time-zone offset from the end of the time token after the date.
void DropZoneOffset(std::string& text) {
    if (text.size() <= 11 || text[10] != ' ') return;
    const char* time = text.data() + 11;
    int32_t available = static_cast<int32_t>(text.size() - 11);
    int32_t kept = TimeTokenLength(time, available);
    size_t tokenEnd = text.find(' ', 11);
    if (tokenEnd == std::string::npos) tokenEnd = text.size();
    text.erase(11 + static_cast<size_t>(kept), tokenEnd - 11 - static_cast<size_t>(kept));
}

}  // namespace

int32_t NormalizeDateText(const char* source, int32_t sourceFormat, char* out, int32_t targetFormat,
                          char separator) {
    out[0] = '\0';
    if (!IsKnownFormat(sourceFormat) || !IsKnownFormat(targetFormat)) {
        AssertKnownFormat(__LINE__);
        return 0;
    }
    std::string_view text(source ? source : "", source ? strnlen(source, kMaxText) : 0);
    if (text.size() < 8) return 0;

    std::string widened = text.size() <= 9 ? WidenShortDate(text, sourceFormat) : WidenDate(text, sourceFormat);
    if (widened.size() < 10) return 0;
    DropZoneOffset(widened);
    if (widened.size() > kMaxText) widened.resize(kMaxText);

    std::string result;
    if (sourceFormat == targetFormat) {
        result = widened;
        result[FirstSeparatorAt(targetFormat)] = separator;
        result[SecondSeparatorAt(targetFormat)] = separator;
    } else {
        std::string_view date(widened.data(), 10);
        std::string_view year, month, day;
        switch (sourceFormat) {
        case kDateFormatMdy: month = date.substr(0, 2), day = date.substr(3, 2), year = date.substr(6, 4); break;
        case kDateFormatDmy: day = date.substr(0, 2), month = date.substr(3, 2), year = date.substr(6, 4); break;
        default: year = date.substr(0, 4), month = date.substr(5, 2), day = date.substr(8, 2); break;
        }
        std::string_view parts[3];
        switch (targetFormat) {
        case kDateFormatMdy: parts[0] = month, parts[1] = day, parts[2] = year; break;
        case kDateFormatDmy: parts[0] = day, parts[1] = month, parts[2] = year; break;
        default: parts[0] = year, parts[1] = month, parts[2] = day; break;
        }
        result.append(parts[0]).append(1, separator).append(parts[1]).append(1, separator).append(parts[2]);
        // The time part follows; a text of the full 40 characters keeps its
        // time as well, since it still fits.
        if (widened.size() > 10) result.append(widened, 10, std::string::npos);
    }
    std::memcpy(out, result.data(), result.size());
    out[result.size()] = '\0';
    return static_cast<int32_t>(result.size());
}

bool IsBeforeChristText(const char* text, int32_t length) {
    if (!text || length <= 0) return false;
    return std::string_view(text, strnlen(text, static_cast<size_t>(length))).find(" BC") != std::string_view::npos;
}

bool IsCalendarDateText(const char* text, int32_t length, int32_t format) {
    if (!text || length <= 0) return false;
    const std::string_view value(text, strnlen(text, static_cast<size_t>(length)));
    if (IsBeforeChristText(text, length)) return false;
    const std::string source(value.substr(0, kMaxText));
    char out[kNormalizedDateTextSize];
    return NormalizeDateText(source.c_str(), format, out, format, '-') >= 10;
}
