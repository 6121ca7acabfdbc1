// Server cursors against the real server: prepared once and run by name,
// prepared again after the server session was lost, NULL against empty
// parameters, bytea parameters in binary form, rows loaded into a table
// definition, and the large-object descriptors of a connection.
#include <libpq-fe.h>
#include <libpq/libpq-fs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "pg/connection_calls.h"
#include "pg/cursor_pool.h"
#include "model/error_record.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Admin;
using kvx_test::Env;
using kvx_test::UniqueName;

CFieldValueBuffer Parameter(int32_t index, uint32_t typeOid, const std::string& value) {
    CFieldValueBuffer buffer;
    buffer.parameterIndex = index;
    buffer.columnPosition = index;
    buffer.parameterMode = kParamBoundValue;
    buffer.typeOid = typeOid;
    std::snprintf(buffer.placeholder, sizeof buffer.placeholder, "$%d", index + 1);
    buffer.SetBytes(value.data(), static_cast<uint32_t>(value.size()));
    return buffer;
}

CColumnDefinition* Column(const char* name, uint32_t typeOid, uint32_t length) {
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, name);
    column->typeOid = typeOid;
    column->length = length;
    return column;
}

class PgCursors : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        schema_ = UniqueName("kvx_m6_s_");
        admin_.Value("create schema " + schema_);
        admin_.Value("create table " + Table() + " (id int primary key, a text, b text, blob bytea)");
        state_ = api_.ConnectionManager().OpenDatabase(Env("PGDATABASE", "postgres").c_str(),
                                                       Env("PGHOST", "localhost").c_str(),
                                                       Env("PGUSER", "postgres").c_str(),
                                                       Env("PGPASSWORD", "").c_str(),
                                                       static_cast<uint32_t>(std::atoi(Env("PGPORT", "5432").c_str())));
        api_.SetCurrentState(state_);
        api_.Connection().Attach(state_);
    }
    void TearDown() override {
        api_.ClearCursors();
        api_.ConnectionManager().CloseAll();
        api_.SetCurrentState(nullptr);
        if (!schema_.empty()) admin_.Value("drop schema " + schema_ + " cascade");
    }
    std::string Table() const { return schema_ + ".t"; }

    // A statement of the login the way statement execution runs it: the
    // pooled cursor of its key, or a new one that joins the pool; bound
    // before every run, prepared only when the signature changed.
    CPgCursor* Run(int32_t statement, const std::string& sql, CFieldValueList* parameters,
                   CFieldValueList* keys = nullptr) {
        const int32_t count = static_cast<int32_t>((parameters ? parameters->Size() : 0) + (keys ? keys->Size() : 0));
        CCursorKey key;
        key.kind = kCursorStatement;
        key.tableNumber = static_cast<uint32_t>(statement);
        key.rowLimit = 1;
        key.database = api_.ConnectionManager().m_CurrentEntry;
        key.parameterCount = count;
        key.keyParameters = keys;
        CPgCursor* cursor = nullptr;
        if (api_.SelectCursor(statement, kCursorStatement, -1, count, 1, false, nullptr)) {
            cursor = api_.GetCurrentResultSet();
        } else {
            bool recycled = false;
            cursor = api_.NewCursor(&recycled, key.database);
            if (!recycled) api_.CursorPool().AddHeldCursor(cursor);
            api_.SetCurrentResultSet(cursor);
        }
        bool prepared = cursor->BindParameters(parameters);
        cursor->Execute(sql.c_str(), key, !prepared, nullptr);
        cursor->Rewind();
        return cursor;
    }
    std::string SelectA() const { return "select a from " + Table() + " where id = $1"; }
    // The table's columns up to count (id, a, b, blob) in a loaded table
    // definition with a one-row buffer.
    static void DefineTable(CTableDefinition& table, int count) {
        table.AddColumn(Column("id", kPgInt4, 10));
        table.AddColumn(Column("a", kPgText, 8));
        table.AddColumn(Column("b", kPgText, 8));
        if (count > 3) table.AddColumn(Column("blob", kPgBytea, 8));
        table.options.maxRows = 1;
        table.loaded = 1;
        table.PrepareRowBuffer(table.rowBuffer, 1);
    }
    // Runs "select <columns> ... where id = $1" as statement 2 with id as
    // its one parameter and loads the row into the table's row buffer.
    CPgCursor* LoadRow(CTableDefinition& table, const std::string& columns, CFieldValueList& id) {
        id.Clear();
        id.AppendFieldValue(Parameter(0, kPgInt4, "1"));
        CPgCursor* cursor = Run(2, "select " + columns + " from " + Table() + " where id = $1", &id);
        cursor->m_RowList = &table.rowBuffer;
        EXPECT_TRUE(cursor->FetchNext(&table, false));
        return cursor;
    }

    Admin admin_;
    std::string schema_;
    CPgSqlApi api_;
    CConnectionState* state_ = nullptr;
};

TEST_F(PgCursors, StatementIsPreparedOnceThenRunByName) {
    admin_.Value("insert into " + Table() + " (id, a) values (1, 'one'), (2, 'two')");
    CFieldValueList parameters;
    parameters.AppendFieldValue(Parameter(0, kPgInt4, "1"));

    uint64_t before = state_->roundTrips;
    CPgCursor* cursor = Run(1, SelectA(), &parameters);
    EXPECT_EQ(state_->roundTrips - before, 2u) << "prepare and execute";
    const std::string name = cursor->Key().statementName;
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(cursor->FetchNext(nullptr, true));
    EXPECT_STREQ(cursor->GetValueWithLength(0, nullptr), "one");

    // New values, and then a list of the same shape that the caller made for
    // this run only: both run the statement by name.
    parameters[0].SetBytes("2", 1);
    before = state_->roundTrips;
    EXPECT_EQ(Run(1, SelectA(), &parameters), cursor);
    EXPECT_EQ(state_->roundTrips - before, 1u);
    ASSERT_TRUE(cursor->FetchNext(nullptr, true));
    EXPECT_STREQ(cursor->GetValueWithLength(0, nullptr), "two");
    {
        CFieldValueList temporary;
        temporary.AppendFieldValue(Parameter(0, kPgInt4, "1"));
        before = state_->roundTrips;
        EXPECT_EQ(Run(1, SelectA(), &temporary), cursor);
        EXPECT_EQ(state_->roundTrips - before, 1u);
        ASSERT_TRUE(cursor->FetchNext(nullptr, true));
        EXPECT_STREQ(cursor->GetValueWithLength(0, nullptr), "one");
    }
    EXPECT_EQ(cursor->m_Parameters, nullptr) << "no pointer into the caller's list is kept";
    EXPECT_EQ(cursor->Key().statementName, name);
    EXPECT_STREQ(PQgetvalue(api_.Connection().Execute("select count(*) from pg_prepared_statements"), 0, 0), "1");

    // Without parameters the text runs directly, nothing is prepared.
    before = state_->roundTrips;
    CPgCursor* plain = Run(2, "select count(*) from " + Table(), nullptr);
    EXPECT_EQ(state_->roundTrips - before, 1u);
    EXPECT_FALSE(plain->Key().HasStatementName());
    ASSERT_TRUE(plain->FetchNext(nullptr, true));
    EXPECT_STREQ(plain->GetValueWithLength(0, nullptr), "2");

    // Deleting the cursor drops its statement on the server.
    api_.ClearCursors();
    EXPECT_STREQ(PQgetvalue(api_.Connection().Execute("select count(*) from pg_prepared_statements"), 0, 0), "0");
}

TEST_F(PgCursors, StatementIsPreparedAgainAfterTheSessionWasLost) {
    admin_.Value("insert into " + Table() + " (id, a) values (1, 'one')");
    CFieldValueList parameters;
    parameters.AppendFieldValue(Parameter(0, kPgInt4, "1"));
    CPgCursor* cursor = Run(1, SelectA(), &parameters);
    const std::string name = cursor->Key().statementName;

    int pid = PQbackendPID(state_->connection);
    ASSERT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
    EXPECT_EQ(kvx_test::Caught([&] { Run(1, SelectA(), &parameters); }).code, kHostErrorConnectionLost);

    PgReset(*state_);
    ASSERT_EQ(PQstatus(state_->connection), CONNECTION_OK);
    // The new session does not know the statement: the run fails with the
    // server's word for it and the cursor forgets the name.
    CErrorRecord record;
    record.setError(kvx_test::Caught([&] { Run(1, SelectA(), &parameters); }));
    EXPECT_EQ(record.m_HostError, kHostErrorMissingObject) << record.m_ErrorText;
    EXPECT_FALSE(cursor->Key().HasStatementName());

    uint64_t before = state_->roundTrips;
    EXPECT_EQ(Run(1, SelectA(), &parameters), cursor);
    EXPECT_EQ(state_->roundTrips - before, 2u) << "prepared again";
    EXPECT_NE(cursor->Key().statementName, name);
    ASSERT_TRUE(cursor->FetchNext(nullptr, true));
    EXPECT_STREQ(cursor->GetValueWithLength(0, nullptr), "one");
}

TEST_F(PgCursors, ReconnectionDropsThePoolAndTheStatementIsPreparedAnew) {
    admin_.Value("insert into " + Table() + " (id, a) values (1, 'one')");
    CFieldValueList parameters;
    parameters.AppendFieldValue(Parameter(0, kPgInt4, "1"));
    Run(1, SelectA(), &parameters);
    ASSERT_EQ(api_.CursorPool().Size(), 1);

    int pid = PQbackendPID(state_->connection);
    ASSERT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)"), "t");
    EXPECT_EQ(kvx_test::Caught([&] { Run(1, SelectA(), &parameters); }).code, kHostErrorConnectionLost);
    ASSERT_TRUE(api_.ReconnectAfterFailover()) << api_.m_ErrorText;
    EXPECT_EQ(api_.CursorPool().Size(), 0);
    EXPECT_EQ(api_.GetCurrentResultSet(), nullptr);

    uint64_t before = state_->roundTrips;
    CPgCursor* cursor = Run(1, SelectA(), &parameters);
    EXPECT_EQ(state_->roundTrips - before, 2u) << "prepared on the new session";
    ASSERT_TRUE(cursor->FetchNext(nullptr, true));
    EXPECT_STREQ(cursor->GetValueWithLength(0, nullptr), "one");
}

TEST_F(PgCursors, EmptyMainValueIsNullAndEmptyKeyValueIsEmptyText) {
    CFieldValueList values;
    values.AppendFieldValue(Parameter(0, kPgInt4, "1"));
    values.AppendFieldValue(Parameter(1, kPgText, ""));
    CFieldValueList keys;
    keys.AppendFieldValue(Parameter(0, kPgText, ""));
    Run(1, "insert into " + Table() + " (id, a, b) values ($1, $2, $3)", &values, &keys);
    EXPECT_EQ(admin_.Value("select (a is null)::text || ',' || (b = '')::text from " + Table()), "true,true");

    // The row lands in the table definition's row buffer; the cursor still
    // tells NULL from ''.
    CTableDefinition table;
    DefineTable(table, 3);
    table.rowBuffer[1].SetBytes("stale", 5);
    CFieldValueList id;
    CPgCursor* cursor = LoadRow(table, "id, a, b", id);
    EXPECT_STREQ(table.rowBuffer[0].data, "1");
    EXPECT_EQ(table.rowBuffer[1].length, 0u);
    EXPECT_STREQ(table.rowBuffer[1].data, "");
    EXPECT_EQ(table.rowBuffer[2].length, 0u);
    EXPECT_TRUE(cursor->IsNull(1));
    EXPECT_FALSE(cursor->IsNull(2));
}

// The fetch flags of the row buffer changed between two runs of one cursor
// (a new text of as many columns, a out and blob in): the row load maps the
// entries anew, so that b reads the second column of the new result.
TEST_F(PgCursors, RowLoadFollowsFetchFlagsChangedBetweenRuns) {
    admin_.Value("insert into " + Table() + " (id, a, b, blob) values (1, 'a1', 'b1', 'B1'), (2, 'a2', 'b2', 'B2')");
    CTableDefinition table;
    DefineTable(table, 4);
    table.SetColumnSelected(3, 0);
    CFieldValueList id;
    CPgCursor* cursor = LoadRow(table, "id, a, b", id);
    EXPECT_STREQ(table.rowBuffer[1].data, "a1");
    EXPECT_STREQ(table.rowBuffer[2].data, "b1");

    table.SetColumnSelected(1, 0);
    table.SetColumnSelected(3, 1);
    id[0].SetBytes("2", 1);
    CCursorKey key = cursor->Key();
    key.keyParameters = nullptr;
    cursor->BindParameters(&id);
    cursor->Execute(("select id, b, blob from " + Table() + " where id = $1").c_str(), key, true, nullptr);
    cursor->Rewind();
    ASSERT_TRUE(cursor->FetchNext(&table, false));
    EXPECT_STREQ(table.rowBuffer[0].data, "2");
    EXPECT_STREQ(table.rowBuffer[2].data, "b2");
    EXPECT_STREQ(table.rowBuffer[3].data, "\\x4232");
    EXPECT_STREQ(table.rowBuffer[1].data, "a1") << "a keeps the value it had";
}

TEST_F(PgCursors, ByteaValueRoundTripsByteForByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    bytes += "\\'\\x00";
    std::string hex;
    for (unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    CFieldValueList values;
    values.AppendFieldValue(Parameter(0, kPgInt4, "7"));
    values.AppendFieldValue(Parameter(1, kPgBytea, bytes));
    Run(1, "insert into " + Table() + " (id, blob) values ($1, $2)", &values);
    EXPECT_EQ(admin_.Value("select encode(blob, 'hex') from " + Table() + " where id = 7"), hex);

    // Compared on the server as a binary parameter, and read back.
    CFieldValueList probe;
    probe.AppendFieldValue(Parameter(0, kPgBytea, bytes));
    CPgCursor* cursor = Run(2, "select count(*) from " + Table() + " where blob = $1", &probe);
    ASSERT_TRUE(cursor->FetchNext(nullptr, true));
    EXPECT_STREQ(cursor->GetValueWithLength(0, nullptr), "1");

    CFieldValueList id;
    id.AppendFieldValue(Parameter(0, kPgInt4, "7"));
    cursor = Run(3, "select blob from " + Table() + " where id = $1", &id);
    CTableDefinition statementOnly;
    ASSERT_TRUE(cursor->FetchNext(&statementOnly, false));
    ASSERT_EQ(cursor->m_OwnRows.Size(), 1u);
    size_t length = 0;
    unsigned char* read =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(cursor->m_OwnRows[0].data), &length);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), length), bytes);
    PQfreemem(read);
}

TEST_F(PgCursors, LargeObjectDescriptorsEndWithTheirTransaction) {
    CPgConnection& wrapper = api_.Connection();
    PGconn* connection = state_->connection;
    auto open = [&]() {
        Oid oid = lo_creat(connection, INV_READ | INV_WRITE);
        int descriptor = lo_open(connection, oid, INV_READ | INV_WRITE);
        EXPECT_GE(descriptor, 0) << PQerrorMessage(connection);
        state_->openLobs[oid] = COpenLob{descriptor, 0};
        return oid;
    };

    // A failed statement aborts the transaction; its restart forgets the
    // descriptors instead of sending lo_close into the aborted transaction.
    wrapper.StartTransaction(state_);
    open();
    uint64_t before = state_->roundTrips;
    kvx_test::Caught([&] { wrapper.Execute(("select * from " + schema_ + ".kvx_no_such_table").c_str()); });
    EXPECT_EQ(state_->roundTrips - before, 3u) << "the statement, rollback and start only";
    EXPECT_TRUE(state_->openLobs.empty());
    EXPECT_EQ(PQtransactionStatus(connection), PQTRANS_INTRANS);

    // A healthy transaction closes them before it commits.
    Oid kept = open();
    before = state_->roundTrips;
    wrapper.CommitTransaction(state_);
    EXPECT_EQ(state_->roundTrips - before, 2u) << "lo_close and commit";
    EXPECT_TRUE(state_->openLobs.empty());

    // Outside a transaction the server has dropped them already: a cursor
    // reset only forgets them.
    state_->openLobs[kept] = COpenLob{0, 0};
    bool recycled = false;
    CPgCursor* cursor = api_.NewCursor(&recycled, api_.ConnectionManager().m_CurrentEntry);
    before = state_->roundTrips;
    cursor->Reset(false);
    EXPECT_EQ(state_->roundTrips - before, 0u);
    EXPECT_TRUE(state_->openLobs.empty());
    EXPECT_EQ(lo_unlink(connection, kept), 1);
}

}  // namespace
