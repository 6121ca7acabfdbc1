#include "model/dbms.h"

#include <string>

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
    // Nothing was sent when the begin failed (its error is recorded): the
    // statement never runs outside the transaction it was meant for.
    if (!BeginTransaction()) return OwnTransactionRun::kStatementFailed;
    if (!ExecuteSQL(statement, kind, false, nullptr, nullptr, -1, -1)) return OwnTransactionRun::kStatementFailed;
    return CommitTransaction() ? OwnTransactionRun::kCommitted : OwnTransactionRun::kCommitFailed;
}

CDBMS::TableLock CDBMS::LockTableInShortTries(const std::string& lockStatement,
                                              const std::vector<std::string>& /*retypedColumns*/, int64_t* waitedMs) {
    *waitedMs = 0;
    return ExecuteStatementCursor(lockStatement.c_str(), -1, -1, nullptr, 19) ? TableLock::kLocked
                                                                             : TableLock::kFailed;
}

bool RestoreLoginConnection(CDBMS* dbms) {
    if (dbms->ReconnectAfterFailover()) return true;
    // Why, in the login's words: the server still out of reach, or the
    // transaction the connection took with it.
    const std::string why = dbms->m_ErrorText;
    HostReportError(kHostErrorConnectionLost,
                    why.empty() ? "Connection has been lost" : ("Connection has been lost: " + why).c_str());
    return false;
}
