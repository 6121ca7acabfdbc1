// Operations of the database interface that are not built yet. Each records
// "Not implemented" in the login's error record and answers its neutral
// value; each moves out of this file when it is built.
#include "model/table_definition.h"
#include "pg/connection_manager.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

namespace {

constexpr const char* kNotImplemented = "Not implemented";

template <typename T>
T Pending(CErrorRecord& record, T neutral) {
    record.setError(kNotImplemented, 3, 0);
    return neutral;
}

}  // namespace

// ---- catalogue, table-definition files, foreign keys, attribute sets ----

bool CPgSqlApi::LoadSqlRelations(CTableDefinition*) { return Pending(*this, false); }
