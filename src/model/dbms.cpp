#include "model/dbms.h"

#include "model/attribute_sets.h"

#include "runtime/df_errors.h"
#include "runtime/host_calls.h"

CDBMS::~CDBMS() = default;

// Made on the first request and kept for the login's life. A failed
// construction (no memory) leaves no set, so the next request tries again.
CDriverAttributeSet* CDBMS::GetDriverAttributeSet() {
    if (!m_DriverAttributes) m_DriverAttributes = std::make_shared<CDriverAttributeSet>(this);
    return m_DriverAttributes.get();
}

CDatabaseAttributeSet* CDBMS::GetDatabaseAttributeSet() {
    if (!m_DatabaseAttributes) m_DatabaseAttributes = std::make_shared<CDatabaseAttributeSet>(this);
    return m_DatabaseAttributes.get();
}

CDBMS::OwnTransactionRun CDBMS::ExecuteSQLInOwnTransaction(const char* statement, int32_t kind) {
    // A begin that failed leaves the statement to run on its own.
    BeginTransaction();
    if (!ExecuteSQL(statement, kind, false, nullptr, nullptr, -1, -1)) return OwnTransactionRun::kStatementFailed;
    return CommitTransaction() ? OwnTransactionRun::kCommitted : OwnTransactionRun::kCommitFailed;
}

bool RestoreLoginConnection(CDBMS* dbms) {
    if (dbms->ReconnectAfterFailover()) return true;
    HostReportError(kHostErrorConnectionLost, "Connection has been lost");
    return false;
}
