#include "dbdk/find_key_values.h"

#include <string>

#include "model/column_definition.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"

namespace {

// The column of the field, when it is one the driver keeps as text and the
// server compares in its own type (an enum, inet, ...); else none.
const CColumnDefinition* TypedTextColumn(const CDriverFile* file, const CDriverField& field) {
    if (field.nativeField < 0 || !file->tableDefinition) return nullptr;
    try {
        const CColumnDefinition* column = file->tableDefinition->GetColumn(field.nativeField);
        return column && column->typeOid == kPgServerText && column->serverTypeOid != 0 ? column : nullptr;
    } catch (const CDBMSException&) {
        return nullptr;  // a field without its column here has no type to ask about
    }
}

}  // namespace

bool RefuseKeyValueOfNoColumnType(CDriverFile* file, int32_t index, int32_t findType) {
    if (!file || !file->dbms || !file->indexes || index < 0 || index > file->numIndexes) return false;
    const CDriverIndex& keys = file->indexes[index];
    if (!keys.segments) return false;
    for (int32_t i = 0; i < keys.numSegments; ++i) {
        const int32_t k = keys.segments[i].segmentField;
        if (k < 0 || k > file->numFields) continue;
        const CDriverField& field = file->fields[k];
        // A value the program did not put is the found row's, which the
        // server gave: a walk asks nothing.
        if (!field.changed || !field.value || field.valueLength <= 0) continue;
        const CColumnDefinition* column = TypedTextColumn(file, field);
        if (!column) continue;
        const std::string value(field.value, static_cast<size_t>(field.valueLength));
        bool takes = true;
        // A server that cannot be asked answers the find itself.
        if (!file->dbms->TypeTakesText(column->serverTypeOid, value.c_str(), &takes) || takes) continue;
        const std::string text = std::string(file->tableName) + "." + (field.fieldName ? field.fieldName : "") +
                                 ": '" + value + "' is no value of the column's type (" + column->typeName + ")";
        HostReportError(findType == kFindEQ ? kHostErrorRecordNotFound : kHostErrorInvalidValue, text.c_str());
        return true;
    }
    return false;
}
