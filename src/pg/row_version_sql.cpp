/*
 * Builds the condition that keys a record change on the row's version, together with that
 * condition's parameters, which must be numbered to match its placeholders.
 */
#include "pg/row_version_sql.h"

#include <string>

#include "model/field_value_buffer.h"
#include "model/row_version.h"
#include "model/type_mapping.h"
#include "runtime/sql_text.h"

// Placeholders count up from first, so a statement with two key parameters passes 3: ctid = $3 and
// xmin = $4 and pg_relation_filenode(tableoid) = $5.
void AppendRowVersionCondition(CBuffer& buffer, int32_t first) {
    const std::string text = "ctid = $" + std::to_string(first) + " and xmin = $" + std::to_string(first + 1) +
                             " and pg_relation_filenode(tableoid) = $" + std::to_string(first + 2);
    buffer.AppendText(text.c_str());
}

void AppendRowVersionParameters(CFieldValueList& keys, const RowVersion& version) {
    // The parts are appended in the condition's order (place, writer, file), each as non-null text
    // for the server to convert to the column's type.
    for (const std::string* part : {&version.Place(), &version.Writer(), &version.File()}) {
        CFieldValueBuffer entry;
        entry.typeOid = kPgServerText;
        entry.parameterIndex = -1;
        entry.selected = 1;
        entry.SetBytes(part->data(), static_cast<uint32_t>(part->size()));
        entry.isNull = 0;
        keys.AppendFieldValue(std::move(entry));
    }
}
