// Shared fixtures of the integration tests that use the driver's database
// interface directly: the server from the PG* variables, unique names, the
// private registry with the server's port, the admin connection, and the
// driver's own login to the test server.
#pragma once
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pg/pg_sql_api.h"
#include "runtime/errors.h"
#include "support/admin_connection.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace kvx_test {

// Logs the driver's database interface in to the test server.
inline bool LoginTestServer(CPgSqlApi& api) {
    Server server;
    return api.Login(server.host.c_str(), server.user.c_str(), server.password.c_str(), server.database.c_str(),
                     &server.port);
}

// The driver's exception work throws; a failure when it throws none.
inline CDBMSException Caught(const std::function<void()>& work) {
    try {
        work();
    } catch (const CDBMSException& error) {
        return error;
    }
    ADD_FAILURE() << "no exception";
    return CDBMSException();
}

}  // namespace kvx_test
