// The attributes of one column (1501-1599): its SQL name, defaults, NULL
// rule, identity, override value and overlap bounds, and the foreign-key
// rows the table's columns take part in.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/attribute_read.h"
#include "commands/driver_attributes_internal.h"
#include "dbdk/record_by_handle.h"
#include "dbdk/table_filter.h"
#include "kvx/loader_globals.h"
#include "model/date_texts.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "pg/sql_relations.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/name_limit.h"
#include "runtime/sql_text.h"
#include "runtime/trace.h"

namespace {

// Compared with a field's native type to answer id 1508.
constexpr uint32_t kTextOid = 25;
// Date override buffers get at least this much room: a 10-byte date gets a 41-byte zeroed buffer,
// counting its terminator.
constexpr size_t kDateTextRoom = 40;

bool IsDateType(int32_t type) { return type == kDfDate || type == kDfDateTime; }
// A plain substring search over the field's change marks.
bool HasMark(const char* marks, const char* mark) { return std::strstr(marks, mark) != nullptr; }

// The mark is appended only when it and the terminator fit; otherwise it is dropped without any
// report. For example, with capacity 8 and 5 bytes used, "|7" fits because 7 < 8.
void AppendMark(char* marks, size_t capacity, const char* mark) {
    const size_t used = strnlen(marks, capacity);
    if (used + std::strlen(mark) < capacity) std::strcat(marks, mark);
}
template <size_t N>
void AppendMark(char (&marks)[N], const char* mark) { AppendMark(marks, N, mark); }

// Ids that name a field by their item; the foreign-key ids name a row.
bool NamesField(int32_t id) {
    // 1511, 1522 and 1524 take item as a 1-based foreign-key row, and 1501 is checked on its own.
    return id >= 1502 && id <= 1520 && id != 1511;
}

bool ValidField(const CDriverFile* file, int32_t item) {
    // The range includes both 0 and numFields.
    if (file->fields && item >= 0 && item <= file->numFields) return true;
    HostReportError(kHostErrorBadFieldNumber, nullptr);
    return false;
}

// A date or date-time text of the runtime's date format in the server's
// form (year first, "-"); none when it fits no date form.
bool ToServerDate(const char* text, std::string* out) {
    // A text containing a blank is read with the host's date-time order, and any other text with
    // the runtime date format.
    const int32_t order = std::strchr(text, ' ') ? HostDateTimeOrder() : HostAttributeGetNumeric(DF_DATE_FORMAT);
    char date[kNormalizedDateTextSize];
    // A result of 0 means the text fits no date form; on success the date is year-first with "-".
    if (NormalizeDateText(text, order, date, kDateFormatYmd, '-') == 0) return false;
    *out = date;
    return true;
}

// A stored server date as the program writes dates (a date cut to 10).
std::string ToRuntimeDate(const CDriverField& field) {
    // A separator of 0 falls back to '/'. If the stored text cannot be converted it is returned as
    // it is, and a date-only type is cut to 10 bytes, which drops any time part.
    char date[kNormalizedDateTextSize];
    const int32_t separator = HostAttributeGetNumeric(DF_DATE_SEPARATOR);
    if (NormalizeDateText(field.defaultValue, kDateFormatYmd, date, HostAttributeGetNumeric(DF_DATE_FORMAT),
                          static_cast<char>(separator ? separator : '/')) == 0)
        return field.defaultValue;
    std::string text = date;
    if (field.dataType == kDfDate && text.size() > 10) text.resize(10);
    return text;
}

std::string DefaultText(const CDriverField& field, bool escaped) {
    if (!field.defaultValue) return std::string();
    // Expressions and numeric defaults are returned raw; only text and date defaults are converted
    // or escaped.
    if (field.defaultIsExpression || field.dataType == kDfNumeric) return field.defaultValue;
    const std::string text = IsDateType(field.dataType) ? ToRuntimeDate(field) : std::string(field.defaultValue);
    if (!escaped) return text;
    char* literal = EscapeSqlLiteral(text.c_str(), 0);
    // Turned into bad_alloc so that the entry points report it as out of memory.
    if (!literal) throw std::bad_alloc();
    std::string answer = literal;
    std::free(literal);
    return answer;
}

void SetColumnAllowNull(CDriverFile* file, int32_t item, int32_t value) {
    // Only 0 and 1 are accepted, and setting the current value changes nothing, not even the
    // marks.
    if (value != 0 && value != 1) return RefuseValue();
    CDriverField& field = file->fields[item];
    if (field.nullable == value) return;
    // Allowing NULL on a native field is refused when any native index (1 through numIndexes)
    // contains it.
    if (value == 1 && field.nativeField >= 0 && !field.nullable) {
        for (int32_t k = 1; k <= file->numIndexes; ++k)
            if (file->indexes && file->indexes[k].nativeIndex >= 0 && IsFieldInIndex(file, k, item, 1))
                return RefuseValue("Indexed Field cannot be a NULL column");
    }
    field.nullable = value;
    // A field marked "|-1" gets its new NULL rule but no further marks.
    if (HasMark(field.changeMarks, "|-1")) return;
    // "|2" is added only when neither "|2" nor "|4" is present, and then "|7" for NOT NULL or "|6"
    // for NULL.
    if (!HasMark(field.changeMarks, "|2") && !HasMark(field.changeMarks, "|4")) AppendMark(field.changeMarks, "|2");
    AppendMark(field.changeMarks, value == 0 ? "|7" : "|6");
    // Each valid inverse-key slot of the field (C, D, then B) has its column marked "|4".
    const int32_t slots[] = {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB};
    if (field.inverseKeyField < 0 || !file->inverseKeyColumns) return;
    for (int32_t slot : slots)
        if (slot >= 0 && slot < file->numInvKFields) AppendMark(file->inverseKeyColumns[slot].changeMarks, "|4");
}

void SetColumnDefaultSqlValue(CDriverFile* file, int32_t item, const char* text, int32_t structureEdit) {
    // Allowed only in structure edit 1, with the record being the working copy.
    if (structureEdit != 1) return HostReportError(kHostErrorNoStructureEdit, nullptr);
    CDriverField& field = file->fields[item];
    const char* given = text ? text : "";
    std::string value = given;
    int32_t expression = 0;
    bool refused = false;
    if (*given) {
        // Sized one byte past the given text to hold the parsed literal.
        std::string literal(value.size() + 1, '\0');
        if (file->dbms && file->dbms->ParseDefaultLiteral(literal.data(), given)) {
            value = literal.c_str();
            if (IsDateType(field.dataType) && !value.empty() && value[0] >= '0' && value[0] <= '9') {
                std::string date;
                if (value.size() < 10 || !ToServerDate(value.c_str(), &date))
                    refused = true;
                else
                    value = date;
            }
        } else {
            // Text the DBMS cannot parse as a literal is kept as written and flagged as an
            // expression.
            expression = 1;
        }
    }
    // The new copy is made before the old default is freed, so a failed strdup leaves the old
    // default in place; a null or empty text clears the default.
    char* copy = nullptr;
    if (*given) {
        copy = strdup(value.c_str());
        if (!copy) return HostReportError(kHostErrorOutOfMemory, nullptr);
    }
    std::free(field.defaultValue);
    field.defaultValue = copy;
    field.defaultIsExpression = expression;
    if (refused) RefuseValue();
    // "|5" is added once, and not at all on a field marked "|-1".
    if (!HasMark(field.changeMarks, "|-1") && !HasMark(field.changeMarks, "|5")) AppendMark(field.changeMarks, "|5");
}

void SetColumnOverrideValue(CDriverFile* file, int32_t item, const char* text) {
    CDriverField& field = file->fields[item];
    const char* given = text ? text : "";
    if (IsTraceLevel(1)) {
        const std::string line = std::string(file->tableName) + "." + (field.fieldName ? field.fieldName : "") +
                                 " ='" + given + "'";
        TraceLine(1, "DF_FIELD_PROGRAMMATIC_DEFAULT: ", line.c_str());
    }
    std::string value = given;
    // A date that cannot be converted is kept as given.
    if (*given && IsDateType(field.dataType)) {
        std::string date;
        if (ToServerDate(given, &date)) value = date;
    }
    // The old value is freed and the fields are reset first, so an empty text, or a failed
    // allocation, leaves no override.
    std::free(field.overrideValue);
    field.overrideValue = nullptr;
    field.overrideValueLength = 0;
    field.overrideValueCapacity = 0;
    if (!value.empty()) {
        // Dates get at least kDateTextRoom bytes, plus one zeroed byte for the terminator.
        const size_t room = IsDateType(field.dataType) ? std::max(value.size(), kDateTextRoom) : value.size();
        auto* buffer = static_cast<char*>(std::calloc(room + 1, 1));
        if (!buffer) return HostReportError(kHostErrorOutOfMemory, nullptr);
        std::memcpy(buffer, value.data(), value.size());
        field.overrideValue = buffer;
        field.overrideValueLength = static_cast<int32_t>(value.size());
        field.overrideValueCapacity = static_cast<int32_t>(room);
    }
    // Tables that have override state also get the field's filter condition added.
    if (file->overrideState) AddFilterFieldCondition(file);
}

const char* InverseKeyName(const CDriverFile* file, const CDriverField& field, int32_t slot) {
    // Slot 0 is C, 1 is D and 2 is B; callers check the sub range before calling.
    if (field.inverseKeyField < 0 || !file->inverseKeyColumns) return nullptr;
    const int32_t slots[] = {field.inverseKeyC, field.inverseKeyD, field.inverseKeyB};
    const int32_t entry = slots[slot];
    if (entry < 0 || entry >= file->numInvKFields) return nullptr;
    // A nameless entry gives "" rather than null, so 1510 still answers 1 for it.
    return file->inverseKeyColumns[entry].invkName ? file->inverseKeyColumns[entry].invkName : "";
}

}  // namespace

KvxNumber ColumnNumber(const KvxAttributeCall& call) {
    CDriverFile* file = call.file;
    if (call.id == 1522 || call.id == 1524) {
        // Item is a 1-based row: an item below 1 answers 0 for 1522 and -1 for 1524, and item 1
        // reads row 0.
        if (call.item < 1) {
            HostReportError(kHostErrorBadFieldNumber, nullptr);
            return call.id == 1522 ? 0 : -1;
        }
        if (!file || !file->tableDefinition) return -1;
        const int32_t row = call.item - 1;
        return call.id == 1522 ? GetSqlRelationDeleteAction(file->dbms, file->tableDefinition, row)
                               : GetSqlRelationStatus(file->dbms, file->tableDefinition, row);
    }
    if (!NamesField(call.id)) return std::nullopt;
    // An invalid field answers 0 after the report, not none.
    if (!ValidField(file, call.item)) return 0;
    const CDriverField& field = file->fields[call.item];
    switch (call.id) {
        case 1502: return field.nullable;
        case 1504: return field.isIdentity;
        case 1506: return field.isIdentity || field.isAutonumber ? 1 : 0;
        case 1508: return field.nativeField >= 0 && static_cast<uint32_t>(field.nativeDataType) == kTextOid ? 1 : 0;
        case 1510:
            // A sub outside 0-2 gives none, which the entry point reports as unsupported.
            if (call.sub < 0 || call.sub > 2) return std::nullopt;
            return InverseKeyName(file, field, call.sub) ? 1 : 0;
        case 1512: return field.endOverlap;
        case 1518: return field.startOverlap;
        case 1520: return field.dataType == kDfOverlap && field.partialOverlap ? 1 : 0;
        default: return std::nullopt;
    }
}

KvxText ColumnText(const KvxAttributeCall& call) {
    CDriverFile* file = call.file;
    if (call.id == 1501) {
        if (!ValidField(file, call.item)) return std::string();
        return DefaultText(file->fields[call.item], true);
    }
    if (call.id == 1511) {
        if (call.item < 1) {
            HostReportError(kHostErrorBadFieldNumber, nullptr);
            return std::string();
        }
        const char* name = file && file->tableDefinition
                               ? GetSqlRelationName(file->dbms, file->tableDefinition, call.item - 1)
                               : nullptr;
        return std::string(name ? name : "");
    }
    if (!NamesField(call.id)) return std::nullopt;
    if (!ValidField(file, call.item)) return std::string();
    const CDriverField& field = file->fields[call.item];
    switch (call.id) {
        case 1503: return DefaultText(field, false);
        case 1505: {
            // Field 0 of a table without a recnum column is named "recnum" without asking the
            // server.
            if (!file->hasRecnum && call.item == 0) return std::string("recnum");
            if (field.nativeField < 0) return std::string();
            if (!EnsureLoginConnection(file->dbms) || !file->dbms || !file->tableDefinition) return std::string();
            const char* name = file->dbms->GetFieldName(file->tableDefinition, field.nativeField);
            return std::string(name ? name : "");
        }
        case 1507:
            // Built from the stored length, not from the terminator.
            return field.overrideValue ? std::string(field.overrideValue, static_cast<size_t>(field.overrideValueLength))
                                       : std::string();
        case 1509: {
            if (call.sub < 0 || call.sub > 2) return std::nullopt;
            const char* name = InverseKeyName(file, field, call.sub);
            return std::string(name ? name : "");
        }
        default: return std::nullopt;
    }
}

bool SetColumnNumber(const KvxAttributeCall& call, int32_t value) {
    CDriverFile* file = call.file;
    if (call.id == 1522 || call.id == 1524) {
        if (call.structureEdit != 1 || !file->tableDefinition) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return true;
        }
        // 1522 accepts 0-3 and 1524 accepts -1 to 3; the structure-edit check comes before the
        // value check.
        const bool inSet = call.id == 1522 ? value >= 0 && value <= 3 : value >= -1 && value <= 3;
        if (call.item < 1 || !inSet) {
            RefuseValue();
            return true;
        }
        if (call.id == 1522) {
            if (CSqlRelation* row = SqlRelationRow(file, call.item)) row->m_DeleteRule = value;
        } else {
            // Indexed by value+1: -1 gives "", 0 gives "|-1", and 2 gives "|11".
            static const char* const kMarks[] = {"", "|-1", "|10", "|11", "|8"};
            SetSqlRelationText(file->dbms, file->tableDefinition, call.item - 1, kMarks[value + 1]);
        }
        return true;
    }
    if (!NamesField(call.id)) return false;
    if (!ValidField(file, call.item)) return true;
    CDriverField& field = file->fields[call.item];
    switch (call.id) {
        case 1502: SetColumnAllowNull(file, call.item, value); return true;
        case 1504:
            // Only numeric fields may be identities, and only with 0 or 1.
            if (field.dataType != kDfNumeric || (value != 0 && value != 1)) {
                RefuseValue();
                return true;
            }
            field.isIdentity = value;
            // Marked "|3" only for a positive handle.
            if (call.handle > 0) AppendMark(field.changeMarks, "|3");
            return true;
        case 1512: case 1514: case 1516: case 1518: case 1520: {
            // Ignored, yet counted as served, unless the table allows dynamic structure changes.
            // 1514 and 1516 can be set here, but ColumnNumber does not read them back.
            if (!file->dynamicStructureChange) return true;
            int32_t* target = call.id == 1512 ? &field.endOverlap
                            : call.id == 1514 ? &field.endOffSet
                            : call.id == 1516 ? &field.startOffSet
                            : call.id == 1518 ? &field.startOverlap : &field.partialOverlap;
            *target = value;
            return true;
        }
        default: return false;
    }
}

bool SetColumnText(const KvxAttributeCall& call, const char* text) {
    CDriverFile* file = call.file;
    if (call.id == 1511) {
        // Renaming a foreign-key row needs structure edit 1; a null text or a missing row is
        // refused.
        if (call.structureEdit != 1) {
            HostReportError(kHostErrorNoStructureEdit, nullptr);
            return true;
        }
        CSqlRelation* row = SqlRelationRow(file, call.item);
        if (!text || !row) {
            RefuseValue();
            return true;
        }
        // The name is kept only when ServerNameFits accepts it.
        if (ServerNameFits(text, "foreign key")) row->m_Name = text;
        return true;
    }
    if (call.id != 1501 && call.id != 1503 && call.id != 1507) return false;
    // An invalid field still counts as served after its report.
    if (!ValidField(file, call.item)) return true;
    if (call.id == 1501) {
        SetColumnDefaultSqlValue(file, call.item, text, call.structureEdit);
    } else if (call.id == 1503) {
        SetFieldLegacyDefault(file, call.item, text, call.structureEdit);
    } else {
        SetColumnOverrideValue(file, call.item, text);
    }
    return true;
}
