// Reading dates and times out of texts.
#include <cstring>
#include <string>
#include <string_view>

#include "model/date_texts.h"
#include "model/date_texts_common.h"
#include "model/field_value_buffer.h"
#include "platform/locale_date_order.h"
#include "runtime/driver_state.h"
#include "runtime/host_calls.h"

namespace {

using namespace date_texts;

// The decimal value of a fixed-width part: leading blanks skipped, then
// digits up to the first other character; held to 65535.
uint32_t PartValue(std::string_view part) {
    size_t i = 0;
    while (i < part.size() && part[i] == ' ') ++i;
    uint32_t value = 0;
    for (; i < part.size() && IsDigit(part[i]); ++i) {
        value = value * 10 + static_cast<uint32_t>(part[i] - '0');
        if (value > 65535) value = 65535;
    }
    return value;
}

void ClearDate(DateTimeParts* parts) {
    parts->year = 0;
    parts->month = 0;
    parts->day = 0;
}

void ClearTime(DateTimeParts* parts) {
    parts->hour = 0;
    parts->minute = 0;
    parts->second = 0;
    parts->milliseconds = 0;
}

// A date part of other than 10 characters brought to 10: the separators may
// stand anywhere among the first 10 characters; empty when there are not two.
std::string WidenDatePart(std::string_view date, int32_t format) {
    size_t first = 0, second = 0;
    if (!FindSeparators(date, &first, &second)) return std::string();
    size_t leadWidth = format == kDateFormatYmd ? 4 : 2;
    size_t lastWidth = format == kDateFormatYmd ? 2 : 4;
    std::string_view lead = date.substr(0, first);
    std::string_view middle = date.substr(first + 1, second - first - 1);
    std::string_view last = date.substr(second + 1);

    // A part wider than its place (a year of five digits) is no date: cut
    // to fit, it would name another day.
    if (lead.size() > leadWidth || middle.size() > 2 || last.size() > lastWidth) return std::string();

    std::string widened;
    if (lead.size() < leadWidth) widened.append(leadWidth - lead.size(), '0');
    widened.append(lead.substr(0, leadWidth)).append(1, date[first]);
    if (middle.size() == 1) widened.append(1, '0');
    widened.append(middle).append(1, date[second]);
    if (last.size() < lastWidth) widened.append(lastWidth - last.size(), '0');
    widened.append(last);
    if (widened.size() > 10) widened.resize(10);
    return widened;
}

bool IsZoneOffset(std::string_view rest) {
    // rest follows the sign: hh, hh:mm or hh:mm:ss (one hour digit allowed).
    size_t i = 0;
    while (i < rest.size() && i < 2 && IsDigit(rest[i])) ++i;
    if (i == 0) return false;
    for (int pair = 0; pair < 2 && i < rest.size(); ++pair) {
        if (i + 3 > rest.size() || rest[i] != ':' || !IsDigit(rest[i + 1]) || !IsDigit(rest[i + 2]))
            return false;
        i += 3;
    }
    return i == rest.size();
}

// Whether the date of a date-time text reads as a date of the format: 10
// characters, or two separators whose parts fit their places.
bool IsDatePart(std::string_view date, int32_t format) {
    return date.size() == 10 || !WidenDatePart(date, format).empty();
}

}  // namespace

int32_t TimeTokenLength(const char* time, int32_t length) {
    if (!time || length <= 0) return 0;
    std::string_view token(time, strnlen(time, static_cast<size_t>(length)));
    token = token.substr(0, token.find(' '));
    // The offset sign follows the digits of the seconds or of the fraction,
    // so it comes after at least two separators; a "-" before that is an
    // ordinary separator.
    int separators = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        char c = token[i];
        if (IsDigit(c) || IsLetter(c)) continue;
        if ((c == '+' || c == '-') && separators >= 2 && i > 0 && IsDigit(token[i - 1]) &&
            IsZoneOffset(token.substr(i + 1)))
            return static_cast<int32_t>(i);
        ++separators;
    }
    return static_cast<int32_t>(token.size());
}

void ParseDatePart(const char* text, int32_t length, int32_t format, DateTimeParts* parts) {
    if (!IsKnownFormat(format)) {
        AssertKnownFormat(__LINE__);
        ClearDate(parts);
        return;
    }
    size_t available = text && length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
    std::string_view source(text ? text : "", available);
    if (source.size() < 8) {
        ClearDate(parts);
        return;
    }

    std::string date;
    if (source.size() <= 9) {
        std::string_view zeros = source.size() == 8 ? "00" : "0";
        if (format == kDateFormatYmd)
            date.append(zeros).append(source);
        else
            date.append(source.substr(0, 6)).append(zeros).append(source.substr(6));
    } else {
        std::string_view datePart = source.substr(0, source.find(' '));
        date = datePart.size() == 10 ? std::string(datePart) : WidenDatePart(datePart, format);
    }
    if (date.size() < 10) {
        ClearDate(parts);
        ClearTime(parts);
        return;
    }

    std::string_view d(date);
    switch (format) {
    case kDateFormatMdy:
        parts->month = static_cast<uint16_t>(PartValue(d.substr(0, 2)));
        parts->day = static_cast<uint16_t>(PartValue(d.substr(3, 2)));
        parts->year = static_cast<int16_t>(PartValue(d.substr(6, 4)));
        break;
    case kDateFormatDmy:
        parts->day = static_cast<uint16_t>(PartValue(d.substr(0, 2)));
        parts->month = static_cast<uint16_t>(PartValue(d.substr(3, 2)));
        parts->year = static_cast<int16_t>(PartValue(d.substr(6, 4)));
        break;
    default:
        parts->year = static_cast<int16_t>(PartValue(d.substr(0, 4)));
        parts->month = static_cast<uint16_t>(PartValue(d.substr(5, 2)));
        parts->day = static_cast<uint16_t>(PartValue(d.substr(8, 2)));
        break;
    }
    ClearTime(parts);
}

int32_t ParseTimePart(const char* timeText, int32_t length, DateTimeParts* parts) {
    int32_t tokenLength = TimeTokenLength(timeText, length);
    if (tokenLength < 5 || tokenLength > 22) return 0;
    std::string_view token(timeText, static_cast<size_t>(tokenLength));

    // Digit groups, each ended by one character that is neither digit nor
    // letter; letters (a two-letter marker such as "pm") may only end the text.
    std::string_view groups[5];
    size_t groupCount = 0;
    size_t groupStart = 0;
    size_t letters = 0;
    int separators = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        char c = token[i];
        if (IsDigit(c)) {
            if (letters) return 0;
            continue;
        }
        if (IsLetter(c)) {
            if (++letters > 2) return 0;
            continue;
        }
        if (letters || i == groupStart) return 0;
        if (i - groupStart >= 3 && groupCount < 3) return 0;
        if (groupCount < 5) groups[groupCount++] = token.substr(groupStart, i - groupStart);
        ++separators;
        groupStart = i + 1;
    }
    if (groupCount < 5) groups[groupCount++] = token.substr(groupStart);
    if (letters != 0 && letters != 2) return 0;
    if (separators < 2 || separators > 4) return 0;

    // Letters that follow the digits of a group directly are the marker; the
    // group keeps the value of its digits.
    auto digitsOf = [](std::string_view group) { return group.substr(0, group.find_first_not_of("0123456789")); };
    uint32_t hour = PartValue(digitsOf(groups[0]));
    parts->minute = static_cast<uint16_t>(PartValue(digitsOf(groups[1])));
    parts->second = static_cast<uint16_t>(PartValue(digitsOf(groups[2])));
    uint32_t milliseconds = 0;
    if (groupCount > 3) {
        std::string_view fraction = digitsOf(groups[3]).substr(0, 3);
        milliseconds = PartValue(fraction);
        for (size_t width = fraction.size(); width < 3; ++width) milliseconds *= 10;
    }
    if (letters == 2) {
        std::string_view marker = token.substr(token.size() - 2);
        bool pm = (marker[0] == 'p' || marker[0] == 'P') && (marker[1] == 'm' || marker[1] == 'M');
        if (pm && hour < 12) hour += 12;
        else if (pm && hour == 24) hour = 0;
    }
    parts->hour = static_cast<uint16_t>(hour);
    parts->milliseconds = milliseconds;
    return 1;
}

int32_t HostDateTimeOrder() {
    char order[2];
    if (GetUserDateOrder(order, sizeof order) == 2) return order[0] - '0';
    return HostAttributeGetNumeric(DF_DATE_FORMAT);
}

int32_t ParseDateWithHostFormat(const char* text, DateTimeParts* parts, int32_t fieldType) {
    if (!text || !parts) return 0;
    // Newer runtimes (those that offer the find by RowID) read date-times
    // themselves.
    if (fieldType == kDfDateTime && HostOffers(&LoaderGlobals::DateTimeTextToValue) && HostIsRowIdRuntime())
        return HostDateTimeTextToValue(text, parts);

    const int32_t order = HostDateTimeOrder();
    ParseDatePart(text, 10, order, parts);
    if (const char* blank = std::strchr(text, ' ')) {
        // The date before the time holds at most 10 characters, and one
        // that holds anything is a date: a text read in part would store
        // another day, or none, with success.
        const std::string_view date(text, static_cast<size_t>(blank - text));
        if (date.size() > 10) return 0;
        if (date.find_first_not_of(' ') != std::string_view::npos && !IsDatePart(date, order)) return 0;
        const char* time = blank + 1;
        return ParseTimePart(time, static_cast<int32_t>(std::strlen(time)), parts);
    }
    size_t length = std::strlen(text);
    if (length == 10) {
        ClearTime(parts);
        return 1;
    }
    return ParseTimePart(text, static_cast<int32_t>(length), parts);
}
