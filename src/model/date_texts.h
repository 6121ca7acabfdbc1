// Date and date-time texts in their three layouts: the server's (year first
// with "-"), the runtime's (its date format and separator, or the user's
// date order) and the field buffers' (the login's server date format with
// "-"). Formats are numbered 0 MDY, 1 DMY, 2 YMD; a date text has 10
// characters (MM?DD?YYYY, DD?MM?YYYY or YYYY?MM?DD), a date-time adds a blank
// and HH:MM:SS, optionally "." and fraction digits.
//
// A time-zone offset after the time ("+05:30", "-08", "+00:19:32"), as the
// server writes timestamptz values, is dropped: the driver reads such a
// value as the wall-clock time the server printed in its session zone, the
// same time that a value cut before its "-" offset gives, and the server
// reads a time without offset in that same zone.
#pragma once
#include <cstdint>

#include "kvx/host_types.h"

class CDBMS;

enum DateTextFormat : int32_t {
    kDateFormatMdy = 0,
    kDateFormatDmy = 1,
    kDateFormatYmd = 2,
};

// Room NormalizeDateText needs in out: 40 characters and a terminator.
constexpr int32_t kNormalizedDateTextSize = 41;

// Rewrites a date or date-time text of sourceFormat into targetFormat with
// separator; only the first 40 characters of source count. Answers the
// length written to out (kNormalizedDateTextSize bytes), 0 with an empty out
// for a text that fits no form. A format outside 0..2 is asserted.
int32_t NormalizeDateText(const char* source, int32_t sourceFormat, char* out, int32_t targetFormat,
                          char separator);

// Whether a date or date-time text of format (the first length characters)
// names a day the runtime's calendar holds: years 1 to 9999 after Christ.
// The server's "infinity", "-infinity", a year of five digits and a year
// before Christ (" BC") do not; neither does an empty text.
bool IsCalendarDateText(const char* text, int32_t length, int32_t format);

// Whether the first length characters of a server date or date-time text
// name a day before Christ (" BC"): 0001-01-01 BC shares its digits with the
// empty day but is no day of the runtime's calendar.
bool IsBeforeChristText(const char* text, int32_t length);

// Year, month and day from the first length characters of text (less when
// the text ends sooner) in format; the time members become 0. Below 8
// characters year, month and day are 0 and the time members stay as they
// were; a date without two separators to find sets every member to 0.
void ParseDatePart(const char* text, int32_t length, int32_t format, DateTimeParts* parts);

// Hour, minute, second and milliseconds of a time text (up to its first
// blank, within length): 1 when read, else 0. A "pm" marker makes the hour
// an afternoon hour.
int32_t ParseTimePart(const char* timeText, int32_t length, DateTimeParts* parts);

// Length of the time token at time (up to its first blank, within length)
// without the time-zone offset that may end it.
int32_t TimeTokenLength(const char* time, int32_t length);

// The runtime's order for date-times: the user's date order when it can be
// told, else the runtime's DF_DATE_FORMAT.
int32_t HostDateTimeOrder();

// Parses a date or date-time text as the runtime writes it: 1 on success,
// 0 on failure. Date-time fields (type 7) go to the runtime's own
// conversion when it offers one.
int32_t ParseDateWithHostFormat(const char* text, DateTimeParts* parts, int32_t fieldType);

// Turns a runtime date or date-time text into the login's server date
// format with "-" and a time ("HH:MM:SS", with withFraction ".mmm"). text
// and out may be the same buffer; out holds outSize bytes. Answers 0 (with
// an empty out for a zero year, month or day), or -1 after raising 4523
// (date-time) or 4525 (date) for a text that cannot be read or a result
// that does not fit.
int32_t FormatDateText(CDBMS* dbms, int32_t fieldType, int32_t withFraction, const char* text, char* out,
                       int32_t outSize, int32_t* outLength);

// Writes parts as the runtime reads a date-time: the date in the runtime's
// order and separator, a blank, HH:MM:SS and ".mmm" when there are
// milliseconds. Answers the length; 0 with an empty out when the text does
// not fit in outSize bytes.
int32_t FormatDateTimeForHost(const DateTimeParts* parts, char* out, int32_t outSize);
