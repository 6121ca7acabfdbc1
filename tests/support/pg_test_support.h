// Shared fixtures of the integration tests: the server from the PG*
// variables, unique names, the private registry with the server's port, and
// a plain libpq connection for setting up and watching outside the driver.
#pragma once
#include <libpq-fe.h>

#include <string>

#include <gtest/gtest.h>

#include "pg/pg_sql_api.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace kvx_test {

// A plain libpq session (to the PG* database, or the one named), with the
// server's notices silenced.
class Admin {
public:
    explicit Admin(const std::string& database = "") {
        std::string text = database.empty() ? "" : "dbname='" + database + "'";
        conn_ = PQconnectdb(text.c_str());
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    }
    ~Admin() { PQfinish(conn_); }
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;
    bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    PGconn* Raw() const { return conn_; }
    // Runs a statement that must succeed.
    void Exec(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
            << sql << "\n" << PQerrorMessage(conn_);
        PQclear(result);
    }
    // Runs a statement that must succeed: the first column of its first row,
    // or empty.
    std::string Value(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        ExecStatusType status = PQresultStatus(result);
        EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << "\n" << PQerrorMessage(conn_);
        std::string value = status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        return value;
    }

private:
    PGconn* conn_;
};

// Logs the driver's database interface in to the test server.
inline bool LoginTestServer(CPgSqlApi& api) {
    Server server;
    return api.Login(server.host.c_str(), server.user.c_str(), server.password.c_str(), server.database.c_str(),
                     &server.port);
}

}  // namespace kvx_test
