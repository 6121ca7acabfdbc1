// The failure rule of the login's whole-table and bulk operations: a
// database error, or any other fault, goes to the error record, the current
// result set is closed, and the answer is false.
#pragma once
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

template <typename Work>
bool RunRecordingFailure(CPgSqlApi& api, Work&& work) {
    try {
        return work();
    } catch (const CDBMSException& error) {
        api.setError(error);
    } catch (...) {
        api.RecordUnexpectedError();
    }
    api.CloseResultSet(false);
    return false;
}
