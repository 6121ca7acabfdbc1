// What the field entry points share: bringing a found row's value into a
// field on first use, the runtime's forms of dates, and the record bytes of
// an overlap field.
#include "dbdk/field_read.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dbdk/field_write_internal.h"
#include "dbdk/file_open.h"
#include "kvx/loader_globals.h"
#include "model/bcd.h"
#include "model/date_texts.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/table_definition.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

// Read by ReportDeselectedRead: any nonzero value, not only 1, keeps that error quiet.
int32_t FieldReadExclusionSwitch = 0;

namespace {

// Room for the runtime's date-time texts.
constexpr int32_t kHostDateTimeTextSize = 64;

// Index 0 is the RECNUM field, so valid indexes run from 0 to numFields inclusive.
bool ValidField(const CDriverFile* file, int32_t k) { return file && file->fields && k >= 0 && k <= file->numFields; }

// The column-fetch cache has a last find to go by.
bool IcfHasLastFind(const CDriverFile* file) {
    const CTableDefinition* table = file->tableDefinition;
    // A lastIndex of -1 means the cache has recorded no find.
    return table && table->icf && IcfActive(*table) && table->icf->lastIndex != -1;
}

char HostDateSeparator() {
    // A runtime that reports separator 0 is treated as using '/'.
    const char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
    return separator ? separator : '/';
}

// The runtime's own number-to-text conversion is used when it offers both calls. %d formatting is
// used when it does not, or when its text comes back empty.
std::string DecimalText(int32_t number) {
    char text[128] = {};
    if (HostOffers(&LoaderGlobals::IntegerToNumber) && HostOffers(&LoaderGlobals::NumberToText)) {
        HostNumber value{};
        HostIntegerToNumber(number, &value);
        HostNumberToText(&value, text);
        text[sizeof text - 1] = '\0';
    }
    if (!text[0]) std::snprintf(text, sizeof text, "%d", number);
    return text;
}

// Packs the digits as BCD. The answer is empty for a precision below 1, when the packed form would
// pass 64 bytes, or when packing answers no bytes.
std::string Packed(const char* digits, int32_t precision, int32_t scale) {
    uint8_t packed[64] = {};
    if (precision < 1 || BcdByteCount(precision) > static_cast<int32_t>(sizeof packed)) return std::string();
    const int32_t n = DecimalNumberToBCD(digits, precision, scale > 0 ? scale : 0, packed);
    return std::string(reinterpret_cast<const char*>(packed), static_cast<size_t>(n > 0 ? n : 0));
}

// Raises error for a value that names no day of the runtime's calendar;
// the empty date is a day (no date).
bool ReportUnheldDate(const CDriverFile* file, const char* value, int32_t length, int32_t error) {
    // A calendar date raises nothing and answers false. Otherwise the message quotes the value up
    // to its first zero byte.
    if (IsCalendarDateText(value, length, ServerDateFormat(file->dbms))) return false;
    const std::string text =
        std::string(value, strnlen(value, static_cast<size_t>(length))) + " is outside the dates the runtime holds";
    HostReportError(error, text.c_str());
    return true;
}

// Cuts blanks and zeros off the end of the field's value, in the field.
void DropTrailingBlanks(CDriverField& field) {
    // This changes the field's own value and length. For example, "AB  " of length 4 becomes "AB"
    // of length 2. The zero is written at index n, which lies inside the old length.
    if (!field.value || field.valueLength <= 0) return;
    int32_t n = field.valueLength;
    while (n > 0 && (field.value[n - 1] == ' ' || field.value[n - 1] == '\0')) --n;
    field.value[n] = '\0';
    field.valueLength = n;
}

// One covered field's bytes in the overlap's record.
std::string OverlapPart(CDriverFile* file, CDriverField& field) {
    const bool empty = !field.value || field.valueLength <= 0;
    std::string part;
    switch (field.dataType) {
    case kDfAscii:
        if (empty) {
            // An empty text field stands as bufferLength / 4 - 1 blanks; a bufferLength of 44
            // gives 10 blanks. The padding below then brings them up to fieldLength.
            const int32_t blanks = field.bufferLength / 4 - 1;
            part.assign(static_cast<size_t>(blanks > 0 ? blanks : 0), ' ');
        } else {
            part.assign(field.value, static_cast<size_t>(field.valueLength));
            // The copy, not the field, is translated to OEM in place.
            if (TranslatesFieldText(file)) {
                AnsiToOEM(part.data(), part.data(), static_cast<int32_t>(part.size()));
                TraceLine(1, "AnsiToOEM Done", "");
            }
        }
        break;
    case kDfDateTime:
        if (empty)
            part.assign(static_cast<size_t>(field.fieldLength > 0 ? field.fieldLength : 0), ' ');
        else
            part.assign(field.value, static_cast<size_t>(field.valueLength));
        break;
    case kDfNumeric:
    // Packed fields go back at once and take no blank padding.
    case kDfDate: return PackedFieldBytes(file, field);
    default: return std::string();  // text and binary fields take no record bytes here
    }
    // Short text and date-time parts are padded to fieldLength. Longer parts are not cut here:
    // BuildOverlapText cuts only at the overlap's offsets.
    if (field.fieldLength > 0 && part.size() < static_cast<size_t>(field.fieldLength))
        part.append(static_cast<size_t>(field.fieldLength) - part.size(), ' ');
    return part;
}

// NeedsRowIdRefresh for a field known to be the file's; every read asks.
inline bool RowIdRefreshDue(const CDriverFile* file, const CDriverField& field) {
    // A refresh by RowID needs a current RowID and a field backed by a column.
    if (!file->currentRowId || file->currentRowIdLength <= 0 || field.nativeField < 0) return false;
    // A stale value that finds were not told to skip always needs the refresh.
    if (field.valueState == kValueStale && !field.deselected) return true;
    // The record's own fields first, the column-fetch cache's state last.
    return file->recordState == kNoRecord && file->rowLoaded == 1 && file->fetchedColumns.bytes &&
           !ColumnWasFetched(file, field.nativeField) && IcfHasLastFind(file);
}

}  // namespace

bool NeedsRowIdRefresh(CDriverFile* file, int32_t k) {
    return ValidField(file, k) && RowIdRefreshDue(file, file->fields[k]);
}

// A field without a column (negative) records nothing. Otherwise the column is marked as needed,
// and it is referenced in the column-fetch cache when the table has one.
void ReferenceColumn(CDriverFile* file, int32_t column) {
    if (column < 0) return;
    SetNeededColumn(file, column);
    if (CTableDefinition* table = file->tableDefinition; table && table->icf) IcfReferenceColumn(*table->icf, column);
}

// The steps go in order. First the row is re-read when the value is stale, or when its column was
// not fetched while the cache is in force. Failing that, a read may be re-read by RowID. Then the
// column is referenced, and then the value is loaded or copied out. A lost connection in any
// re-read answers 4245 at once, before the column is referenced.
uint16_t MakeFieldCurrentFully(CDriverFile* file, int32_t k, FieldUse use) {
    if (!ValidField(file, k)) return 0;
    CDriverField& field = file->fields[k];
    const int32_t column = field.nativeField;
    const bool stale = field.valueState == kValueStale && !field.deselected;
    // The bitmap test first: without a fetched-column set nothing is left to the cache.
    if (column >= 0 && (stale || (file->fetchedColumns.bytes && !ColumnWasFetched(file, column) && IcfInForce(file)))) {
        if (RefreshRecordBuffer(file, k, use == FieldUse::WriteAll, use != FieldUse::WriteAll) == kHostErrorConnectionLost) return kHostErrorConnectionLost;
    } else if (use == FieldUse::Read && RowIdRefreshDue(file, field)) {
        if (RefreshRecordBufferByRowId(file, k) == kHostErrorConnectionLost) return kHostErrorConnectionLost;
    }
    ReferenceColumn(file, column);

    // A pending RECNUM (field 0) is loaded by the callers, which know whether
    // field 0 stands for RECNUM or for the primary key.
    if (use == FieldUse::Read && k != 0 && field.isIdentity && field.valueState == kValueServerPending) {
        LoadColumnValue(file, k);
        return 0;
    }
    if (field.valueState == kValueInRowBuffer) {
        // Reads rely on the entry point's test of the connection.
        if (use != FieldUse::Read && !EnsureLoginConnection(file->dbms)) return kHostErrorConnectionLost;
        RetrieveColumnValue(file, k, kFromRowBuffer, true);
    }
    return 0;
}

void ReportDeselectedRead(const CDriverFile* file, const CDriverField& field) {
    if (!field.deselected || FieldReadExclusionSwitch != 0) return;
    // The message names the field as table.field, with an empty field name when the field has
    // none.
    const std::string text = std::string(file->tableName) + "." + (field.fieldName ? field.fieldName : "") +
                             " was defined to do not receive a value during a FIND";
    ReportDriverError(kHostErrorServer, text.c_str());
}

void ReportNoFieldType(const CDriverField& field) {
    const std::string text = std::string("The driver has no field type for the column of ") +
                             (field.fieldName ? field.fieldName : "") + ": its value is neither read nor written";
    ReportDriverError(kHostErrorNotSupported, text.c_str());
}

// For example, day 730510 is 10 days after 2000-01-01 and gives 10. Both 1900-01-01 and 2000-01-01
// give a difference of 0, so they keep their full numbers. So do days past 2000-01-01 plus 36524.
int32_t TwoDigitYearDisplay(int32_t day) {
    if (day <= 0 || day == kDay20000101) return day;
    // Only dates that have a two-digit-year number take it: a date before
    // 1900 or after 2099 would otherwise turn into another date.
    const int32_t shorter = day > kDay20000101 ? day - kDay20000101 : day - kDay19000101;
    return shorter >= 1 && shorter <= kLastTwoDigitYearDay ? shorter : day;
}

int32_t DateValueDayNumber(const CDriverFile* file, const char* value, int32_t length) {
    // The answer is 0 without a value, or when the runtime offers no text-to-day conversion.
    if (!value || length <= 0 || !HostOffers(&LoaderGlobals::DateTextToNumber)) return 0;
    // The runtime's days start at year 1 and end with 9999: a date before it
    // would read as the same day of the year AD, one after it as none.
    if (ReportUnheldDate(file, value, length, kHostErrorBadDate)) return 0;
    // The copy is cut one byte short of the buffer, so the zero-initialised buffer stays
    // terminated.
    char source[kNormalizedDateTextSize] = {};
    std::memcpy(source, value, static_cast<size_t>(length < kNormalizedDateTextSize - 1 ? length
                                                                                        : kNormalizedDateTextSize - 1));
    const int32_t format = HostAttributeGetNumeric(DF_DATE_FORMAT);
    char work[kNormalizedDateTextSize] = {};
    // The text is turned from the server's date format into the runtime's order and separator. A
    // failure gives 0.
    const int32_t n = NormalizeDateText(source, ServerDateFormat(file->dbms), work, format, HostDateSeparator());
    if (n < 1) return 0;
    // Only the first ten characters, the date, go to the runtime. Any time part is dropped.
    if (n >= 10) work[10] = '\0';
    const int32_t day = HostDateTextToNumber(work);
    return day > 0 ? day : 0;
}

// A date field's text is only normalised to the runtime's date format. A date-time's text is
// parsed into date and time parts and written again. The runtime's own formatter is used when it
// is a RowID runtime that offers one; otherwise the driver's formatter is used.
std::string DateTimeReadText(const CDriverFile* file, const CDriverField& field) {
    char source[kNormalizedDateTextSize] = {};
    if (field.value && field.valueLength > 0)
        std::memcpy(source, field.value, static_cast<size_t>(std::min(field.valueLength, kNormalizedDateTextSize - 1)));
    const int32_t order =
        field.dataType == kDfDateTime ? HostDateTimeOrder() : HostAttributeGetNumeric(DF_DATE_FORMAT);
    char text[kHostDateTimeTextSize] = {};
    int32_t length = NormalizeDateText(source, ServerDateFormat(file->dbms), text, order, HostDateSeparator());
    if (length > 0 && field.dataType == kDfDateTime) {
        DateTimeParts parts{};
        ParseDatePart(text, std::min(length, 10), order, &parts);
        if (const char* blank = std::strchr(text, ' '))
            ParseTimePart(blank + 1, static_cast<int32_t>(std::strlen(blank + 1)), &parts);
        char formatted[kHostDateTimeTextSize] = {};
        if (HostIsRowIdRuntime() && HostOffers(&LoaderGlobals::DateTimeValueToText))
            length = HostDateTimeValueToText(formatted, &parts, 40);
        else
            length = FormatDateTimeForHost(&parts, formatted, 40);
        formatted[sizeof formatted - 1] = '\0';
        // The length is held to the text actually written, so a formatter that reports more than
        // it wrote cannot reach past it.
        length = std::clamp(length, 0, static_cast<int32_t>(std::strlen(formatted)));
        std::memcpy(text, formatted, sizeof text);
    }
    // When normalisation fails the length is negative, and the answer is empty.
    return std::string(text, static_cast<size_t>(std::clamp(length, 0, static_cast<int32_t>(sizeof text) - 1)));
}

bool RefusedDateValue(const CDriverFile* file, const CDriverField& field) {
    // Other types, null values and values the server form counts as empty are never refused.
    if ((field.dataType != kDfDate && field.dataType != kDfDateTime) || !field.value ||
        IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength))
        return false;
    return ReportUnheldDate(file, field.value, field.valueLength,
                            field.dataType == kDfDateTime ? kHostErrorBadDateTime : kHostErrorBadDate);
}

void NumberFromDecimalText(std::string text, HostNumber* out) {
    // With a comma as the runtime's decimal separator, each '.' becomes ','. The text is taken by
    // value, so the caller's string is unchanged.
    if (HostAttributeGetNumeric(DF_DECIMAL_SEPARATOR) == ',') std::replace(text.begin(), text.end(), '.', ',');
    HostTextToNumber(text.c_str(), out);
}

// Checks that the value survives a round trip. It is cut to the field's scale, made a runtime
// number, and written back as text. The two texts are compared in canonical form, and a difference
// means the runtime's number lost digits. out is written only on success.
const char* ValueAsRuntimeNumber(const CDriverField& field, HostNumber* out) {
    std::string form;
    if (!field.value || !CanonicalDecimal(field.value, field.valueLength, &form))
        return "is no number the runtime holds";
    const std::string wanted = field_write_detail::NumberAtScale(form, std::max(field.dfScale, 0));
    HostNumber number{};
    NumberFromDecimalText(wanted, &number);
    std::string back = field_write_detail::HostNumberText(&number);
    // The point is made '.' again, so the comparison does not depend on the runtime's separator.
    std::replace(back.begin(), back.end(), ',', '.');
    std::string wantedForm, backForm;
    if (!CanonicalDecimal(wanted.data(), static_cast<int32_t>(wanted.size()), &wantedForm) ||
        !CanonicalDecimal(back.data(), static_cast<int32_t>(back.size()), &backForm) || wantedForm != backForm)
        return "has more digits than the runtime's number holds";
    *out = number;
    return nullptr;
}

// A date packs its day number with no decimals, and an unreadable date packs as 0. A numeric field
// packs its own text at its precision (at least 1) and scale. Other types give no bytes.
std::string PackedFieldBytes(const CDriverFile* file, const CDriverField& field) {
    const bool empty = !field.value || field.valueLength <= 0;
    if (field.dataType == kDfDate) {
        const int32_t day = empty ? 0 : DateValueDayNumber(file, field.value, field.valueLength);
        return Packed(day > 0 ? DecimalText(day).c_str() : "0", kDateBcdPrecision, 0);
    }
    if (field.dataType != kDfNumeric) return std::string();
    const std::string value = empty ? std::string("0") : std::string(field.value, static_cast<size_t>(field.valueLength));
    return Packed(value.c_str(), std::max(field.dfPrecision, 1), field.dfScale);
}

// Offsets count from 1. For example, a startOffSet of 3 on the first covered field turns "ABCDEF"
// into "CDEF". An endOffSet of 4 on the last covers its first four bytes, and an endOffSet of 0
// falls back to that field's fieldLength.
uint16_t BuildOverlapText(CDriverFile* file, int32_t overlap, std::string* out) {
    out->clear();
    if (!ValidField(file, overlap)) return 0;
    const CDriverField& o = file->fields[overlap];
    const int32_t first = o.startOverlap, last = o.endOverlap;
    for (int32_t g = first; g <= last; ++g) {
        if (!ValidField(file, g) || g == overlap || file->fields[g].dataType == kDfOverlap) continue;
        // On a lost connection the walk stops and out keeps the parts already built.
        if (MakeFieldCurrent(file, g, FieldUse::Read) == kHostErrorConnectionLost) return kHostErrorConnectionLost;
        CDriverField& field = file->fields[g];
        // This trims the covered field's stored value itself. OverlapPart then pads the record
        // bytes back to the field's length.
        DropTrailingBlanks(field);
        const std::string part = OverlapPart(file, field);
        // A covered field with no record bytes (text, binary, or an unknown type) adds nothing.
        // When it is the first or last field, its offset cut is skipped as well.
        if (part.empty()) continue;
        size_t begin = 0, end = part.size();
        if (g == first && o.startOffSet >= 1 && static_cast<size_t>(o.startOffSet) <= part.size())
            begin = static_cast<size_t>(o.startOffSet - 1);
        if (g == last) {
            const int32_t stop = o.endOffSet >= 1 ? o.endOffSet : field.fieldLength;
            if (stop >= 0 && static_cast<size_t>(stop) < end) end = static_cast<size_t>(stop);
        }
        if (begin < end) out->append(part, begin, end - begin);
    }
    return 0;
}

int32_t PrimaryKeyFirstField(const CDriverFile* file) {
    if (!file || !file->indexes || !file->fields || file->primaryIndex < 0 || file->primaryIndex > file->numIndexes)
        return -1;
    // The primary index is looked up among entries 0 to numIndexes, as checked above.
    const CDriverIndex& index = file->indexes[file->primaryIndex];
    if (index.numIndexSegments < 1 || !index.indexSegments) return -1;
    const int32_t k = index.indexSegments[0].segmentField;
    if (!ValidField(file, k)) return -1;
    const CDriverField& field = file->fields[k];
    // A segment field that is not an overlap, or is only a partial one, stands for itself.
    if (field.dataType != kDfOverlap || field.partialOverlap) return k;
    for (int32_t g = field.startOverlap; g <= field.endOverlap; ++g)
        if (ValidField(file, g) && g != k && file->fields[g].dataType != kDfOverlap) return g;
    return -1;
}

void TraceHostDateFormat() {
    if (!IsTraceLevel(1)) return;
    const int32_t format = HostAttributeGetNumeric(DF_DATE_FORMAT);
    // Any format other than 0 or 1 is named as military.
    TraceLine(1, "DF_DATE_FORMAT: ",
              format == 0 ? "DF_DATE_USA" : format == 1 ? "DF_DATE_EUROPEAN" : "DF_DATE_MILITARY");
}
