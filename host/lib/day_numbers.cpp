/*
 * Converts between calendar dates, Julian day numbers, the runtime's day numbers and date or
 * date-time text in MDY, DMY or YMD order. Text is parsed by ParseDateFields into year, month and
 * day, and turned into a day number through JulianDayNumber, kDayNumberOffset and
 * CenturyCorrection. DateOfDayNumber reverses that by searching for the matching correction, and
 * FormatDateParts writes the date back out. Years of one or two digits are read as 19xx and
 * shifted by kTwoDigitYearBase both ways, so such numbers round-trip with a two-digit year.
 * Date-times are parsed and formatted into DateTimeParts without day numbers.
 */
#include "lib/day_numbers.h"

#include <cctype>
#include <cstdio>

namespace kvxhost {

namespace {

// Subtracted from a Julian day number before the century correction is added, so that 0001-01-02
// lands on kFirstFullDayNumber.
constexpr int64_t kDayNumberOffset = 1721060;
constexpr int32_t kFirstFullDayNumber = 367;  // 0001-01-02

// The correction the day number adds to the Julian day number.
int CenturyCorrection(int year) {
    int c = (year - 1) / 100;
    // Equals c - c/4. For year 2000, c = 19 and the result is 15; for 1900, c = 18 and it is 14.
    return c - (c / 4) * 4 + (c / 4) * 3;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Reads 1 to maxDigits digits at pos; false when there are none or more.
bool ReadDigits(std::string_view text, size_t& pos, size_t maxDigits, int* value, size_t* count) {
    size_t start = pos;
    int result = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        result = result * 10 + (text[pos] - '0');
        ++pos;
        // Fails as soon as one digit too many is read, so a five-digit year is rejected rather
        // than cut short.
        if (pos - start > maxDigits) return false;
    }
    if (pos == start) return false;
    *value = result;
    *count = pos - start;
    return true;
}

struct DateFields {
    int year = 0;
    int month = 0;
    int day = 0;
    size_t yearDigits = 0;
};

// Three digit groups in the order of the format, each pair separated by one
// non-digit character; the whole text must be used.
bool ParseDateFields(std::string_view text, int32_t format, DateFields* out) {
    size_t pos = 0;
    int values[3] = {};
    size_t counts[3] = {};
    for (int part = 0; part < 3; ++part) {
        // The year is the first group for YMD and the last for MDY and DMY; it may have up to 4
        // digits, the others up to 2.
        bool isYear = (format == kDateYmd) ? part == 0 : part == 2;
        if (!ReadDigits(text, pos, isYear ? 4 : 2, &values[part], &counts[part])) return false;
        if (part < 2) {
            // Any single non-digit separates, so "12/31-99" is accepted too.
            if (pos >= text.size() || IsDigit(text[pos])) return false;
            ++pos;
        }
    }
    if (pos != text.size()) return false;

    // There is no range check here, so "13/45/99" parses; callers reject such dates through
    // IsValidDate or DayNumberOfDate's 0. For example, MDY "12/31/99" gives year 99, month 12, day
    // 31 and yearDigits 2.
    switch (format) {
    case kDateMdy:
        *out = {values[2], values[0], values[1], counts[2]};
        return true;
    case kDateDmy:
        *out = {values[2], values[1], values[0], counts[2]};
        return true;
    case kDateYmd:
        *out = {values[0], values[1], values[2], counts[0]};
        return true;
    default:
        return false;
    }
}

// Pads on the left with zeros up to width but never cuts: 7 at width 2 gives "07", 123 gives
// "123". value must not be negative.
void AppendDigits(std::string& out, int value, int width) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

std::string FormatDateParts(int year, int month, int day, int yearDigits, int32_t format, char separator) {
    // Digit by digit for every date a runtime can hold: a data file's copy
    // formats one per record, and a runtime does not pay a printf for it.
    if (separator != '\0' && year >= 0 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 && day <= 99) {
        std::string text;
        // A two-digit year prints year % 100, so 1999 becomes "99".
        const auto yearPart = [&] { AppendDigits(text, yearDigits == 2 ? year % 100 : year, yearDigits == 2 ? 2 : 4); };
        const int first = format == kDateDmy ? day : month, second = format == kDateDmy ? month : day;
        if (format == kDateYmd) {
            yearPart();
            text += separator;
            AppendDigits(text, month, 2);
            text += separator;
            AppendDigits(text, day, 2);
        } else {
            AppendDigits(text, first, 2);
            text += separator;
            AppendDigits(text, second, 2);
            text += separator;
            yearPart();
        }
        return text;
    }
    // Reached for out-of-range parts or a '\0' separator. With '\0', the %c writes a terminator,
    // so the returned text ends after the first part.
    char yearText[8];
    if (yearDigits == 2)
        std::snprintf(yearText, sizeof yearText, "%02d", year % 100);
    else
        std::snprintf(yearText, sizeof yearText, "%04d", year);
    char text[32];
    switch (format) {
    case kDateDmy:
        std::snprintf(text, sizeof text, "%02d%c%02d%c%s", day, separator, month, separator, yearText);
        break;
    case kDateYmd:
        std::snprintf(text, sizeof text, "%s%c%02d%c%02d", yearText, separator, month, separator, day);
        break;
    default:
        std::snprintf(text, sizeof text, "%02d%c%02d%c%s", month, separator, day, separator, yearText);
        break;
    }
    return text;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
    // The month is range-checked before DaysInMonth, whose table needs 1 to 12.
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

int64_t JulianDayNumber(int year, int month, int day) {
    // Shifts months so March is month 0, putting February's leap day at the year's end. For
    // 2000-01-01: a = 1, y = 6799, m = 10, giving 2451545.
    int64_t a = (14 - month) / 12;
    int64_t y = year + 4800 - a;
    int64_t m = month + 12 * a - 3;
    return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

CivilDate DateOfJulianDay(int64_t julianDay) {
    // The inverse of JulianDayNumber: 2451545 gives back 2000-01-01.
    int64_t a = julianDay + 32044;
    int64_t b = (4 * a + 3) / 146097;
    int64_t c = a - 146097 * b / 4;
    int64_t d = (4 * c + 3) / 1461;
    int64_t e = c - 1461 * d / 4;
    int64_t m = (5 * e + 2) / 153;
    CivilDate date;
    date.day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
    date.month = static_cast<int>(m + 3 - 12 * (m / 10));
    date.year = static_cast<int>(100 * b + d - 4800 + m / 10);
    return date;
}

int32_t DayNumberOfDate(int year, int month, int day) {
    if (!IsValidDate(year, month, day)) return 0;
    // Day number 0 means no date, so 0001-01-01, which would otherwise come out as 366, shares it
    // with invalid dates.
    if (year == 1 && month == 1 && day == 1) return 0;
    // For 2000-01-01: 2451545 - 1721060 + 15 = 730500.
    return static_cast<int32_t>(JulianDayNumber(year, month, day) - kDayNumberOffset +
                                CenturyCorrection(year));
}

bool DateOfDayNumber(int32_t dayNumber, CivilDate* date) {
    if (dayNumber < kFirstFullDayNumber) return false;
    // The correction of the date sought is at most that of the date the
    // uncorrected number points to, and at most one less: it lies at most
    // 75 days earlier, so never more than one century start away.
    int64_t uncorrected = dayNumber + kDayNumberOffset;
    int upper = CenturyCorrection(DateOfJulianDay(uncorrected).year);
    // Tries upper, then upper - 1. A candidate fits when the correction of its own year equals the
    // one that was subtracted.
    for (int v = upper; v >= upper - 1; --v) {
        CivilDate candidate = DateOfJulianDay(uncorrected - v);
        if (CenturyCorrection(candidate.year) == v) {
            // Years past 9999 have no day number.
            if (candidate.year > 9999) return false;
            *date = candidate;
            return true;
        }
    }
    return DateOfDayNumber(dayNumber + 1, date);  // a number that no date has
}

int32_t DateTextToDayNumber(std::string_view text, int32_t format) {
    DateFields fields;
    if (!ParseDateFields(TrimBlanks(text), format, &fields)) return 0;
    // A year of one or two digits is taken as 19xx and then moved down by kTwoDigitYearBase; a
    // date invalid in 19xx stays 0.
    if (fields.yearDigits <= 2) {
        int32_t full = DayNumberOfDate(1900 + fields.year, fields.month, fields.day);
        return full == 0 ? 0 : full - kTwoDigitYearBase;
    }
    return DayNumberOfDate(fields.year, fields.month, fields.day);
}

std::string DayNumberToDateText(int32_t dayNumber, int32_t format, char separator) {
    if (dayNumber <= 0) return "";
    // Numbers up to kLastTwoDigitYearDay come from two-digit years, so the base is added back and
    // the year is printed with two digits, matching DateTextToDayNumber.
    bool twoDigitYear = dayNumber <= kLastTwoDigitYearDay;
    CivilDate date;
    if (!DateOfDayNumber(twoDigitYear ? dayNumber + kTwoDigitYearBase : dayNumber, &date)) return "";
    return FormatDateParts(date.year, date.month, date.day, twoDigitYear ? 2 : 4, format, separator);
}

bool ParseDateTimeText(std::string_view text, int32_t format, DateTimeParts* value) {
    text = TrimBlanks(text);
    // The date ends at the first blank or tab; whatever follows, trimmed, is the time.
    size_t blank = text.find_first_of(" \t");
    std::string_view datePart = text.substr(0, blank);
    std::string_view timePart = blank == std::string_view::npos ? std::string_view() : TrimBlanks(text.substr(blank));

    DateFields fields;
    if (!ParseDateFields(datePart, format, &fields) || !IsValidDate(fields.year, fields.month, fields.day))
        return false;

    int hour = 0, minute = 0, second = 0, milliseconds = 0;
    // The time is optional and otherwise stays 00:00:00.000. Hour and minute are required; seconds
    // and a fraction are optional.
    if (!timePart.empty()) {
        size_t pos = 0, count = 0;
        if (!ReadDigits(timePart, pos, 2, &hour, &count)) return false;
        if (pos >= timePart.size() || timePart[pos] != ':') return false;
        ++pos;
        if (!ReadDigits(timePart, pos, 2, &minute, &count)) return false;
        if (pos < timePart.size() && timePart[pos] == ':') {
            ++pos;
            if (!ReadDigits(timePart, pos, 2, &second, &count)) return false;
            if (pos < timePart.size() && timePart[pos] == '.') {
                ++pos;
                size_t start = pos;
                while (pos < timePart.size() && IsDigit(timePart[pos])) {
                    // Only the first three fraction digits count, and fewer are scaled up: ".5"
                    // gives 500, ".1234" gives 123.
                    if (pos - start < 3) milliseconds = milliseconds * 10 + (timePart[pos] - '0');
                    ++pos;
                }
                if (pos == start) return false;
                for (size_t k = pos - start; k < 3; ++k) milliseconds *= 10;
            }
        }
        // Each part has at most two digits, so these checks only need to catch values such as 24
        // or 60.
        if (pos != timePart.size() || hour > 23 || minute > 59 || second > 59) return false;
    }

    value->year = static_cast<int16_t>(fields.year);
    value->month = static_cast<uint16_t>(fields.month);
    value->day = static_cast<uint16_t>(fields.day);
    value->hour = static_cast<uint16_t>(hour);
    value->minute = static_cast<uint16_t>(minute);
    value->second = static_cast<uint16_t>(second);
    value->milliseconds = static_cast<uint32_t>(milliseconds);
    return true;
}

std::string FormatDateTime(const DateTimeParts& value, int32_t format, char separator) {
    // An invalid date yields empty text with no time.
    if (!IsValidDate(value.year, value.month, value.day)) return "";
    std::string text = FormatDateParts(value.year, value.month, value.day, 4, format, separator);
    char time[32];
    // The % 100 keeps each time part to two digits.
    std::snprintf(time, sizeof time, " %02u:%02u:%02u", static_cast<unsigned>(value.hour) % 100,
                  static_cast<unsigned>(value.minute) % 100, static_cast<unsigned>(value.second) % 100);
    text += time;
    // Milliseconds are appended only when nonzero, always as three digits.
    if (value.milliseconds != 0) {
        std::snprintf(time, sizeof time, ".%03u", static_cast<unsigned>(value.milliseconds % 1000));
        text += time;
    }
    return text;
}

}  // namespace kvxhost
