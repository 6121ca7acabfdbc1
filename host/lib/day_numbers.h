// The runtime's day numbers and its date and date-time texts.
//
// A date's day number is its Julian day number (proleptic Gregorian, as the
// server's to_char(d, 'J') gives it) - 1721060 + v, where c = century - 1
// (century as to_char(d, 'CC'): (year - 1) / 100 + 1) and v = c - c / 4.
// 0001-01-01 is day 0, which also stands for "no date"; so 1900-01-01 is
// 693975 and 2000-01-01 is 730500.
//
// The correction v changes at some century starts by one more day than the
// calendar, so a few numbers belong to no date (1901-01-01 is 694341, the day
// before it 694339); such a number reads as the date that follows it.
//
// Numbers 1 to 36524 are two-digit-year dates: n stands for the date whose
// full number is n + 693975 (1900-01-02 to 1999-12-31), written with a
// two-digit year. A date text with a one- or two-digit year gives such a
// number; full dates of the years 1 to 99 share numbers with them and are
// only reachable with a four-digit year text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "kvx/host_types.h"

namespace kvxhost {

enum DateFormat : int32_t { kDateMdy = 0, kDateDmy = 1, kDateYmd = 2 };

inline constexpr int32_t kTwoDigitYearBase = 693975;  // 1900-01-01
inline constexpr int32_t kLastTwoDigitYearDay = 36524;

struct CivilDate {
    int year = 0;
    int month = 0;
    int day = 0;
};

bool IsValidDate(int year, int month, int day);  // years 1 to 9999
int64_t JulianDayNumber(int year, int month, int day);
CivilDate DateOfJulianDay(int64_t julianDay);

// Day number of a valid date; 0 for 0001-01-01 and for an invalid date.
int32_t DayNumberOfDate(int year, int month, int day);
// The full date of a day number of 367 or more (see above for numbers that
// belong to no date); false for smaller numbers and beyond 9999-12-31.
bool DateOfDayNumber(int32_t dayNumber, CivilDate* date);

// Parses "a?b?c" in the given order, '?' being any one non-digit character,
// with blanks around the text allowed. Day number 0 for an invalid date.
int32_t DateTextToDayNumber(std::string_view text, int32_t format);
// The text of a day number in the given order and separator: a four-digit
// year, or a two-digit one for 1 to 36524; empty for 0, negatives and
// numbers beyond 9999-12-31.
std::string DayNumberToDateText(int32_t dayNumber, int32_t format, char separator);

// "date HH:MM[:SS[.fff]]" with the date in the given order (four-digit year
// expected; the year is taken as written) or the date alone.
bool ParseDateTimeText(std::string_view text, int32_t format, DateTimeParts* value);
// "date HH:MM:SS", with ".mmm" when the milliseconds are not 0; empty for
// an invalid date.
std::string FormatDateTime(const DateTimeParts& value, int32_t format, char separator);

}  // namespace kvxhost
