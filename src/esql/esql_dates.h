// Date parts of the embedded-SQL object model: the ESqlTimestamp record of the
// type library doubles as the internal year-to-nanosecond record, converted
// from server texts, Unix seconds, OLE dates and records of that shape.
#pragma once
#include <cstdint>
#include <string>

#include "kvx/automation/automation.h"
#include "kvx/automation/korvex.h"

namespace pgxx {

// Seconds since 1970-01-01 (proleptic Gregorian, no leap seconds) into parts;
// false outside 0001-01-01 00:00:00 .. 9999-12-31 23:59:59.
bool UnixTimeToDateParts(int64_t seconds, uint32_t nanoseconds, ESqlTimestamp& parts);

// A date, timestamp or timestamp-with-zone text as the server sends it (the
// zone is not applied). Throws pgxx::Exception "Timestamp out of range" for a
// text the parser rejects and for infinity, BC dates or years above 9999.
ESqlTimestamp ServerTextToDateParts(const char* text);

// An OLE date into parts, to the nearest millisecond; false for a value that
// is no number or lies outside 0001-01-01 .. 9999-12-31 23:59:59.999.
bool OADateToDateParts(double date, ESqlTimestamp& parts);

// Any record with fields Year .. Fraction (the VARIANT's own description,
// or the ESqlTimestamp one when it has none); throws _com_error.
ESqlTimestamp TimestampRecordToDateParts(IRecordInfo* info, void* record);

// "YYYY-MM-DD hh:mm:ss.uuuuuu" (microseconds); throws pgxx::Exception
// "Timestamp out of range" for a year outside 1 .. 9999.
std::string FormatTimestampText(const ESqlTimestamp& parts);

// The process's ESqlTimestamp record description (no reference added: the
// cache keeps one until the process ends); throws _com_error, and the next
// call tries again.
IRecordInfo* GetESqlTimestampRecordInfo();

}  // namespace pgxx
