// DBDK_FieldGetString and DBDK_FieldGetBCD: a field of the record buffer as
// the runtime's text or number; and the driver table's field-length entry.
#include <algorithm>
#include <cstring>
#include <string>

#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/field_read.h"
#include "dbdk/field_write_internal.h"
#include "dbdk/file_open.h"
#include "dbdk/rowid.h"
#include "kvx/driver_entries.h"
#include "model/date_texts.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "model/record_buffer.h"
#include "runtime/charset.h"
#include "runtime/df_errors.h"
#include "runtime/entry_lock.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"
#include "model/zero_over_unheld.h"

namespace {

// Room for the runtime's date and date-time texts.
constexpr int32_t kHostDateTextSize = 64;

bool IsDate(int32_t type) { return type == kDfDate || type == kDfDateTime; }

std::string ValueText(const CDriverField& field) {
    return field.value && field.valueLength > 0 ? std::string(field.value, static_cast<size_t>(field.valueLength))
                                                : std::string();
}

// Field 0 of a table without RECNUM reads as the RowID when the primary
// index has more than one key field.
bool FieldZeroIsRowId(const CDriverFile* file) {
    if (file->hasRecnum || !file->indexes || file->primaryIndex < 0 || file->primaryIndex > file->numIndexes)
        return false;
    return file->indexes[file->primaryIndex].numSegments > 1;
}

// The field that field 0 stands for in a table without RECNUM (or with a
// primary index other than RECNUM's): the first key field; -1 none.
int32_t FieldZeroTarget(const CDriverFile* file) {
    if (!file->indexes || file->primaryIndex < 0 || file->primaryIndex > file->numIndexes) return -1;
    const CDriverIndex& index = file->indexes[file->primaryIndex];
    if (index.numSegments < 1 || !index.segments) return -1;
    const int32_t k = index.segments[0].segmentField;
    return k >= 1 && k <= file->numFields ? k : -1;
}

// Called when level 1 is on.
void TraceGetString(int32_t handle, int32_t fieldNum, const CDriverFile* file, const CDriverField& field,
                    int32_t offset, int32_t size) {
    std::string line = std::to_string(handle) + "," + std::to_string(fieldNum) + ") " + file->tableName + "." +
                       (field.fieldName ? field.fieldName : "");
    if (field.dataType != kDfOverlap) line += " ='" + ValueText(field) + "'";
    TraceLine(1, "GetString: (", line.c_str());
    if (IsDate(field.dataType)) TraceHostDateFormat();
    if (offset != 0) TraceLine(1, "Offset: ", std::to_string(offset).c_str());
    if (size != 0) TraceLine(1, "Length: ", std::to_string(size).c_str());
}

// Copies text from offset on into the caller's buffer, at most size bytes
// (any number for size 0), and a closing zero. Answers the length.
int32_t CopyOut(const char* text, int32_t length, char* buffer, int32_t offset, int32_t size) {
    if (offset < 0) offset = 0;
    int32_t n = offset >= length ? 0 : length - offset;
    if (size > 0 && n > size) n = size;
    if (n > 0) std::memmove(buffer, text + offset, static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

// The UTF-8 continuation bytes among n bytes. Most texts are plain ASCII:
// eight bytes at a time are tested for a high bit, and only those that have
// one are counted byte by byte.
int32_t ContinuationBytes(const char* bytes, int32_t n) {
    int32_t continuation = 0;
    for (int32_t i = 0; i < n; i += 8) {
        const int32_t width = std::min(n - i, 8);
        uint64_t word = 0;
        std::memcpy(&word, bytes + i, static_cast<size_t>(width));
        if (!(word & 0x8080808080808080ULL)) continue;
        for (int32_t j = i; j < i + width; ++j) continuation += (static_cast<unsigned char>(bytes[j]) & 0xC0) == 0x80;
    }
    return continuation;
}

// ASCII, numeric, text and binary values: the bytes from offset on; ASCII
// text is blank-padded to the field's length in characters.
int32_t PlainText(const CDriverField& field, char* buffer, int32_t offset, int32_t size) {
    const int32_t n = field.value ? std::max(field.valueLength, 0) : 0;
    int32_t count = size != 0 && size < n ? size : n;
    if (offset > 0 && offset >= n) {
        buffer[0] = '\0';
        return 0;
    }
    if (offset < 0) offset = 0;
    count = std::min(count, n - offset);
    const bool textLike = field.dataType == kDfText || field.dataType == kDfBinary;
    if (textLike && field.valueState == kValueEmpty) count = 0;
    if (count > 0) std::memcpy(buffer, field.value + offset, static_cast<size_t>(count));
    if (field.dataType != kDfAscii) {
        // The older runtime that takes texts without a closing zero does not
        // run on this platform: every text is closed.
        buffer[count] = '\0';
        return count;
    }
    // Characters up to the first zero byte: the bytes less the UTF-8
    // continuation bytes, counted in a loop without an early exit.
    const void* zero = count > 0 ? std::memchr(buffer, '\0', static_cast<size_t>(count)) : nullptr;
    const int32_t counted = zero ? static_cast<int32_t>(static_cast<const char*>(zero) - buffer) : count;
    const int32_t continuation = ContinuationBytes(buffer, counted);
    const int32_t characters = counted - continuation;
    int32_t target = std::max(count + field.fieldLength - characters, field.fieldLength);
    if (size != 0 && size <= target) target = size;
    if (target > count) std::memset(buffer + count, ' ', static_cast<size_t>(target - count));
    buffer[target] = '\0';
    return target;
}

// A text of more characters than the field holds (a column kept as text or
// an unbounded varchar read whole) is raised: the runtime's field would get
// it cut, and a save of the cut value would store it so.
// The same for a binary value of more bytes than the field holds. Answers
// whether it raised.
bool ReportLongerThanField(const CDriverFile* file, const CDriverField& field) {
    if ((field.dataType != kDfAscii && field.dataType != kDfText && field.dataType != kDfBinary) || !field.value ||
        field.fieldLength <= 0 || field.valueLength <= field.fieldLength)
        return false;
    const bool binary = field.dataType == kDfBinary;
    const int32_t units =
        binary ? field.valueLength : field.valueLength - ContinuationBytes(field.value, field.valueLength);
    if (units <= field.fieldLength) return false;
    const std::string message = std::string(file->tableName) + "." + (field.fieldName ? field.fieldName : "") +
                                ": the value of " + std::to_string(units) + (binary ? " bytes" : " characters") +
                                " is longer than the field (" + std::to_string(field.fieldLength) + ")";
    HostReportError(kHostErrorInvalidValue, message.c_str());
    return true;
}

int32_t DateText(const CDriverFile* file, const CDriverField& field, char* buffer, int32_t offset, int32_t size) {
    const int32_t serverFormat = ServerDateFormat(file->dbms);
    const char* emptyDate = serverFormat == kDateFormatYmd ? "0001-01-01" : "01-01-0001";
    if (!field.value || field.valueLength < 10 || std::strncmp(field.value, emptyDate, 10) == 0) {
        buffer[0] = '\0';
        return 0;
    }
    int32_t day = DateValueDayNumber(file, field.value, field.valueLength);
    if (file->twoDigitYear || field.twoDigitYear) day = TwoDigitYearDisplay(day);
    char text[kHostDateTextSize] = {};
    if (day > 0) HostDateNumberToText(day, text);
    text[sizeof text - 1] = '\0';
    return CopyOut(text, static_cast<int32_t>(std::strlen(text)), buffer, offset, size);
}

// Date-times (and dates kept in date-time columns) in the runtime's order,
// cut to the caller's buffer.
int32_t DateTimeText(const CDriverFile* file, const CDriverField& field, char* buffer, int32_t size) {
    const std::string text = DateTimeReadText(file, field);
    return CopyOut(text.data(), static_cast<int32_t>(text.size()), buffer, 0, size);
}

int32_t OverlapText(CDriverFile* file, int32_t fieldNum, char* buffer, int32_t offset, int32_t size, bool* lost) {
    std::string text;
    if (BuildOverlapText(file, fieldNum, &text) == kHostErrorConnectionLost) {
        *lost = true;
        return 0;
    }
    const CDriverField& field = file->fields[fieldNum];
    if (offset > 0) text.erase(0, offset >= field.fieldLength ? text.size() : static_cast<size_t>(offset));
    return CopyOut(text.data(), static_cast<int32_t>(text.size()), buffer, 0, size);
}

// Called when level 1 is on.
void TraceResult(const char* buffer, int32_t length) {
    TraceLine(1, "StringLength: '", (std::to_string(length) + "'").c_str());
    TraceLine(1, "StringValue: '", (std::string(buffer, static_cast<size_t>(std::max(length, 0))) + "'").c_str());
}

int32_t GetString(int32_t handle, int32_t fieldNum, char* buffer, int32_t offset, int32_t size) {
    CDriverFile* file = DriverTableForField(handle, fieldNum);
    if (!file) return 0;
    if (!EnsureLoginConnection(file->dbms)) return 0;

    if (fieldNum == 0 && FieldZeroIsRowId(file)) {
        const int32_t limit = size > 0 ? size - 1 : RowIdTextLength(file);
        return ComposeRowId(file, buffer, limit);
    }

    int32_t k = fieldNum;
    bool recnum = false;
    if (k == 0) {
        if (file->primaryIndex == 0 || file->hasRecnum) {
            recnum = true;
        } else {
            k = FieldZeroTarget(file);
            if (k < 0) return 0;
        }
    }
    if (MakeFieldCurrent(file, k, FieldUse::Read) == kHostErrorConnectionLost) return 0;
    CDriverField& field = file->fields[k];
    if (recnum && field.valueState == kValueServerPending) LoadColumnValue(file, 0);

    if (IsTraceLevel(1)) TraceGetString(handle, fieldNum, file, field, offset, size);
    if (field.deselected) ReportDeselectedRead(file, field);

    if (RefusedDateValue(file, field)) {
        buffer[0] = '\0';
        return 0;
    }
    int32_t length = 0;
    if (recnum && (!field.value || field.valueLength <= 0)) {
        length = CopyOut("0", 1, buffer, offset, size);
    } else {
        switch (field.dataType) {
        case kDfAscii:
        case kDfNumeric:
        case kDfText:
        case kDfBinary: {
            const bool longer = ReportLongerThanField(file, field);
            length = PlainText(field, buffer, offset, size);
            // What the read gave of a value the field cannot hold: a put of
            // it back is no change (field_write).
            // (A 0 put over a number the runtime cannot hold keeps its mark.)
            if (!HoldsZeroOverUnheld(field)) field.readGivenLength = longer && offset == 0 ? length : 0;
            break;
        }
        case kDfDate:
            length = field.isDateTimeColumn ? DateTimeText(file, field, buffer, size)
                                            : DateText(file, field, buffer, offset, size);
            break;
        case kDfDateTime: length = DateTimeText(file, field, buffer, size); break;
        case kDfOverlap: {
            bool lost = false;
            length = OverlapText(file, k, buffer, offset, size, &lost);
            if (lost) return 0;
            break;
        }
        default: ReportNoFieldType(field); return 0;
        }
    }

    if (TranslatesFieldText(file) && field.dataType != kDfOverlap && field.dataType != kDfBinary && length > 0) {
        AnsiToOEM(buffer, buffer, length);
        TraceLine(1, "AnsiToOEM Done", "");
    }
    if (IsTraceLevel(1)) TraceResult(buffer, length);
    return length;
}

void IntegerNumber(int32_t value, HostNumber* out) {
    HostIntegerToNumber(value, out);
}

// The runtime's number of a numeric value at the field's decimals; a save
// that does not change the field keeps the server's whole value. A value
// the runtime's number cannot hold (more digits than it keeps, NaN, an
// infinity) raises 11 naming the field and reads as 0, as a day the
// runtime's calendar does not hold reads as no date: whatever the runtime's
// variable held before, a put of what the read gave leaves the value as it
// is (field_write).
void NumberOfValue(const CDriverFile* file, const CDriverField& field, HostNumber* out) {
    const std::string value = ValueText(field);
    if (value.empty() || !HostOffers(&LoaderGlobals::NumberToText)) {
        NumberFromDecimalText(value, out);
        return;
    }
    if (const char* why = ValueAsRuntimeNumber(field, out)) {
        ReportNumberNotHeld(file, field, value, why);
        IntegerNumber(0, out);
    }
}

void GetBCD(int32_t handle, int32_t fieldNum, HostNumber* out) {
    CDriverFile* file = DriverTableForField(handle, fieldNum);
    if (!file || !out) return;
    if (!EnsureLoginConnection(file->dbms)) return;

    if (fieldNum == 0 && !file->hasRecnum) {
        // The number of the primary key's first field.
        const int32_t k = PrimaryKeyFirstField(file);
        if (k > 0) DBDK_FieldGetBCD(handle, k, out);
        return;
    }
    CDriverField& field = file->fields[fieldNum];
    ReportDeselectedRead(file, field);
    if (MakeFieldCurrent(file, fieldNum, FieldUse::Read) == kHostErrorConnectionLost) return;
    if (fieldNum == 0 && field.valueState == kValueServerPending) LoadColumnValue(file, 0);

    if (IsTraceLevel(1)) {
        const std::string line = std::to_string(handle) + "," + std::to_string(fieldNum) + ") " + file->tableName +
                                 "." + (field.fieldName ? field.fieldName : "") + " ='" + ValueText(field) + "'";
        TraceLine(1, "GetBCD: (", line.c_str());
        if (IsDate(field.dataType)) TraceHostDateFormat();
    }

    if (fieldNum == 0) {
        NumberOfValue(file, field, out);
    } else {
        switch (field.dataType) {
        case kDfAscii:
        case kDfText:
        case kDfBinary: IntegerNumber(0, out); break;
        case kDfNumeric: NumberOfValue(file, field, out); break;
        case kDfDate:
        case kDfDateTime: {
            int32_t day = 0;
            if (!IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength)) {
                day = DateValueDayNumber(file, field.value, field.valueLength);
                if (day < 1 && IsTraceLevel(0)) {
                    const std::string line = std::to_string(handle) + "," + std::to_string(fieldNum) + ") " +
                                             file->tableName + "." + (field.fieldName ? field.fieldName : "") +
                                             " ='" + ValueText(field) + "'";
                    TraceLine(0, "GetBCDFailed -->> : (", line.c_str());
                }
            }
            if (file->twoDigitYear || field.twoDigitYear) day = TwoDigitYearDisplay(day);
            IntegerNumber(day, out);
            break;
        }
        case kDfOverlap: return;
        default: ReportNoFieldType(field); return;
        }
    }
    if (IsTraceLevel(1)) TraceLine(1, "BCDValue: ", field_write_detail::HostNumberText(out).c_str());
}

}  // namespace

extern "C" int32_t DBDK_FieldGetString(int32_t handle, int32_t field, char* buffer, int32_t offset, int32_t size) {
    EntryLock entry;
    EntryFrame frame("FieldGetString", false);
    CommandTrace("Get_Field_Value %ld %ld to VarStr\n", static_cast<long>(handle), static_cast<long>(field));
    if (!buffer || size < 0) return 0;
    buffer[0] = '\0';
    return GetString(handle, field, buffer, offset < 0 ? 0 : offset, size);
}

extern "C" void DBDK_FieldGetBCD(int32_t handle, int32_t field, HostNumber* number) {
    EntryLock entry;
    EntryFrame frame("GetBCD", false);
    CommandTrace("Get_Field_Value %ld %ld to VarNum\n", static_cast<long>(handle), static_cast<long>(field));
    GetBCD(handle, field, number);
}

// Reached only through the driver table: the runtime's own view of the
// field's length.
extern "C" int32_t FieldLength(int32_t handle, int32_t field) {
    EntryLock entry;
    CommandTrace("field_length %ld of %ld\n", static_cast<long>(field), static_cast<long>(handle));
    return HostAttributeGetNumeric(handle, field, 0, 203);
}

KVX_PGSQL_ALIAS(FieldGetString);
KVX_PGSQL_ALIAS(FieldGetBCD);
