// PgExecBetween against the real server: whatever answer comes back, the
// connection leaves pipeline mode, or it is dropped (libpq says it is lost,
// the server's backend ends) so that the login makes it again; it is never
// left busy in the pipeline, and the call never waits for ever.
#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pg/connection_calls.h"
#include "pg/connection_state.h"
#include "pg/pg_result.h"
#include "support/admin_connection.h"
#include "support/pg_env.h"
#include "support/test_env.h"

namespace {

TEST(PgPipeline, EveryAnswerLeavesPipelineModeOrTheConnection) {
    REQUIRE_PG_SERVER();
    kvx_test::Admin admin;
    ASSERT_TRUE(admin.Ok());
    const std::string table = kvx_test::UniqueName("kvx_v11_pipe_");
    admin.Exec("create table " + table + " (n int)");
    const struct Case {
        std::string statement;
        ExecStatusType answer;  // of the statement
        bool dropped;
    } cases[] = {
        {"insert into " + table + " values (1)", PGRES_COMMAND_OK, false},
        {"insert into " + table + " values ('x')", PGRES_FATAL_ERROR, false},
        // COPY answers with data to exchange, which this road never does.
        {"copy " + table + " from stdin", PGRES_COPY_IN, true},
        {"copy " + table + " to stdout", PGRES_COPY_OUT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        CConnectionState state;
        state.connection = PQconnectdb("");
        ASSERT_EQ(PQstatus(state.connection), CONNECTION_OK);
        const int pid = PQbackendPID(state.connection);
        PGresult* results[3];
        PgExecBetween(state, "start transaction", c.statement.c_str(), "commit transaction", results);
        PgResultHolder begun(results[0]), statement(results[1]), ended(results[2]);
        EXPECT_EQ(PQresultStatus(begun.get()), PGRES_COMMAND_OK);
        EXPECT_EQ(PQresultStatus(statement.get()), c.answer);
        if (c.dropped) {
            EXPECT_EQ(PQstatus(state.connection), CONNECTION_BAD);
            std::string left = "1";
            for (int i = 0; i < 10000 && left != "0"; ++i) {
                left = admin.Value("select count(*) from pg_stat_activity where pid = " + std::to_string(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(left, "0") << "the backend of the dropped connection stays";
        } else {
            EXPECT_EQ(PQstatus(state.connection), CONNECTION_OK);
            EXPECT_EQ(PQpipelineStatus(state.connection), PQ_PIPELINE_OFF);
        }
        PQfinish(state.connection);
    }
    EXPECT_EQ(admin.Value("select count(*) from " + table), "1");
    admin.Exec("drop table " + table);
}

}  // namespace
