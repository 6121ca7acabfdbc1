// The dependency libraries as the driver loads them: libpq reached through
// the loaded set connects to the test server and runs a statement.
#include <libpq-fe.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/dependencies.h"
#include "support/pg_env.h"

namespace {

// Loads the driver's dependency libraries, then reaches libpq only through the loaded set: each
// function is looked up by name with DependencyFunction and cast by Function to the libpq
// declaration's own pointer type, so calls keep their real signatures. The test connects to the
// test server, runs "select 1" and checks the answer, then checks that an unknown name looks up as
// null.
template <typename F>
F Function(const char* name) {
    return reinterpret_cast<F>(DependencyFunction(Dependency::Pq, name));
}

TEST(StartupLibpq, SelectOneThroughTheLoadedLibrary) {
    REQUIRE_PG_SERVER();
    std::string failed;
    // Loading comes before any lookup; on failure the text written to failed is shown.
    ASSERT_TRUE(LoadDependencies(&failed)) << failed;
    ASSERT_TRUE(DependencyLoaded(Dependency::IcuCommon));
    ASSERT_TRUE(DependencyLoaded(Dependency::PgTypes));

    auto connect = Function<decltype(&PQconnectdb)>("PQconnectdb");
    auto status = Function<decltype(&PQstatus)>("PQstatus");
    auto message = Function<decltype(&PQerrorMessage)>("PQerrorMessage");
    auto exec = Function<decltype(&PQexec)>("PQexec");
    auto resultStatus = Function<decltype(&PQresultStatus)>("PQresultStatus");
    auto value = Function<decltype(&PQgetvalue)>("PQgetvalue");
    auto clear = Function<decltype(&PQclear)>("PQclear");
    auto finish = Function<decltype(&PQfinish)>("PQfinish");
    // Every pointer is checked before the first call, so a missing symbol stops the test rather
    // than being called through null.
    ASSERT_TRUE(connect && status && message && exec && resultStatus && value && clear && finish);

    PGconn* connection = connect("");  // the PG* variables name the server
    ASSERT_EQ(status(connection), CONNECTION_OK) << message(connection);
    PGresult* result = exec(connection, "select 1");
    ASSERT_EQ(resultStatus(result), PGRES_TUPLES_OK) << message(connection);
    EXPECT_STREQ(value(result, 0, 0), "1");
    clear(result);
    finish(connection);
    EXPECT_EQ(DependencyFunction(Dependency::Pq, "no_such_function"), nullptr);
}

}  // namespace
