// What a find reports of its outcome: the trace lines of the found row and
// of none, and the error of a failed find.
#include "model/find_outcome.h"

#include <algorithm>
#include <string>

#include "model/driver_file.h"
#include "model/find_statement.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

// The RowID text of the trace line is cut here.
constexpr int32_t kTraceRowIdLimit = 5100;

}  // namespace

const char* TraceTableName(CDriverFile* file) {
    const char* name =
        file->dbms && file->tableDefinition ? file->dbms->GetQualifiedTableName(file->tableDefinition) : nullptr;
    return name ? name : file->tableName;
}

bool ErrorRecorded(const CDBMS* dbms) { return dbms && (dbms->m_ErrorCode != 0 || dbms->m_ErrorText[0] != '\0'); }

void TraceNotFound(CDriverFile* file) {
    if (!IsTraceLevel(0)) return;
    TraceLine(0, "FetchNextRecord: ", (std::string(TraceTableName(file)) + " [NOT FOUND]").c_str());
}

void FetchNextRecord(CDriverFile* file) {
    if (!IsTraceLevel(0)) return;
    std::string line = std::string(TraceTableName(file)) + " [FOUND]";
    if (file->lockRows == 1) line += " AND LOCK CURRENT ROW";
    if (file->hasRecnum && file->primaryIndex == 0) {
        const CDriverField& recnum = file->fields[0];
        line += std::string(" ") + (recnum.fieldName ? recnum.fieldName : "") + "=" +
                std::string(recnum.value ? recnum.value : "", static_cast<size_t>(std::max(recnum.valueLength, 0)));
    } else {
        // The RowID the runtime holds for the record (FillHostRowId), not a
        // second reading of the key fields.
        const int32_t length = file->currentRowId ? std::clamp(file->currentRowIdLength, 0, kTraceRowIdLimit) : 0;
        line += " RowID='" + std::string(file->currentRowId ? file->currentRowId : "", static_cast<size_t>(length)) +
                "'";
    }
    TraceLine(0, "FetchNextRecord: ", line.c_str());
}

bool RaiseFindTypeNotFound(int32_t findType) {
    const int32_t error = NotFoundErrorForFindType(findType);
    if (error) HostReportError(error, nullptr);
    return error != 0;
}

void ReportFindNotFound(CDriverFile* file, int32_t findType) {
    TraceNotFound(file);
    CDBMS* dbms = file ? file->dbms : nullptr;
    if (ErrorRecorded(dbms)) {
        switch (dbms->m_HostError) {
        case kHostErrorDeadlock:
        case kHostErrorConnectionLost: HostReportError(dbms->m_HostError, dbms->m_ErrorText); return;
        case kHostErrorServer:
        case kHostErrorMissingObject: HostReportError(kHostErrorServer, dbms->m_ErrorText); return;
        default: break;
        }
    }
    if (!RaiseFindTypeNotFound(findType)) ReportAssert("false", "dbdkfind", 527);
}
