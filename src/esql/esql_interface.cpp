#include "esql/esql_interface.h"

#include <string>

#include "esql/esql_command.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"

std::shared_ptr<CESqlPgInterface> MakeESqlInterface() { return std::make_shared<CESqlPgInterface>(); }

std::shared_ptr<CESqlPgInterface> g_ESqlInterface = MakeESqlInterface();

std::unique_ptr<CESqlCommand> CESqlPgInterface::CreateCommand() {
    return std::make_unique<CESqlCommand>(shared_from_this());
}

void CESqlPgInterface::ClearError() {
    if (CDBMS* dbms = AttachedDatabase()) dbms->ClearErrorRecord();
}

void CESqlPgInterface::SetError(HRESULT /*hr*/, const OLECHAR* text) {
    CDBMS* dbms = AttachedDatabase();
    if (!dbms) return;
    const std::string utf8 = text ? kvx::automation::ToUtf8(text) : std::string("Unspecified error");
    // Every failure of the objects passes here: one that aborted the
    // server's transaction inside the driver's is lost work for its commit.
    dbms->NoteFailedStatement(utf8.c_str());
    dbms->setError(utf8.c_str(), 0, kHostErrorServer);
}

CDBMS& CESqlPgInterface::RequireLogin() const {
    CDBMS* api = AttachedDatabase();
    if (!api) throw _com_error(E_FAIL, u"Not logged in");
    return *api;
}

bool CESqlPgInterface::IsInTransaction() const { return RequireLogin().GetTransactionDepth() > 0; }
