/*
 * Gives stored table definitions the driver's logins: the current server name, the database to
 * use, and a server's connection, logged in on demand. One static instance is handed out.
 */
#include "dbdk/definition_logins.h"

#include "dbdk/server_login.h"
#include "model/td_retrieval.h"

namespace {

class ServerLogins final : public CDefinitionLogins {
public:
    const char* CurrentServerName() override { return ::CurrentServerName; }

    std::string DefaultDatabaseName() override {
        // A non-empty override wins over the login's database.
        if (DatabaseNameOverride[0]) return DatabaseNameOverride;
        return LoginDatabase;
    }

    CDBMS* FindLogin(const char* server, bool serverDefaulted, const char** userName) override {
        CServerLogin* login = FindServerLogin(server);
        if (!login) {
            // A failed login attempt yields null. When the server was defaulted, the first login
            // is taken instead.
            if (EnsureServerLoggedIn(server) != 0) return nullptr;
            login = serverDefaulted ? FirstServerLogin() : FindServerLogin(server);
            if (!login) return nullptr;
        }
        *userName = login->userName;
        return login->dbms;
    }
};

}  // namespace

CDefinitionLogins& ServerLoginsForDefinitions() {
    static ServerLogins logins;
    return logins;
}
