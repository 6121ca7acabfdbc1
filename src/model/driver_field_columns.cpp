// The field array built from the table's server columns.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "model/column_definition.h"
#include "model/driver_file.h"
#include "model/driver_file_internal.h"
#include "model/field_value_buffer.h"
#include "model/table_definition.h"
#include "model/dbms.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"

using namespace driver_file_detail;

namespace {

constexpr int32_t kUnlimitedLength = 16384;
constexpr int32_t kMaxRecnumDigits = 14;

// Precision, scale and length of a numeric column in the DataFlex record:
// at most 14 digits without decimals, 22 with, 8 decimals.
void NumericLengths(int32_t len, int32_t scale, CDriverField& field) {
    int32_t cap = scale == 0 ? 14 : 22;
    field.dfPrecision = len > cap ? cap : len;
    field.dfScale = scale > 8 ? 8 : scale;
    field.fieldLength = field.dfPrecision;
}

}  // namespace

// A character can take up to four bytes in UTF-8.
int32_t driver_file_detail::FieldBufferLengthForType(int32_t typeOid, int32_t precision, int32_t dataType) {
    int32_t length;
    switch (static_cast<uint32_t>(typeOid)) {
    case kPgDate:
    case kPgTimestamp:
    case kPgTimestampTz: length = 40; break;
    case kPgNumeric:
    case kPgFloat4:
    case kPgFloat8: length = precision + 2; break;
    case kPgMoney: length = 30; break;
    default: length = precision + 1; break;
    }
    if (dataType == kDfAscii || dataType == kDfText) length *= 4;
    return length;
}

namespace {

// The column's default: a literal when the database interface can read it
// as one, else the expression as it stands.
bool TakeDefault(CDBMS* dbms, CTableDefinition* table, int32_t column, CDriverField& field) {
    const char* text = dbms->GetColumnDefault(table, column);
    if (!text) return true;
    size_t length = std::strlen(text);
    char* buffer = static_cast<char*>(AllocateCleared(length + 1));
    if (!buffer) return false;
    if (dbms->ParseDefaultLiteral(buffer, text)) {
        field.defaultIsExpression = 0;
    } else {
        std::memcpy(buffer, text, length + 1);
        field.defaultIsExpression = 1;
    }
    field.defaultValue = buffer;
    return true;
}

void NoInverseKeys(CDriverField& field) {
    field.inverseKeyField = field.inverseKeyC = field.inverseKeyD = field.inverseKeyB = -1;
}

bool BuildRecnumField(CDBMS* dbms, CTableDefinition* table, const CColumnDefinition& column, CDriverField& field) {
    field.fieldNum = 0;
    field.fieldName = CopyText(column.name);
    if (!field.fieldName) return false;
    field.nullable = column.nullable;
    if (!TakeDefault(dbms, table, 0, field)) return false;
    field.valueState = kValueSet;
    field.nativeDataType = static_cast<int32_t>(column.typeOid);
    field.nativeLength = static_cast<int32_t>(column.length);
    field.dataType = dbms->GetFieldType(table, 0);
    int32_t length = static_cast<int32_t>(column.length);
    field.fieldLength = field.dfPrecision = length > kMaxRecnumDigits ? kMaxRecnumDigits : length;
    field.dfScale = static_cast<int32_t>(column.scale);
    // The buffer holds every value of the column: a record number is never cut.
    field.bufferLength = std::max(field.fieldLength, length) + 2;
    field.value = static_cast<char*>(AllocateCleared(static_cast<size_t>(field.bufferLength) + 1));
    NoInverseKeys(field);
    return field.value != nullptr;
}

bool BuildColumnField(CDBMS* dbms, CTableDefinition* table, int32_t col, int32_t k, bool recnumTable,
                      CDriverField& field, int32_t* computed) {
    const CColumnDefinition& column = *dbms->GetColumn(table, col);
    field.nativeField = col;
    NoInverseKeys(field);
    field.fieldNum = k;
    field.fieldName = CopyText(column.name);
    if (!field.fieldName) return false;
    field.nullable = column.nullable;
    if (!TakeDefault(dbms, table, col, field)) return false;
    field.isComputed = column.isComputed;
    if (column.isComputed) ++*computed;
    field.isIdentity = recnumTable ? 0 : column.hasSequenceDefault;
    field.isAutonumber = column.autonumber;
    field.nativeDataType = static_cast<int32_t>(column.typeOid);
    field.dataType = dbms->GetFieldType(table, col);
    field.dfScale = 0;

    int32_t len = dbms->GetColumnLength(table, col);
    int32_t scale = dbms->GetColumnScale(table, col);
    switch (field.dataType) {
    case kDfAscii:
    case kDfOverlap:
        field.fieldLength = field.dfPrecision = len;
        if (MapPgTypeToDataFlex(dbms->GetTypeOid(kDfAscii)) == kDfText) {
            field.dataType = kDfText;
            if (len < 0) field.fieldLength = field.dfPrecision = kUnlimitedLength;
        }
        break;
    case kDfNumeric: NumericLengths(len, scale, field); break;
    case kDfDate: field.fieldLength = field.dfPrecision = 6; break;
    case kDfText:
    case kDfBinary: field.fieldLength = field.dfPrecision = len < 0 ? kUnlimitedLength : len; break;
    case kDfDateTime:
        field.fieldLength = field.dfPrecision = 23;
        field.dfScale = scale;
        break;
    default:
        field.fieldLength = field.dfPrecision = len;
        field.dfScale = scale;
        break;
    }
    // A number's buffer holds every value of its column, also where the
    // DataFlex field shows fewer digits: a number is never cut.
    const int32_t precision = field.dataType == kDfNumeric ? std::max(field.dfPrecision, len) : field.dfPrecision;
    field.bufferLength = FieldBufferLengthForType(field.nativeDataType, precision, field.dataType);
    field.value = static_cast<char*>(AllocateCleared(static_cast<size_t>(field.bufferLength) + 1));
    return field.value != nullptr;
}

}  // namespace

int32_t BuildFieldArrayFromColumns(CDriverFile* file) {
    CDBMS* dbms = file ? file->dbms : nullptr;
    CTableDefinition* table = file ? file->tableDefinition : nullptr;
    int32_t n = dbms && table ? dbms->GetTableColumnCount(table) : 0;
    if (n <= 0) {
        SetErrorCode(kHostErrorNoOpenFile);
        return -1;
    }
    // The new array is installed at once, all entries zeroed, so that a
    // failure part-way leaves a record FreeDriverFile can release.
    auto* fields = static_cast<CDriverField*>(AllocateCleared((static_cast<size_t>(n) + 1) * sizeof(CDriverField)));
    if (!fields) {
        SetErrorCode(kHostErrorOutOfMemory);
        return -1;
    }
    file->fields = fields;
    const CColumnDefinition& first = *dbms->GetColumn(table, 0);
    bool recnum = strcasecmp(first.name, "RECNUM") == 0;
    file->numFields = recnum ? n - 1 : n;

    int32_t firstColumn = 0;
    if (recnum) {
        if (!BuildRecnumField(dbms, table, first, fields[0])) {
            SetErrorCode(kHostErrorOutOfMemory);
            return -1;
        }
        firstColumn = 1;
    } else {
        // The placeholder has no column.
        fields[0].fieldNum = 0;
        fields[0].nativeField = -1;
        NoInverseKeys(fields[0]);
    }
    // A serial column of a RECNUM table is no identity: the record number
    // is the one the server generates.
    bool recnumTable = recnum || file->hasRecnum;
    int32_t computed = 0;
    for (int32_t col = firstColumn; col < n; ++col) {
        int32_t k = recnum ? col : col + 1;
        if (!BuildColumnField(dbms, table, col, k, recnumTable, fields[k], &computed)) {
            SetErrorCode(kHostErrorOutOfMemory);
            return -1;
        }
    }

    // A computed "U_NAME" column is the upper-case companion of NAME.
    if (computed > 0) {
        for (int32_t k = 1; k <= file->numFields;) {
            CDriverField& field = file->fields[k];
            if (field.isComputed && field.fieldName && std::strncmp(field.fieldName, "U_", 2) == 0) {
                int32_t owner = FindFieldByName(file->fields, field.fieldName + 2, file->numFields);
                if (owner >= 0 && owner != k) {
                    // The name moves with the field: keep a copy for the call.
                    char name[256];
                    std::strncpy(name, field.fieldName, sizeof name - 1);
                    name[sizeof name - 1] = '\0';
                    if (AddInverseKeyColumn(file, &file->fields[owner], owner, name, kInverseKeyUpper) != 0)
                        return -1;
                    continue;  // the fields above moved down into position k
                }
            }
            ++k;
        }
    }
    return 0;
}
