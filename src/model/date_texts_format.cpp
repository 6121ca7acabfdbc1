// Writing parsed dates and date-times for the server and for the runtime.
#include <cstdio>
#include <cstring>

#include "model/date_texts.h"
#include "model/field_value_buffer.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

namespace {

// Large enough for any DateTimeParts, whatever its members hold.
constexpr size_t kWorkSize = 96;

// Without a DBMS, dates are written year first. Otherwise GetDateStyle's answer is taken as a
// format number 0..2.
int32_t ServerDateFormat(CDBMS* dbms) {
    return dbms ? dbms->GetDateStyle() : kDateFormatYmd;
}

}  // namespace

int32_t FormatDateText(CDBMS* dbms, int32_t fieldType, int32_t withFraction, const char* text, char* out,
                       int32_t outSize, int32_t* outLength) {
    // One error serves for both an unreadable text and a result too long for out: the date-time
    // error for date-time fields, the date error for the rest.
    int32_t errorCode = fieldType == kDfDateTime ? kHostErrorBadDateTime : kHostErrorBadDate;
    // The caller may pass one buffer as text and out: the text is read
    // completely before out is written.
    DateTimeParts parts{};
    // The text is read in the runtime's order. On failure out is not written.
    if (!ParseDateWithHostFormat(text, &parts, fieldType)) {
        HostReportError(errorCode, nullptr);
        return -1;
    }
    // An empty date (any zero part) is no error: out becomes empty with length 0.
    if (parts.year == 0 || parts.month == 0 || parts.day == 0) {
        if (out && outSize > 0) out[0] = '\0';
        if (outLength) *outLength = 0;
        return 0;
    }

    char work[kWorkSize];
    int length = 0;
    // Each layout uses "-" whatever the runtime's separator. For example 5 March 2024 in DMY gives
    // "05-03-2024".
    switch (ServerDateFormat(dbms)) {
    case kDateFormatMdy:
        length = std::snprintf(work, sizeof work, "%02d%c%02d%c%04d", parts.month, '-', parts.day, '-', parts.year);
        break;
    case kDateFormatDmy:
        length = std::snprintf(work, sizeof work, "%02d%c%02d%c%04d", parts.day, '-', parts.month, '-', parts.year);
        break;
    // Any other style value is written year first: "2024-03-05".
    default:
        length = std::snprintf(work, sizeof work, "%04d%c%02d%c%02d", parts.year, '-', parts.month, '-', parts.day);
        break;
    }
    // A time always follows, even for a date field. A 10-character date parses with a zero time,
    // giving "2024-03-05 00:00:00". With withFraction, milliseconds are three digits: 7 gives
    // ".007".
    if (withFraction)
        length += std::snprintf(work + length, sizeof work - static_cast<size_t>(length), " %02d:%02d:%02d.%03lu",
                                parts.hour, parts.minute, parts.second,
                                static_cast<unsigned long>(parts.milliseconds));
    else
        length += std::snprintf(work + length, sizeof work - static_cast<size_t>(length), " %02d:%02d:%02d",
                                parts.hour, parts.minute, parts.second);

    // A text that does not fit the caller's buffer is refused rather than cut.
    if (!out || length + 1 > outSize) {
        HostReportError(errorCode, nullptr);
        return -1;
    }
    std::memcpy(out, work, static_cast<size_t>(length) + 1);
    if (outLength) *outLength = length;
    return 0;
}

int32_t FormatDateTimeForHost(const DateTimeParts* parts, char* out, int32_t outSize) {
    if (!out || outSize <= 0) return 0;
    out[0] = '\0';
    if (!parts) return 0;
    // An order outside 0..2 takes the default branch below. The date is then left out, and the
    // text starts with the blank before the time.
    int32_t format = HostDateTimeOrder();
    char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
    // Without a runtime there is no separator; a zero would end the text.
    if (separator == '\0') separator = '/';

    char work[kWorkSize];
    int length = 0;
    switch (format) {
    case kDateFormatMdy:
        length = std::snprintf(work, sizeof work, "%02u%c%02u%c%04d", parts->month, separator, parts->day, separator,
                               parts->year);
        break;
    case kDateFormatDmy:
        length = std::snprintf(work, sizeof work, "%02u%c%02u%c%04d", parts->day, separator, parts->month, separator,
                               parts->year);
        break;
    case kDateFormatYmd:
        length = std::snprintf(work, sizeof work, "%04d%c%02u%c%02u", parts->year, separator, parts->month, separator,
                               parts->day);
        break;
    default:
        break;  // no date part
    }
    // The time is written in every case.
    length += std::snprintf(work + length, sizeof work - static_cast<size_t>(length), " %02u:%02u:%02u",
                            parts->hour, parts->minute, parts->second);
    // Milliseconds appear only when nonzero: 250 gives ".250", and 0 adds nothing.
    if (parts->milliseconds != 0)
        length += std::snprintf(work + length, sizeof work - static_cast<size_t>(length), ".%03u",
                                parts->milliseconds);
    // No error is raised here. The caller gets 0, and out stays empty as set at the start.
    if (length + 1 > outSize) return 0;
    std::memcpy(out, work, static_cast<size_t>(length) + 1);
    return length;
}
