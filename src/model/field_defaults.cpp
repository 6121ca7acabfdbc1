// Empty values and default values of fields.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kvx/loader_globals.h"
#include "model/date_texts.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"

using namespace driver_file_detail;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDateType(int32_t dataType) { return dataType == kDfDate || dataType == kDfDateTime; }

// Stores text into the field's value, cut to its buffer; the length stored.
int32_t PutValue(CDriverField* field, const char* text, size_t length) {
    if (!field->value && !EnsureValueCapacity(*field, field->bufferLength > 0 ? field->bufferLength : 0)) return 0;
    size_t room = field->bufferLength > 0 ? static_cast<size_t>(field->bufferLength) : 0;
    if (length > room) length = room;
    std::memcpy(field->value, text, length);
    field->value[length] = '\0';
    field->valueLength = static_cast<int32_t>(length);
    return field->valueLength;
}

void ClearValue(CDriverField& field) {
    if (field.value) field.value[0] = '\0';
    field.notNull = 0;
    field.valueLength = 0;
    field.valueState = kValueEmpty;
    FreeLobBuffer(field.lobBuffer);
    field.lobBuffer = nullptr;
}

int32_t Refuse(int32_t error, const char* text = nullptr) {
    HostReportError(error, text);
    return error;
}

}  // namespace

int32_t ServerDateFormat(CDBMS* dbms) {
    return dbms ? dbms->GetDateStyle() : 2;
}

int32_t IsEmptyDateValue(CDBMS* dbms, const char* text, int32_t length) {
    // The server's infinities are shorter than a date and no empty one: a
    // save would write them back as NULL.
    if (length < 10) return length > 0 && std::string_view(text, static_cast<size_t>(length)).find("infinity") !=
                                              std::string_view::npos ? 0 : 1;
    return std::memcmp(text, ServerDateFormat(dbms) == 2 ? "0001-01-01" : "01-01-0001", 10) == 0 &&
                   !IsBeforeChristText(text, length)
               ? 1
               : 0;
}

int32_t ClearEmptyFieldValues(CDriverFile* file) {
    if (!file || !file->fields) return 0;
    for (int32_t k = file->hasRecnum ? 0 : 1; k <= file->numFields; ++k) {
        CDriverField& field = file->fields[k];
        bool clear = true;
        if (!field.deselected && field.valueState == kValueSet) {
            field.changed = 0;
            // A day before Christ keeps its era, so that its read says it cannot be held.
            if (IsDateType(field.dataType) && field.valueLength > 10 && !field.keepTime && field.value &&
                !IsBeforeChristText(field.value, field.valueLength)) {
                field.value[10] = '\0';
                field.valueLength = 10;
            }
            clear = IsEmptyFieldValue(file->dbms, &field, field.value, field.valueLength) != 0;
        }
        if (clear) ClearValue(field);
        if (field.deselected && field.inverseKeyField >= 0 && field.inverseKeyField < file->numInvKFields) {
            CInverseKeyColumn& column = file->inverseKeyColumns[field.inverseKeyField];
            if (column.value) column.value[0] = '\0';
            column.valueLength = 0;
        }
    }
    return 0;
}

int32_t ApplyFieldDefault(CDBMS* dbms, CDriverField* field, int32_t useDefault) {
    if (!field) return 0;
    int32_t serverFormat = ServerDateFormat(dbms);
    if (useDefault == 1 && field->defaultValue) {
        if (field->defaultIsExpression) {
            // The server supplies the value at insert.
            field->notNull = 0;
            field->changed = 0;
            field->valueState = kValueStale;
            return 0;
        }
        int32_t length;
        if (IsDateType(field->dataType)) {
            char date[kNormalizedDateTextSize];
            int32_t n = NormalizeDateText(field->defaultValue, kDateFormatYmd, date, serverFormat, '-');
            length = PutValue(field, date, static_cast<size_t>(n));
        } else {
            length = PutValue(field, field->defaultValue, std::strlen(field->defaultValue));
        }
        field->changed = 1;
        field->valueState = kValueSet;
        return length;
    }
    const char* empty;
    switch (field->dataType) {
    case kDfNumeric: empty = "0"; break;
    case kDfDate:
    case kDfDateTime: empty = serverFormat == 2 ? "0001-01-01" : "01-01-0001"; break;
    default: empty = " "; break;
    }
    int32_t length = PutValue(field, empty, std::strlen(empty));
    field->changed = 1;
    field->valueState = kValueSet;
    return length;
}

void SetFieldDefaultToEmptyValue(CDriverFile* file, CDriverField* field) {
    if (!file || !field) return;
    const char* text;
    switch (field->dataType) {
    case kDfNumeric: text = "0"; break;
    case kDfDate: text = HostAttributeGetNumeric(DF_DATE_FORMAT) == 2 ? "0001-01-01" : "01-01-0001"; break;
    case kDfBinary: text = "0x0"; break;
    case kDfDateTime:
        // Written in the order the setter reads a text with a time part, so
        // that year-first date formats do not turn it into a wrong date.
        text = HostDateTimeOrder() == 2 ? "0001-01-01 00:00:00" : "01-01-0001 00:00:00";
        break;
    default: text = " "; break;
    }
    SetFieldLegacyDefault(file, field->fieldNum, text, 1);
}

int32_t SetFieldLegacyDefault(CDriverFile* file, int32_t fieldNum, const char* text, int32_t flag) {
    if (!file) return Refuse(kHostErrorBadArgument, "No open table has this handle");
    if (flag != 1) return Refuse(kHostErrorNoStructureEdit);
    if (fieldNum == 0) return Refuse(kHostErrorBadArgument, "RECNUM default value cannot be changed");
    if (fieldNum < 0 || fieldNum > file->numFields || !file->fields)
        return Refuse(kHostErrorBadArgument, ("The table has no field " + std::to_string(fieldNum)).c_str());
    CDriverField& field = file->fields[fieldNum];
    const char* t = text ? text : "";

    char* copy = nullptr;
    int32_t expression = 0;
    if (*t) {
        if (IsDateType(field.dataType) && IsDigit(t[0])) {
            if (std::strlen(t) < 10) return Refuse(kHostErrorBadAttributeValue);
            int32_t order = std::strchr(t, ' ') ? HostDateTimeOrder() : HostAttributeGetNumeric(DF_DATE_FORMAT);
            char date[kNormalizedDateTextSize];
            if (NormalizeDateText(t, order, date, kDateFormatYmd, '-') == 0) return Refuse(kHostErrorBadAttributeValue);
            copy = CopyText(date);
        } else {
            // A date default that does not start with a digit is a server
            // expression, such as current_date.
            expression = IsDateType(field.dataType) ? 1 : 0;
            copy = CopyText(t);
        }
        if (!copy) return kHostErrorOutOfMemory;
    }
    std::free(field.defaultValue);
    field.defaultValue = copy;
    field.defaultIsExpression = expression;

    if (!std::strstr(field.changeMarks, "|-1") && !std::strstr(field.changeMarks, "|5")) {
        size_t used = strnlen(field.changeMarks, sizeof field.changeMarks);
        if (used + 3 <= sizeof field.changeMarks - 1) std::strcat(field.changeMarks, "|5");
    }
    return 0;
}
