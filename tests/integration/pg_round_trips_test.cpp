// What finds cost in exchanges with the server: an EQ find of a prepared
// statement is one round trip; a sequential read of N rows in blocks of r
// rows costs about N / r round trips, plus one for each relaxed condition
// that a block ending at a change of the leading segment runs.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/table_definition.h"
#include "pg/connection_state.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::UniqueName;

void Exec(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << "\n" << PQerrorMessage(conn);
    PQclear(result);
}

constexpr int kGroups = 10;
constexpr int kRowsPerGroup = 100;
constexpr int kRows = kGroups * kRowsPerGroup;

class RoundTrips : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        admin_ = PQconnectdb("");
        ASSERT_EQ(PQstatus(admin_), CONNECTION_OK);
        PQsetNoticeProcessor(admin_, [](void*, const char*) {}, nullptr);
        schema_ = UniqueName("kvx_m7_rt_");
        Exec(admin_, "create schema " + schema_);
        Exec(admin_, "create table " + schema_ + ".t (id int primary key, g int not null, v text)");
        Exec(admin_, "create unique index t_g on " + schema_ + ".t (g, id)");
        Exec(admin_, "insert into " + schema_ + ".t select i, (i - 1) / " + std::to_string(kRowsPerGroup) +
                         ", 'v' || i from generate_series(1, " + std::to_string(kRows) + ") i");
        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
        int32_t number = api_.OpenTable(schema_.c_str(), "t");
        ASSERT_GT(number, 0) << api_.m_ErrorText;
        table_ = api_.FindOpenTable(number);
        AddIndex("t_pkey", {"id"});
        AddIndex("t_g", {"g", "id"});
    }
    void TearDown() override {
        api_.Logout(true);
        if (admin_) {
            if (!schema_.empty()) Exec(admin_, "drop schema if exists " + schema_ + " cascade");
            PQfinish(admin_);
        }
    }

    void AddIndex(const char* serverIndex, const std::vector<std::string>& columns) {
        auto* index = new CDFIndex;
        index->indexNum = table_->DataFlexIndexCount();
        for (int32_t p = 0; p < table_->ServerIndexCount(); ++p)
            if (std::string(table_->serverIndexes[static_cast<size_t>(p)]->name) == serverIndex) index->nativeIndex = p;
        for (size_t i = 0; i < columns.size(); ++i) {
            auto segment = std::make_unique<CIndexSegment>();
            segment->segmentField = table_->FindColumnByName(columns[i].c_str());
            segment->segmentPosition = static_cast<int32_t>(i);
            segment->typeOid = table_->columns[static_cast<size_t>(segment->segmentField)]->typeOid;
            segment->dataType = MapPgTypeToDataFlex(segment->typeOid);
            index->serverSegments.push_back(std::move(segment));
        }
        api_.AddDataFlexIndex(table_, index);
    }

    void SetRowCount(uint32_t rows) {
        CTableOptions options = table_->options;
        options.maxRows = rows;
        options.primaryIndex = 0;
        api_.SetTableOptions(table_, &options);
        rows_ = static_cast<int32_t>(rows);
    }

    bool Find(int32_t index, int32_t findType, const std::vector<int>& key) {
        CDFIndex* dfIndex = table_->GetDataFlexIndex(index);
        for (size_t i = 0; i < key.size(); ++i) {
            std::string text = std::to_string(key[i]);
            api_.SetKeyValue(table_, dfIndex, static_cast<int32_t>(i), text.data(), static_cast<uint32_t>(text.size()));
        }
        return api_.BuildFindSelect(table_, index, findType, rows_, nullptr);
    }
    int Column(const char* name) {
        const CFieldValueBuffer& value = table_->rowBuffer[static_cast<size_t>(table_->FindColumnByName(name))];
        return std::atoi(std::string(value.data, value.length).c_str());
    }
    uint64_t Trips() const { return api_.CurrentState()->roundTrips; }

    // Reads the whole table by an index from FIRST on; answers the round
    // trips it took, and checks the order.
    uint64_t ReadAll(int32_t index) {
        const uint64_t before = Trips();
        int expected = 1;
        bool found = Find(index, kFindFirst, {0, 0});
        while (found) {
            EXPECT_EQ(Column("id"), expected);
            ++expected;
            std::vector<int> key = index == 0 ? std::vector<int>{Column("id")} : std::vector<int>{Column("g"), Column("id")};
            found = Find(index, kFindNext, key);
        }
        EXPECT_EQ(expected, kRows + 1);
        return Trips() - before;
    }

    PGconn* admin_ = nullptr;
    std::string schema_;
    CPgSqlApi api_;
    CTableDefinition* table_ = nullptr;
    int32_t rows_ = 1;
};

TEST_F(RoundTrips, EqFindOfAPreparedStatementIsOneRoundTrip) {
    SetRowCount(10);
    ASSERT_TRUE(Find(0, kFindEQ, {500}));
    const uint64_t before = Trips();
    for (int id = 1; id <= 60; ++id) {
        ASSERT_TRUE(Find(0, kFindEQ, {id * 7 % kRows + 1}));
        EXPECT_EQ(Column("id"), id * 7 % kRows + 1);
    }
    EXPECT_EQ(Trips() - before, 60u);
    // A key no row has costs the same and finds nothing.
    const uint64_t missing = Trips();
    EXPECT_FALSE(Find(0, kFindEQ, {kRows + 5}));
    EXPECT_EQ(Trips() - missing, 1u);
    // Record number 0 on index 0 is no record: nothing is asked.
    const uint64_t zero = Trips();
    EXPECT_FALSE(Find(0, kFindEQ, {0}));
    EXPECT_EQ(Trips(), zero);
    EXPECT_TRUE(table_->currentResultSet.expired());
}

TEST_F(RoundTrips, SequentialReadCostsAboutOneRoundTripPerBlock) {
    for (uint32_t rows : {10u, 50u}) {
        SetRowCount(rows);
        SCOPED_TRACE("blocks of " + std::to_string(rows));
        // One segment: a block per r rows, and the statements' preparation.
        const uint64_t single = ReadAll(0);
        EXPECT_GE(single, static_cast<uint64_t>(kRows / rows));
        EXPECT_LE(single, static_cast<uint64_t>(kRows / rows) + 8);
        // Two segments (g, id): where a block ends with its group, the next
        // block's full-key condition finds nothing and the relaxed one runs.
        const uint64_t relaxed = ReadAll(1);
        EXPECT_GE(relaxed, static_cast<uint64_t>(kRows / rows));
        EXPECT_LE(relaxed, static_cast<uint64_t>(kRows / rows) + kGroups + 10);
        // Read again: every statement is prepared already.
        const uint64_t again = ReadAll(1);
        EXPECT_LE(again, relaxed);
    }
}

TEST_F(RoundTrips, ALostConnectionOutsideATransactionIsMadeAgain) {
    SetRowCount(5);
    ASSERT_TRUE(Find(0, kFindEQ, {3}));
    std::string kill = "select pg_terminate_backend(" + std::to_string(api_.BackendPid()) + ")";
    PQclear(PQexec(admin_, kill.c_str()));
    ASSERT_TRUE(Find(0, kFindEQ, {4})) << api_.m_ErrorText;
    EXPECT_EQ(Column("id"), 4);

    // Inside a transaction the lost work must be heard of: not found, 4245.
    ASSERT_TRUE(api_.BeginTransaction()) << api_.m_ErrorText;
    ASSERT_TRUE(Find(0, kFindEQ, {5}));
    kill = "select pg_terminate_backend(" + std::to_string(api_.BackendPid()) + ")";
    PQclear(PQexec(admin_, kill.c_str()));
    EXPECT_FALSE(Find(0, kFindEQ, {6}));
    EXPECT_EQ(api_.m_ErrorCode, 4245);
    api_.RollbackTransaction();
}

}  // namespace
