// Finds through the entry points over keys that hold nothing: a cleared
// number is 0; NULL, '' and blanks in a text column read as one empty value
// for a key the program gives, while a key taken from a found row stays
// exact; a unique index over a nullable column holds several NULLs, and
// walks over it reach every row (with a primary key beside it, also reads
// that go on from a row found another way or saved); static tables walk
// timestamp keys and place NULL as the server does, and answer every find
// as server mode does.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/record_find.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "model/record_buffer.h"
#include "model/static_table.h"
#include "pg/pg_sql_api.h"
#include "support/entry_point_reads.h"
#include "support/host_driver_fixture.h"
#include "support/pg_test_support.h"

namespace {

class EmptyKeyFind : public kvx_test::HostDriverSchemaTest {
protected:
    EmptyKeyFind() : HostDriverSchemaTest("kvx_v9_", "kvx_v9_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }

    // Makes the table and its ".int" (fields in column order, the indexes
    // as lists of field numbers) and opens it.
    void Make(const std::string& table, const std::string& columns, const std::vector<std::string>& rows,
              int32_t fields, const std::vector<std::vector<int32_t>>& indexes,
              const std::vector<std::string>& extra = {}) {
        db_->Exec("create table " + schema_ + "." + table + " (" + columns + ")");
        for (const std::string& sql : extra) db_->Exec(sql);
        for (const std::string& row : rows) db_->Exec("insert into " + schema_ + "." + table + " values " + row);
        kvx_test::WriteIntFile(ints_ / (table + ".int"), host_, dbName_, schema_, table, fields, indexes);
        file_ = Open(table, &handle_);
        ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    }

    void Clear() {
        runtime_.ClearError();
        DBDK_FileClear(handle_);
    }
    void Put(int32_t field, const std::string& text) {
        if (PutFieldValue(file_, field, text.data(), static_cast<int32_t>(text.size())) != 1) return;
        if (file_->recordState == kRecordFound) file_->recordState = kRecordChanged;
        file_->bufferChanged = 1;
    }
    // Through the entry point, as the runtime reads a field.
    std::string Get(int32_t k) { return kvx_test::ReadField(handle_, k); }
    // The value of field k of the found record, or "error N".
    std::string Find(int32_t index, int32_t findType, int32_t k) {
        return kvx_test::FindAndRead(runtime_, handle_, index, findType, k);
    }
    // FIRST then GT to the end (LAST then LT going down): field k of each row.
    std::vector<std::string> Walk(int32_t index, bool up, int32_t k, std::string* end) {
        Clear();
        std::vector<std::string> seen;
        std::string found = Find(index, up ? kFindFirst : kFindLast, k);
        while (found.rfind("error", 0) != 0 && seen.size() < 100) {
            seen.push_back(found);
            found = Find(index, up ? kFindGT : kFindLT, k);
        }
        *end = found;
        return seen;
    }

    // As Walk, with field `counter` raised by one and the record saved at
    // every row: field k of each row, at most `limit` of them.
    std::vector<std::string> WalkSaving(int32_t index, bool up, int32_t k, int32_t counter, size_t limit,
                                        std::string* end) {
        Clear();
        std::vector<std::string> seen;
        std::string found = Find(index, up ? kFindFirst : kFindLast, k);
        while (found.rfind("error", 0) != 0 && seen.size() < limit) {
            seen.push_back(found);
            // Read as a program reads it: a column the find did not bring
            // is read from the row.
            char count[32] = {};
            DBDK_FieldGetString(handle_, counter, count, 0, sizeof count - 1);
            Put(counter, std::to_string(std::atoi(count) + 1));
            runtime_.ClearError();
            DBDK_RecordSave(handle_);
            if (runtime_.LastError() != 0) {
                *end = "save: " + runtime_.LastErrorText();
                return seen;
            }
            found = Find(index, up ? kFindGT : kFindLT, k);
        }
        *end = found;
        return seen;
    }

    // The GT statements of the indexes end with a row limit (`limit`, the
    // text of a limit that reads one row more than a block's 1,000, to see
    // where the block's last group of equal keys begins).
    void ExpectGtStatementsLimited(std::initializer_list<int32_t> indexes, const std::string& limit = " limit ") {
        for (int32_t index : indexes) {
            CDFIndex* keys = file_->dbms->GetDataFlexIndex(file_->tableDefinition, index);
            ASSERT_NE(keys, nullptr);
            const CFindStatement* statement = keys->GetFindStatement(kFindGT);
            ASSERT_NE(statement->m_lpszOrder, nullptr);
            EXPECT_NE(std::string(statement->m_lpszOrder).find(limit), std::string::npos)
                << index << ": " << statement->m_lpszOrder;
        }
    }

    // Table `table` of ids 1 to `count`, each with the mail 'm<id>', NULL in
    // every `nullEvery`th row, and v 0; indexes 1 by id and 2 by mail.
    void MakeMails(const std::string& table, int count, int nullEvery) {
        std::string rows;
        for (int id = 1; id <= count; ++id)
            rows += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " +
                    (id % nullEvery == 0 ? std::string("null") : "'m" + std::to_string(id) + "'") + ", 0)";
        Make(table, "id int primary key, mail varchar(20) null unique, v int", {rows}, 3, {{1}, {2}});
    }
    // The round trips of the driver's login so far, but for the stamp
    // question a find asks once a second, whenever the test has run that
    // long.
    uint64_t Trips() {
        const CConnectionManager& manager = static_cast<CPgSqlApi*>(file_->dbms)->ConnectionManager();
        return manager.RoundTrips() - manager.StampTrips();
    }

    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
    // Where Make makes its tables.
    kvx_test::Admin* db_ = &admin_;
    std::string dbName_ = database_;
};

// A cleared numeric key field is 0: it is no NULL, which lies below the
// negative numbers.
TEST_F(EmptyKeyFind, ClearedNumberInAKeyIsZero) {
    Make("ta", "id int8 not null unique, city varchar(20), amount numeric(10,2)",
         {"(1, 'amsterdam', -5.00), (2, 'amsterdam', -0.50), (3, 'amsterdam', 0.00), (4, 'amsterdam', 0.01),"
          " (5, 'amsterdam', 3), (6, 'aachen', 2), (7, 'berlin', -1), (8, 'amsterdam', null)"},
         3, {{1}, {2, 3, 1}}, {"create unique index on " + schema_ + ".ta (city, amount, id)"});
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        int32_t findType;
        std::string id;
    };
    for (const Case& c : {Case{kFindGE, "3"}, Case{kFindGT, "3"}, Case{kFindLT, "2"}, Case{kFindLE, "2"},
                          Case{kFindEQ, "error 25"}}) {
        SCOPED_TRACE(FindTypeName(c.findType));
        Clear();
        Put(2, "amsterdam");
        EXPECT_EQ(Find(2, c.findType, 1), c.id) << runtime_.LastErrorText();
    }
    // With the number given the NULL row stays the lowest of its city.
    Clear();
    Put(2, "amsterdam");
    Put(3, "-5");
    Put(1, "1");
    EXPECT_EQ(Find(2, kFindLT, 1), "8");
}

// A unique index over a nullable column may hold NULL many times: walks
// both ways reach each row once, NULL lowest, also in a table without a
// NOT NULL key to order the NULL rows by.
TEST_F(EmptyKeyFind, WalksOverAUniqueIndexHoldingSeveralNulls) {
    Make("nk", "code varchar(10) null unique, v int",
         {"('a', 1), (null, 2), (null, 3), ('b', 4), (null, 5), ('c', 6), (null, 7), ('', 8)"}, 2, {{1}});
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> nulls = {"2", "3", "5", "7"}, values = {"8", "1", "4", "6"};
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "down");
        std::string end;
        std::vector<std::string> seen = Walk(1, up, 2, &end);
        EXPECT_EQ(end, up ? "error 42" : "error 41") << runtime_.LastErrorText();
        if (!up) std::reverse(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), 8u) << ::testing::PrintToString(seen);
        std::vector<std::string> first(seen.begin(), seen.begin() + 4);
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, nulls);
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()), values);
    }
}

// With a NOT NULL primary key beside it, a unique nullable index orders its
// equal keys by that key: a read that goes on from a row found another way
// (by its id) or just saved reaches the next row, NULL keys or not.
TEST_F(EmptyKeyFind, ReadsOnFromARowFoundAnotherWay) {
    Make("ek", "id int4 primary key, email varchar(20) unique, v int",
         {"(1, 'a@x', 1), (2, null, 2), (3, null, 3), (4, 'b@x', 4), (5, null, 5), (6, '', 6), (7, null, 7)"}, 3,
         {{1}, {2}});
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> order = {"2", "3", "5", "7", "6", "1", "4"};
    for (bool save : {false, true}) {
      for (bool up : {true, false}) {
        SCOPED_TRACE(std::string(save ? "saved" : "found by id") + (up ? " up" : " down"));
        Clear();
        std::vector<std::string> seen;
        std::string found = Find(2, up ? kFindFirst : kFindLast, 1);
        while (found.rfind("error", 0) != 0 && seen.size() < 20) {
            seen.push_back(found);
            if (save) {
                Put(3, std::to_string(seen.size()));
                runtime_.ClearError();
                DBDK_RecordSave(handle_);
                ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
            } else {
                Clear();
                Put(1, found);
                ASSERT_EQ(Find(1, kFindEQ, 1), found);
            }
            found = Find(2, up ? kFindGT : kFindLT, 1);
        }
        EXPECT_EQ(found, up ? "error 42" : "error 41");
        if (!up) std::reverse(seen.begin(), seen.end());
        EXPECT_EQ(seen, order);
      }
    }
}

// An empty text segment the program gives finds rows that hold '', blanks
// or NULL there as one value, in varchar and text columns alike; a key
// taken from a found row stays exact.
TEST_F(EmptyKeyFind, EmptyTextSegmentsReadAsOneValue) {
  for (const std::string type : {"varchar(10)", "text"}) {
    SCOPED_TRACE(type);
    Make("s" + type.substr(0, 4),
         "d date not null, t " + type + " not null default '', k varchar(10) not null, unique (d, t, k)",
         {"('2024-05-01', '', 'A1'), ('2024-05-01', '', 'A2'), ('2024-05-01', '10:00', 'A3'),"
          " ('2024-05-01', ' ', 'A0'), ('2024-04-30', 'z', 'B1'), ('2024-05-02', '', 'C1')"},
         3, {{1, 2, 3}});
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        int32_t findType;
        std::string k, expected;
    };
    // The program's key (2024-05-01, empty, k). LE and GE answer the row
    // that reads as the key when there is one; else, among the rows that
    // read as not above (not below) it, the last (first) in the server's
    // order, where '' comes before ' '.
    for (const Case& c : {Case{kFindEQ, "A1", "A1"}, Case{kFindEQ, "A0", "A0"}, Case{kFindLE, "A1", "A1"},
                          Case{kFindLE, "A2", "A2"}, Case{kFindGE, "A0", "A0"}, Case{kFindLE, "A15", "A0"},
                          Case{kFindGE, "A05", "A1"}, Case{kFindLT, "A1", "A0"}, Case{kFindGE, "A1", "A1"},
                          Case{kFindGT, "A1", "A2"}, Case{kFindGT, "A2", "A3"}, Case{kFindLT, "A0", "B1"},
                          Case{kFindEQ, "A3", "error 25"}}) {
        SCOPED_TRACE(std::string(FindTypeName(c.findType)) + " " + c.k);
        Clear();
        Put(1, "05/01/2024");
        Put(3, c.k);
        EXPECT_EQ(Find(1, c.findType, 3), c.expected) << runtime_.LastErrorText();
    }
    // From a found row: the server's order, ' ' after ''.
    for (const Case& c : {Case{kFindGT, "A1", "A2"}, Case{kFindLT, "A2", "A1"}, Case{kFindGT, "A2", "A0"},
                          Case{kFindLT, "A0", "A2"}, Case{kFindLT, "A1", "B1"}, Case{kFindGT, "A0", "A3"}}) {
        SCOPED_TRACE(std::string("from ") + c.k + " " + FindTypeName(c.findType));
        Clear();
        Put(1, "05/01/2024");
        Put(3, c.k);
        ASSERT_EQ(Find(1, kFindEQ, 3), c.k);
        EXPECT_EQ(Find(1, c.findType, 3), c.expected) << runtime_.LastErrorText();
    }
  }
}

// An empty text in a nullable char(n) key segment followed by values is the
// empty text as in a varchar: EQ finds the row holding '' (blanks), GE and
// GT never answer a row below the key.
TEST_F(EmptyKeyFind, EmptyTextOfANullableCharSegment) {
  for (const std::string type : {"char(6)", "varchar(6)"}) {
    SCOPED_TRACE(type);
    const std::string table = "c" + type.substr(0, 4);
    Make(table, "id int4 primary key, dn date, tc " + type + ", u int4",
         {"(1, '1999-12-31', '', 10), (2, '1999-12-31', '', 20), (3, '1999-12-31', 'a', 5),"
          " (4, '2000-01-01', '', 1), (5, '1999-12-30', 'z', 30)"},
         4, {{1}, {2, 3, 4}}, {"create unique index on " + schema_ + "." + table + " (dn, tc, u)"});
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        int32_t findType;
        std::string expected;
    };
    for (const Case& c : {Case{kFindEQ, "2"}, Case{kFindGE, "2"}, Case{kFindLE, "2"}, Case{kFindGT, "3"},
                          Case{kFindLT, "1"}}) {
        SCOPED_TRACE(FindTypeName(c.findType));
        Clear();
        Put(2, "12/31/1999");
        Put(4, "20");
        EXPECT_EQ(Find(2, c.findType, 1), c.expected) << runtime_.LastErrorText();
    }
  }
}

// The same over a nullable text column: NULL, '' and a blank are one empty
// value for the program's key.
TEST_F(EmptyKeyFind, EmptyTextFindsNullAndEmptyRowsAlike) {
  for (const std::string type : {"varchar(10)", "text"}) {
    SCOPED_TRACE(type);
    const std::string table = "sn" + type.substr(0, 4);
    Make(table, "id int4 primary key, t " + type + ", k int4",
         {"(1, '', 5), (2, null, 6), (3, 'a', 1), (4, ' ', 7), (5, null, 2)"}, 3, {{1}, {2, 3}},
         {"create unique index on " + schema_ + "." + table + " (t, k)"});
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        int32_t findType;
        std::string k, expected;
    };
    for (const Case& c : {Case{kFindEQ, "5", "1"}, Case{kFindEQ, "6", "2"}, Case{kFindEQ, "7", "4"},
                          Case{kFindGE, "3", "2"}, Case{kFindGT, "5", "2"}, Case{kFindLE, "5", "1"},
                          Case{kFindLT, "5", "5"}, Case{kFindLT, "2", "error 41"}, Case{kFindGT, "7", "3"}}) {
        SCOPED_TRACE(std::string(FindTypeName(c.findType)) + " " + c.k);
        Clear();
        Put(3, c.k);
        EXPECT_EQ(Find(2, c.findType, 1), c.expected) << runtime_.LastErrorText();
    }
  }
}

// Static mode walks as the server mode does: timestamp keys end, NULL is
// the lowest value, also from a row found another way.
TEST_F(EmptyKeyFind, StaticModeWalksAsTheServerDoes) {
    auto compare = [this](const std::vector<int32_t>& indexes, size_t rows) {
        for (int32_t index : indexes) {
            for (bool up : {true, false}) {
                SCOPED_TRACE("index " + std::to_string(index) + (up ? " up" : " down"));
                ASSERT_EQ(SetTableStaticMode(file_, 0), 0);
                std::string serverEnd, staticEnd;
                const std::vector<std::string> server = Walk(index, up, 1, &serverEnd);
                ASSERT_EQ(server.size(), rows) << ::testing::PrintToString(server);
                ASSERT_EQ(SetTableStaticMode(file_, 1), 0);
                const std::vector<std::string> inMemory = Walk(index, up, 1, &staticEnd);
                EXPECT_EQ(inMemory, server);
                EXPECT_EQ(staticEnd, serverEnd);
                // From a row found by another index: the next row its way.
                for (const std::string& id : server) {
                    ASSERT_EQ(SetTableStaticMode(file_, 0), 0);
                    Clear();
                    Put(1, id);
                    ASSERT_EQ(Find(1, kFindEQ, 1), id);
                    const std::string next = Find(index, up ? kFindGT : kFindLT, 1);
                    ASSERT_EQ(SetTableStaticMode(file_, 1), 0);
                    Clear();
                    Put(1, id);
                    ASSERT_EQ(Find(1, kFindEQ, 1), id);
                    EXPECT_EQ(Find(index, up ? kFindGT : kFindLT, 1), next) << "from " << id;
                }
            }
        }
        ASSERT_EQ(SetTableStaticMode(file_, 0), 0);
    };
    Make("tsmall", "id int primary key, ts timestamp not null, v int",
         {"(1, '2024-01-01 10:00:00', 1), (2, '2024-01-01 10:00:01', 2), (3, '2024-01-02 00:00:00', 3),"
          " (4, '2023-12-31 23:59:59.5', 4)"},
         3, {{1}, {2, 1}}, {"create unique index on " + schema_ + ".tsmall (ts, id)"});
    ASSERT_FALSE(HasFatalFailure());
    compare({2}, 4);
    Make("tnulls", "id int primary key, ts timestamp, v int, n numeric(6,2), t varchar(5)",
         {"(1, '2024-01-01 10:00:00', 1, 1, 'b'), (2, '2024-01-01 10:00:01', 2, null, null),"
          " (3, '2024-01-02 00:00:00', 3, -1, ''), (4, '2023-12-31 23:59:59.5', 4, 0, 'a'),"
          " (5, null, 5, 2, ' '), (6, null, 6, null, null)"},
         5, {{1}, {2, 1}, {4, 1}, {5, 1}},
         {"create unique index on " + schema_ + ".tnulls (ts, id)",
          "create unique index on " + schema_ + ".tnulls (n, id)",
          "create unique index on " + schema_ + ".tnulls (t, id)"});
    ASSERT_FALSE(HasFatalFailure());
    compare({2, 3, 4}, 6);
}

// A failed find leaves the record found before current, its key as it was:
// a NULL key stays NULL, so that the record's save and delete reach it and
// not the row that holds the empty text.
TEST_F(EmptyKeyFind, FailedFindKeepsTheRecordsNullKey) {
    Make("nf", "code varchar(10), v int", {}, 2, {{1}, {2}},
         {"create unique index on " + schema_ + ".nf (code)"});
    ASSERT_FALSE(HasFatalFailure());
    const auto rows = [&] {
        return admin_.Value("select string_agg(coalesce('[' || code || ']', '<null>') || ':' || v, ','"
                            " order by code nulls first) from " + schema_ + ".nf");
    };
    struct Case {
        int32_t index, findType;  // finds the NULL row (by v 2 on index 2)
        int32_t failing;          // then this find fails (by v 9 on index 2)
    };
    for (const Case& c : {Case{2, kFindEQ, kFindEQ}, Case{1, kFindFirst, kFindLT}}) {
        SCOPED_TRACE("by index " + std::to_string(c.index));
        admin_.Exec("truncate " + schema_ + ".nf");
        admin_.Exec("insert into " + schema_ + ".nf values ('', 1), (null, 2), ('a', 3)");
        Clear();
        if (c.index == 2) Put(2, "2");
        ASSERT_EQ(Find(c.index, c.findType, 2), "2");
        const auto fail = [&] {
            if (c.index == 2) Put(2, "9");
            EXPECT_EQ(Find(c.index, c.failing, 2).rfind("error", 0), 0u);
        };
        fail();
        Put(2, "20");
        runtime_.ClearError();
        DBDK_RecordSave(handle_);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(rows(), "<null>:20,[]:1,[a]:3");
        fail();
        runtime_.ClearError();
        DBDK_RecordDelete(handle_);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(rows(), "[]:1,[a]:3");
    }
}

// A record saved since it was found (a field outside the key changed) is
// found again by its key, whether its empty text key holds NULL, '' or a
// blank, and reads on from there.
TEST_F(EmptyKeyFind, SavedRecordIsFoundByItsEmptyTextKey) {
    Make("fs", "id int4 primary key, t varchar(10), k int4, v int4, unique (t, k)",
         {"(1, '', 1, 0), (2, null, 1, 0), (3, ' ', 2, 0), (4, 'a', 1, 0), (5, '', 2, 0), (6, null, 2, 0)"}, 4,
         {{1}, {2, 3}});
    ASSERT_FALSE(HasFatalFailure());
    // The server's order on (t, k): NULL first, '' before ' '.
    const std::vector<std::string> order = {"2", "6", "1", "5", "3", "4"};
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE("id " + order[i]);
        Clear();
        Put(1, order[i]);
        ASSERT_EQ(Find(1, kFindEQ, 1), order[i]);
        Put(4, std::to_string(i + 10));
        runtime_.ClearError();
        DBDK_RecordSave(handle_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Find(2, kFindEQ, 1), order[i]);
        EXPECT_EQ(Find(2, kFindGT, 1), i + 1 < order.size() ? order[i + 1] : "error 42");
    }
}


// Field k of each row a walk reads (both ways), against the server's order
// of the column `by`: with a primary key r behind the index exactly that
// order (equal keys by r), else the keys in order and each row once.
void CheckWalks(kvx_test::Admin& admin, const std::string& table, int32_t index,
                const std::string& by, bool exact, const std::function<std::vector<std::string>(bool)>& walk) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(table + " index " + std::to_string(index) + (up ? " up" : " down"));
        const std::vector<std::string> seen = walk(up);
        const std::string way = up ? "" : " desc";
        const auto ordered = admin.Rows("select coalesce(" + by + "::text, '<null>'), r::text as rid from " + table +
                                        " order by (" + by + " is not null)" + way + ", " + by + way + ", r" + way);
        ASSERT_TRUE(ordered);
        std::vector<std::string> keys, expectedKeys, rows, expectedRows;
        for (const auto& row : *ordered) {
            expectedKeys.push_back(*row[0]);
            expectedRows.push_back(*row[1]);
        }
        if (exact) {
            EXPECT_EQ(seen, expectedRows);
            continue;
        }
        for (const std::string& r : seen)
            keys.push_back(
                admin.Value("select coalesce(" + by + "::text, '<null>') from " + table + " where r = " + r));
        EXPECT_EQ(keys, expectedKeys);
        rows = seen;
        std::sort(rows.begin(), rows.end());
        std::sort(expectedRows.begin(), expectedRows.end());
        EXPECT_EQ(rows, expectedRows);
    }
}

// 60 rows: unique and non-unique indexes over nullable and NOT NULL
// columns, with many equal keys.
std::string ManyEqualKeys() {
    std::string values;
    const char* texts[] = {"null", "''", "' '", "'a'", "'b'", "'ab'"};
    for (int r = 1; r <= 60; ++r)
        values += (r > 1 ? ", (" : "(") + std::to_string(r) + ", " + texts[(r * 7) % 6] + ", " +
                  std::to_string(r % 4) + ", " + (r % 5 ? std::to_string(r) : "null") + ")";
    return values;
}

// Beside a primary key, walks over non-unique indexes and unique ones that
// hold NULLs reach every row once, equal keys in the order of the key, and
// read in blocks: the key orders equal keys on the server too.
TEST_F(EmptyKeyFind, WalksOverEqualKeysFollowThePrimaryKey) {
    Make("pk", "r int primary key, tn varchar(4), nn int not null, u int", {ManyEqualKeys()}, 4,
         {{1}, {2}, {3}, {4}, {2, 4}},
         {"create index on " + schema_ + ".pk (tn)", "create index on " + schema_ + ".pk (nn)",
          "create unique index on " + schema_ + ".pk (u)", "create unique index on " + schema_ + ".pk (tn, u)"});
    ASSERT_FALSE(HasFatalFailure());
    const auto walk = [this](int32_t index) {
        return [this, index](bool up) {
            std::string end;
            std::vector<std::string> seen = Walk(index, up, 1, &end);
            EXPECT_EQ(end, up ? "error 42" : "error 41");
            return seen;
        };
    };
    CheckWalks(admin_, schema_ + ".pk", 2, "tn", true, walk(2));
    CheckWalks(admin_, schema_ + ".pk", 3, "nn", true, walk(3));
    CheckWalks(admin_, schema_ + ".pk", 4, "u", true, walk(4));
    // The statements of those walks end with a limit.
    ExpectGtStatementsLimited({2, 3, 4});

    // From the row an EQ with the empty text finds, GT goes on to every
    // row after it, and from a row found by its key to the next one.
    Clear();
    Put(2, "");
    ASSERT_EQ(Find(2, kFindEQ, 1), "6");
    std::vector<std::string> seen = {"6"};
    for (std::string found = Find(2, kFindGT, 1); found.rfind("error", 0) != 0 && seen.size() <= 60;
         found = Find(2, kFindGT, 1))
        seen.push_back(found);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), 60u);
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    Clear();
    Put(1, "13");
    ASSERT_EQ(Find(1, kFindEQ, 1), "13");
    EXPECT_EQ(Find(3, kFindGT, 1), "17");
}

// Without any NOT NULL unique key: walks over non-unique indexes and unique
// ones holding NULL (the record's identity among them) reach every row
// once, in blocks that end where a group of equal keys ends.
TEST_F(EmptyKeyFind, WalksWithoutAKeyReachEveryRowOnce) {
    Make("nk", "r int, tn varchar(4), nn int not null, u int", {ManyEqualKeys()}, 4, {{2}, {3}, {4}, {2, 4}},
         {"create index on " + schema_ + ".nk (tn)", "create index on " + schema_ + ".nk (nn)",
          "create unique index on " + schema_ + ".nk (u)", "create unique index on " + schema_ + ".nk (tn, u)"});
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [index, column] : std::vector<std::pair<int32_t, std::string>>{{1, "tn"}, {2, "nn"}, {3, "u"}})
        CheckWalks(admin_, schema_ + ".nk", index, column, false, [this, index = index](bool up) {
            std::string end;
            std::vector<std::string> seen = Walk(index, up, 1, &end);
            EXPECT_EQ(end, up ? "error 42" : "error 41");
            return seen;
        });
    ExpectGtStatementsLimited({1, 2, 3}, " limit 1001");
    // The empty text is NULL, '' and blanks alike: an EQ with it finds the
    // first row in the index's order, NULL there and in u, the identity.
    // Two rows share that whole key: a GT from the record answers the
    // other, the row after the record's in the group's order.
    Clear();
    Put(2, "");
    const std::string first = Find(1, kFindEQ, 1);
    EXPECT_TRUE(first == "30" || first == "60") << first;
    EXPECT_EQ(Find(1, kFindGT, 1), first == "30" ? "60" : "30");
    // From a row its key tells apart (found by u), GT by tn reaches every
    // row after it.
    Clear();
    Put(4, "6");
    ASSERT_EQ(Find(3, kFindEQ, 1), "6");
    std::vector<std::string> seen = {"6"};
    for (std::string found = Find(1, kFindGT, 1); found.rfind("error", 0) != 0 && seen.size() <= 60;
         found = Find(1, kFindGT, 1))
        seen.push_back(found);
    EXPECT_EQ(seen.size(), 58u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());

    // NULL in most rows of two unique indexes; the second (no NULL held)
    // is the record's identity and orders the first's equal keys. A walk
    // reaches each row once; a walk that saves every row saves each once.
    Make("m4", "mail varchar(20) null unique, code varchar(10) null unique, v int",
         {"(null, 'k1', 0), (null, 'k2', 0), (null, 'k3', 0), ('a@x', 'k4', 0), (null, 'k5', 0)"}, 3, {{1}, {2}});
    ASSERT_FALSE(HasFatalFailure());
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "m4 up" : "m4 down");
        std::string end;
        std::vector<std::string> walked = Walk(1, up, 2, &end);
        EXPECT_EQ(end, up ? "error 42" : "error 41");
        ASSERT_EQ(walked.size(), 5u);
        EXPECT_EQ(walked[up ? 4 : 0], "k4");
        std::sort(walked.begin(), walked.end());
        EXPECT_EQ(walked, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5"}));
        for (int32_t index : {1, 2}) {
            admin_.Exec("update " + schema_ + ".m4 set v = 0");
            walked = WalkSaving(index, up, 2, 3, 15, &end);
            EXPECT_EQ(end, up ? "error 42" : "error 41") << index;
            EXPECT_EQ(admin_.Value("select max(v) from " + schema_ + ".m4"), "1") << index;
            EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".m4 where v = 1"),
                      std::to_string(walked.size()))
                << index;
            EXPECT_EQ(walked.size(), 5u) << index;
        }
    }

    // A key of a type kept as text (an enum), non-unique, NULL in some rows
    // (its key value then goes unused in the statement): walks reach every
    // row once; inside a transaction (the finds lock), a walk that saves
    // every row ends and saves none twice.
    db_->Exec("create type " + schema_ + ".mood as enum ('sad', 'ok', 'happy')");
    Make("e4", "mood " + schema_ + ".mood, code varchar(10) unique, v int",
         {"('ok', 'k1', 0), (null, 'k2', 0), ('sad', 'k3', 0), ('ok', 'k4', 0), (null, 'k5', 0), ('happy', 'k6', 0)"},
         3, {{1}, {2}}, {"create index on " + schema_ + ".e4 (mood)"});
    ASSERT_FALSE(HasFatalFailure());
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "e4 up" : "e4 down");
        std::string end;
        std::vector<std::string> walked = Walk(1, up, 2, &end);
        EXPECT_EQ(end, up ? "error 42" : "error 41");
        std::sort(walked.begin(), walked.end());
        EXPECT_EQ(walked, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5", "k6"}));
        admin_.Exec("update " + schema_ + ".e4 set v = 0");
        runtime_.ClearError();
        DBDK_TransactionStart();
        walked = WalkSaving(1, up, 2, 3, 18, &end);
        runtime_.ClearError();
        DBDK_TransactionCommit();
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(end, up ? "error 42" : "error 41");
        EXPECT_EQ(admin_.Value("select max(v) from " + schema_ + ".e4"), "1");
        EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".e4 where v = 1"), std::to_string(walked.size()));
    }
}

// A reread finds the record's row whatever another program did to it: on a
// system file (one row, no key) another program may change every column,
// and on a table whose identity is a unique index over a nullable column it
// may update the row, VACUUM FULL or CLUSTER the table. Where rows share
// the identity's key the reread reads the row found; once another program
// changed it the reread refuses, changing nothing.
TEST_F(EmptyKeyFind, RereadFindsItsRowWhateverAnotherProgramDid) {
    const std::string ordsys = schema_ + ".ordsys";
    db_->Exec("create table " + ordsys + " (order_number int, c2 int, c3 int)");
    db_->Exec("insert into " + ordsys + " values (1000, 50, 60)");
    {
        std::ofstream out(ints_ / "ordsys.int");
        out << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << dbName_ << "\nSCHEMA_NAME " << schema_
            << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME ordsys\nSYSTEM_FILE YES\nNUMBER_DF_FIELDS 3\n";
        for (int32_t k = 1; k <= 3; ++k) out << "FIELD_NUMBER " << k << "\n";
    }
    file_ = Open("ordsys", &handle_);
    ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    // Reread, the number taken and saved inside a transaction: the answer.
    const auto takeNumber = [this](int32_t counter) {
        runtime_.ClearError();
        DBDK_TransactionStart();
        DBDK_FileReread(handle_);
        if (runtime_.LastError() != 0) {
            const std::string error = "reread: " + runtime_.LastErrorText();
            DBDK_TransactionAbort();
            return error;
        }
        const std::string read = Get(counter);
        Put(counter, std::to_string(std::atoi(read.c_str()) + 1));
        DBDK_RecordSave(handle_);
        DBDK_TransactionCommit();
        return runtime_.LastError() ? "save: " + runtime_.LastErrorText() : read;
    };
    for (const std::string& other :
         {"update " + ordsys + " set c2 = c2", "vacuum full " + ordsys,
          "update " + ordsys + " set order_number = order_number + 5, c2 = c2 + 1"}) {
        SCOPED_TRACE(other);
        Clear();
        ASSERT_EQ(Find(0, kFindGE, 1).rfind("error", 0), std::string::npos);
        db_->Exec(other);
        const std::string held = db_->Value("select order_number from " + ordsys);
        EXPECT_EQ(takeNumber(1), held);
        EXPECT_EQ(db_->Value("select order_number || ',' || count(*) over () from " + ordsys),
                  std::to_string(std::atoi(held.c_str()) + 1) + ",1");
    }

    Make("rl", "id int unique, order_no int not null, qty int not null", {}, 3, {{1}, {2}},
         {"create index rl_order on " + schema_ + ".rl (order_no)",
          "insert into " + schema_ + ".rl select g, g % 7, 10 * g from generate_series(1, 300) g"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string rl = schema_ + ".rl";
    for (const std::string& other :
         {"update " + rl + " set qty = qty + 1000 where id = 70", "vacuum full " + rl, "cluster " + rl + " using rl_order",
          "delete from " + rl + " where id = 69; update " + rl + " set qty = qty + 1 where id = 70"}) {
        SCOPED_TRACE(other);
        Clear();
        Put(1, "70");
        ASSERT_EQ(Find(1, kFindEQ, 1), "70");
        db_->Exec(other);
        const std::string held = db_->Value("select qty from " + rl + " where id = 70");
        const std::string sum = db_->Value("select sum(qty) from " + rl);
        EXPECT_EQ(takeNumber(3), held);
        EXPECT_EQ(db_->Value("select qty from " + rl + " where id = 70"), std::to_string(std::atoi(held.c_str()) + 1));
        EXPECT_EQ(db_->Value("select sum(qty) - 1 from " + rl), sum);
    }

    Make("rd", "code int, v int", {"(1, 1), (1, 2), (2, 3)"}, 2, {{1}});
    ASSERT_FALSE(HasFatalFailure());
    Clear();
    Put(1, "1");
    const std::string v = Find(1, kFindEQ, 2);
    ASSERT_TRUE(v == "1" || v == "2") << v;
    const auto rdRows = [&] {
        return db_->Value("select string_agg(v::text, ',' order by v) from " + schema_ + ".rd");
    };
    // The reread reads the row found, by its version, and the save
    // changes that row alone.
    Put(2, "9");
    EXPECT_EQ(takeNumber(2), v);
    EXPECT_EQ(rdRows(), v == "1" ? "2,2,3" : "1,3,3");
    // Another program updated that row since: its key, which two rows
    // hold, does not name it, and the reread refuses, changing nothing.
    db_->Exec("update " + schema_ + ".rd set v = v + 10 where code = 1");
    const std::string before = rdRows();
    Put(2, "9");
    EXPECT_EQ(takeNumber(2).rfind("reread: The record's row was changed or deleted by another user", 0), 0u);
    EXPECT_EQ(Get(2), "9");
    EXPECT_EQ(rdRows(), before);
}

// Tables without a NOT NULL unique key against the server: walks by every
// index both ways reach every row once, in the index's order, whatever
// another program updates, deletes, VACUUM FULL or CLUSTER moves meanwhile;
// walks that save a field outside the key, that move the walked key behind
// the walk or that delete every row reach each row once and change it once.
// The identity a unique index over a nullable column (NULL in some rows:
// those share every key), or a plain index whose values no two rows share;
// groups of equal keys larger than a block read whole, in few statements.
TEST_F(EmptyKeyFind, KeylessWalksAgainstTheServer) {
    constexpr int kRows = 1100;
    struct Table {
        std::string name, identity, fill;
    };
    // Fields: 1 the identity, 2 order_no (3 rows each), 3 status (550 rows
    // each: a block of 1000 ends inside the second), 4 qty, 5 r (the row's
    // label, in no index).
    const std::vector<Table> tables = {
        {"kw", "id int unique", "g"},
        {"kn", "id int unique", "case when g % 10 = 0 then null else g end"},
        {"kg", "ref int not null", "g"},
    };
    const auto trips = [this] { return Trips(); };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        const std::string name = schema_ + "." + t.name;
        const std::string fill = "insert into " + name + " select " + t.fill +
                                 ", g / 3, case when g % 2 = 0 then 'new' else 'old' end, 0, g"
                                 " from generate_series(1, " + std::to_string(kRows) + ") g";
        Make(t.name, t.identity + ", order_no int not null, status varchar(8) not null, qty int not null, r int not null",
             {}, 5, {{1}, {2}, {3}, {3, 2}},
             {"create index " + t.name + "_order on " + name + " (order_no)", "create index on " + name + " (status)",
              "create index on " + name + " (status, order_no)", fill});
        ASSERT_FALSE(HasFatalFailure());
        // The key of index i as read, in the index's order as text.
        const auto keyOf = [this](int32_t index) {
            char padded[32];
            std::snprintf(padded, sizeof padded, "%08d", std::atoi(Get(index == 1 ? 1 : 2).c_str()) + 1000000);
            return index == 3 ? Get(3) : index == 4 ? Get(3) + "/" + padded : padded;
        };
        struct Met {
            std::vector<int> labels;
            std::string end;
        };
        // One walk; at every row act(step) ("" goes on).
        const auto walk = [&](int32_t index, bool up, const std::function<std::string(size_t)>& act) {
            Met met;
            std::string last;
            Clear();
            std::string found = Find(index, up ? kFindFirst : kFindLast, 5);
            while (found.rfind("error", 0) != 0 && met.labels.size() < 2 * kRows) {
                met.labels.push_back(std::atoi(found.c_str()));
                const std::string key = keyOf(index);
                if (!last.empty() && (up ? key < last : last < key)) ADD_FAILURE() << key << " after " << last;
                last = key;
                if (std::string stop = act(met.labels.size()); !stop.empty()) {
                    met.end = stop;
                    return met;
                }
                found = Find(index, up ? kFindGT : kFindLT, 5);
            }
            met.end = found;
            return met;
        };
        // Every row met once, but those another program deleted.
        const auto everyRowOnce = [](Met met, const std::vector<int>& deleted) {
            std::sort(met.labels.begin(), met.labels.end());
            EXPECT_EQ(std::adjacent_find(met.labels.begin(), met.labels.end()), met.labels.end()) << "a row twice";
            std::vector<int> missed;
            for (int r = 1; r <= kRows; ++r)
                if (!std::binary_search(met.labels.begin(), met.labels.end(), r) &&
                    std::find(deleted.begin(), deleted.end(), r) == deleted.end())
                    missed.push_back(r);
            EXPECT_TRUE(missed.empty()) << missed.size() << " rows missed, the first " << missed.front();
        };
        const auto save = [this](int32_t field, const std::string& value) {
            Put(field, value);
            runtime_.ClearError();
            DBDK_RecordSave(handle_);
            return runtime_.LastError() ? "save: " + runtime_.LastErrorText() : std::string();
        };
        const auto refill = [&] {
            admin_.Exec("truncate " + name);
            admin_.Exec(fill);
        };
        for (int32_t index : {1, 2, 3, 4}) {
            for (bool up : {true, false}) {
                SCOPED_TRACE("index " + std::to_string(index) + (up ? " up" : " down"));
                const std::string end = up ? "error 42" : "error 41";
                const uint64_t before = trips();
                Met met = walk(index, up, [](size_t) { return std::string(); });
                EXPECT_EQ(met.end, end);
                everyRowOnce(met, {});
                // Groups of 550 equal keys (by status) cost no statement a row.
                if (index == 3) {
                    EXPECT_LE(trips() - before, 16u);
                }

                // Another program updates rows ahead (they move), deletes
                // some, rewrites the table (VACUUM FULL) and orders it anew
                // (CLUSTER): by the indexes of shared keys.
                if (index != 2 && index != 3) continue;
                std::vector<int> deleted;
                met = walk(index, up, [&](size_t step) {
                    const int ahead = static_cast<int>((step * 7919) % kRows) + 1;
                    if (step % 7 == 0) admin_.Exec("update " + name + " set qty = qty + 1 where r = " + std::to_string(ahead));
                    if (step % 50 == 0) {
                        admin_.Exec("delete from " + name + " where r = " + std::to_string(ahead % kRows + 1));
                        deleted.push_back(ahead % kRows + 1);
                    }
                    if (step == kRows / 3) admin_.Exec("vacuum full " + name);
                    if (step == kRows / 2) admin_.Exec("cluster " + name + " using " + t.name + "_order");
                    return std::string();
                });
                EXPECT_EQ(met.end, end);
                everyRowOnce(met, deleted);
                refill();
                // The walks that change rows: one way by each index.
                if (index == 1 || up != (index != 3)) continue;

                // A save outside the key at every row: each row once.
                met = walk(index, up, [&](size_t) { return save(4, std::to_string(std::atoi(Get(4).c_str()) + 1)); });
                EXPECT_EQ(met.end, end);
                everyRowOnce(met, {});
                EXPECT_EQ(admin_.Value("select count(*) from " + name + " where qty <> 1"), "0");

                // The walked key moved behind the walk at every row.
                met = walk(index, up, [&](size_t) {
                    if (index == 2) return save(2, up ? "-1" : "99999");
                    return save(3, up ? "aaa" : "zzz");
                });
                EXPECT_EQ(met.end, end);
                everyRowOnce(met, {});
                EXPECT_EQ(admin_.Value("select count(*) from " + name + " where order_no in (-1, 99999) or status in ('aaa', 'zzz')"),
                          std::to_string(kRows));
                refill();

                // A delete at every row.
                met = walk(index, up, [&](size_t) {
                    runtime_.ClearError();
                    DBDK_RecordDelete(handle_);
                    return runtime_.LastError() ? "delete: " + runtime_.LastErrorText() : std::string();
                });
                EXPECT_EQ(met.end, end);
                everyRowOnce(met, {});
                EXPECT_EQ(admin_.Value("select count(*) from " + name), "0");
                refill();
            }
        }
    }
}

// Static mode against server mode and the server's ORDER BY, on tables with
// texts, citext, '' and blanks, and NULL in unique and non-unique indexes:
// walks both ways, every find from every row and from keys the program
// gives answer the same rows.
class StaticAgainstServer : public EmptyKeyFind {
protected:
    void SetUp() override {
        EmptyKeyFind::SetUp();
        if (HasFatalFailure()) return;
        // citext lives in a database of its own: the test's schema there.
        dbName_ = NewDatabase();
        citextDb_ = std::make_unique<kvx_test::Admin>(dbName_);
        ASSERT_TRUE(citextDb_->Ok()) << citextDb_->Error();
        citextDb_->Exec("create extension citext");
        citextDb_->Exec("create schema " + schema_);
        db_ = citextDb_.get();
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, dbName_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
    void TearDown() override {
        citextDb_.reset();
        EmptyKeyFind::TearDown();
    }

    struct Probe {
        std::string what;
        int32_t index, findType;
        std::vector<std::pair<int32_t, std::string>> puts;  // cleared buffer, these fields
        std::string fromId;                                // else: the row found by id
    };
    std::string Answer(const Probe& probe) {
        Clear();
        if (!probe.fromId.empty()) {
            Put(1, probe.fromId);
            if (Find(1, kFindEQ, 1) != probe.fromId) return "lost " + probe.fromId;
        }
        for (const auto& [field, value] : probe.puts) Put(field, value);
        return Find(probe.index, probe.findType, 1);
    }
    // Every probe's answer in one mode, the walks first.
    std::vector<std::string> Answers(const std::vector<int32_t>& indexes, const std::vector<Probe>& probes) {
        std::vector<std::string> answers;
        for (int32_t index : indexes)
            for (bool up : {true, false}) {
                std::string end;
                const std::vector<std::string> walk = Walk(index, up, 1, &end);
                answers.push_back(::testing::PrintToString(walk) + " " + end);
            }
        for (const Probe& probe : probes) answers.push_back(Answer(probe));
        return answers;
    }
    // The ids in the server's order of the columns (NULL lowest), then id.
    std::vector<std::string> Ordered(const std::string& table, const std::vector<std::string>& columns, bool up) {
        std::string by;
        const std::string way = up ? "" : " desc";
        for (const std::string& c : columns) by += "(" + c + " is not null)" + way + ", " + c + way + ", ";
        std::vector<std::string> ids;
        const auto rows = db_->Rows("select id from " + schema_ + "." + table + " order by " + by + "id" + way);
        for (const auto& row : rows.value_or(std::vector<kvx_test::Admin::Row>{})) ids.push_back(*row[0]);
        return ids;
    }

    std::unique_ptr<kvx_test::Admin> citextDb_;
};

TEST_F(StaticAgainstServer, FindsAndWalksAnswerAsTheServerMode) {
    std::mt19937 random(1434);
    auto pick = [&random](const std::vector<std::string>& values) {
        return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
    };
    const std::vector<std::string> texts = {"NULL", "''", "' '", "'a'", "'ab'", "'B'", "'b'", "'a b'", "'b '"};
    const std::vector<std::string> cis = {"NULL", "''", "' '", "'a'", "'A'", "'ab'", "'AB'", "'Ab'", "'b'", "'B'"};
    const std::vector<std::string> numbers = {"NULL", "0", "-1.5", "2", "10"};
    const std::vector<std::string> dates = {"NULL", "'0001-01-01'", "'1999-12-31'", "'2020-01-01'"};
    for (int table = 0; table < 3; ++table) {
        SCOPED_TRACE("table " + std::to_string(table));
        const std::string name = "st" + std::to_string(table);
        std::vector<std::string> rows;
        const int count = table == 0 ? 6 : 30;
        for (int id = 1; id <= count; ++id) {
            std::string tx = id % 7 == 3 ? "NULL" : "'k" + std::to_string(id) + "'";
            if (id == 5) tx = "''";
            rows.push_back("(" + std::to_string(id) + ", " + pick(texts) + ", " + tx + ", " + pick(cis) + ", " +
                           pick(numbers) + ", " + pick(dates) + ")");
        }
        if (table == 0)
            rows = {"(1, 'x', 'k1', 'b', 1, null)",     "(2, null, null, 'A', 2, null)", "(3, 'y', 'k3', 'a', 3, null)",
                    "(4, 'z', 'k4', 'c', null, null)", "(5, '', '', 'ab', 0, null)",    "(6, ' ', 'k6', 'B', 0, null)"};
        Make(name, "id int primary key, tn varchar, tx text, ct citext, nn numeric(6,1), dn date", rows, 6,
             {{1}, {3}, {4, 1}, {2, 1}, {5, 6, 1}},
             {"create unique index on " + schema_ + "." + name + " (tx)",
              "create unique index on " + schema_ + "." + name + " (ct, id)",
              "create unique index on " + schema_ + "." + name + " (tn, id)",
              "create index on " + schema_ + "." + name + " (nn, dn, id)"});
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<int32_t> indexes = {2, 3, 4, 5};

        // Server mode walks in the server's order.
        EXPECT_EQ(SetTableStaticMode(file_, 0), 0);
        const std::vector<std::vector<std::string>> columns = {{"tx"}, {"ct"}, {"tn"}, {"nn", "dn"}};
        for (size_t i = 0; i < indexes.size(); ++i) {
            std::string end;
            EXPECT_EQ(Walk(indexes[i], true, 1, &end), Ordered(name, columns[i], true)) << "index " << indexes[i];
            EXPECT_EQ(Walk(indexes[i], false, 1, &end), Ordered(name, columns[i], false)) << "index " << indexes[i];
        }

        std::vector<Probe> probes;
        for (int32_t index : indexes)
            for (int32_t findType : {kFindLT, kFindLE, kFindEQ, kFindGE, kFindGT}) {
                for (int id = 1; id <= count; ++id)
                    probes.push_back({"", index, findType, {}, std::to_string(id)});
                const int32_t field = index == 2 ? 3 : index == 3 ? 4 : index == 4 ? 2 : 5;
                const std::vector<std::string> puts =
                    index == 5 ? std::vector<std::string>{"", "0", "-1.5", "2", "3"}
                               : std::vector<std::string>{"", " ", "a", "A", "ab", "b ", "k3", "k1", "b"};
                for (const std::string& value : puts)
                    probes.push_back({"put '" + value + "'", index, findType, {{field, value}}, ""});
            }
        const std::vector<std::string> server = Answers(indexes, probes);
        EXPECT_EQ(SetTableStaticMode(file_, 1), 0);
        const std::vector<std::string> inMemory = Answers(indexes, probes);
        EXPECT_EQ(SetTableStaticMode(file_, 0), 0);
        ASSERT_EQ(inMemory.size(), server.size());
        int differences = 0;
        for (size_t i = 0; i < server.size(); ++i) {
            if (inMemory[i] == server[i]) continue;
            if (++differences > 12) continue;
            if (i < 2 * indexes.size()) {
                ADD_FAILURE() << "walk " << i << ": static " << inMemory[i] << ", server " << server[i];
                continue;
            }
            const Probe& p = probes[i - 2 * indexes.size()];
            ADD_FAILURE() << "index " << p.index << " " << FindTypeName(p.findType) << " "
                          << (p.fromId.empty() ? p.what : "from id " + p.fromId) << ": static " << inMemory[i]
                          << ", server " << server[i];
        }
        EXPECT_EQ(differences, 0);
    }
}

// A walk that saves every row reaches each row once, in the index's order,
// both ways: the key after a save is the row's as the server holds it,
// whatever its columns hold (the lowest date, NULL, '' beside ' '), with a
// primary key or without one.
TEST_F(EmptyKeyFind, WalksThatSaveEveryRowReachEachRowOnce) {
    struct Case {
        std::string table, columns, rows, extra;
        int32_t fields;
        std::vector<std::vector<int32_t>> indexes;
        int32_t index, name, counter;
        std::vector<std::string> order;
        int32_t byName;  // an index of the name alone, else 0
    };
    const std::vector<Case> cases = {
        {"was", "id int primary key, skey varchar(20) not null, cdate date not null,"
         " ctime varchar(12) not null default '', cnt int",
         "(1, 'J9', '2024-05-04', '09:00'), (2, 'K1', '2024-05-05', ''), (3, 'K0', '2024-05-05', ' '),"
         " (4, 'L0', '2024-05-06', '09:00')",
         "create unique index on kvx_schema.was (cdate, ctime, skey)", 5, {{1}, {3, 4, 2}}, 2, 2, 5,
         {"J9", "K1", "K0", "L0"}, 0},
        {"dd3", "id int primary key, dn date, tn varchar(10), cnt int not null default 0, unique (dn, tn, id)",
         "(1, null, null), (2, null, 'zz'), (3, '0001-01-01', null), (4, '0001-01-01', null),"
         " (5, '2000-01-01', 'a')", "", 4, {{1}, {2, 3, 1}}, 2, 1, 4, {"1", "2", "3", "4", "5"}, 1},
        {"w3", "code varchar(10) null unique, v int, cnt int", "('', 1), ('a', 2), ('b', 3)", "", 3, {{1}}, 1, 2, 3,
         {"1", "2", "3"}, 0},
        {"w1", "code varchar(10) null unique, v int, cnt int",
         "(null, 1), ('', 2), (' ', 3), ('a', 4), ('b', 5)", "", 3, {{1}}, 1, 2, 3, {"1", "2", "3", "4", "5"}, 0},
    };
    for (const Case& c : cases) {
        std::string extra = c.extra;
        if (const size_t at = extra.find("kvx_schema"); at != std::string::npos)
            extra.replace(at, std::strlen("kvx_schema"), schema_);
        Make(c.table, c.columns, {c.rows}, c.fields, c.indexes,
             extra.empty() ? std::vector<std::string>{} : std::vector<std::string>{extra});
        ASSERT_FALSE(HasFatalFailure());
        for (bool up : {true, false}) {
            SCOPED_TRACE(c.table + (up ? " up" : " down"));
            std::string end;
            std::vector<std::string> seen = WalkSaving(c.index, up, c.name, c.counter, 3 * c.order.size(), &end);
            EXPECT_EQ(end, up ? "error 42" : "error 41");
            if (!up) std::reverse(seen.begin(), seen.end());
            EXPECT_EQ(seen, c.order);
        }
        // Each walk saved each row once.
        std::string twice;
        for (size_t i = 0; i < c.order.size(); ++i) twice += i ? ",2" : "2";
        EXPECT_EQ(admin_.Value("select string_agg(coalesce(cnt, 0)::text, ',' order by cnt) from " + schema_ + "." +
                               c.table),
                  twice);
        // From every row found by its name and saved: the next row each way.
        for (size_t i = 0; i < c.order.size(); ++i) {
            for (bool up : {true, false}) {
                SCOPED_TRACE(c.table + " from " + c.order[i] + (up ? " GT" : " LT"));
                Clear();
                if (c.byName > 0) {
                    Put(c.name, c.order[i]);
                    ASSERT_EQ(Find(c.byName, kFindEQ, c.name), c.order[i]);
                } else {
                    for (std::string found = Find(c.index, kFindFirst, c.name); found != c.order[i];
                         found = Find(c.index, kFindGT, c.name))
                        ASSERT_NE(found.rfind("error", 0), 0u);
                }
                Put(c.counter, "7");
                runtime_.ClearError();
                DBDK_RecordSave(handle_);
                ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
                const std::string next = up ? (i + 1 < c.order.size() ? c.order[i + 1] : "error 42")
                                            : (i > 0 ? c.order[i - 1] : "error 41");
                EXPECT_EQ(Find(c.index, up ? kFindGT : kFindLT, c.name), next);
            }
        }
    }
}

// An EQ or a GT on a unique index over a nullable column runs its prepared
// statement again, also between finds by another index and saves: one round
// trip.
TEST_F(EmptyKeyFind, FindsByANullableUniqueIndexAreOneRoundTrip) {
    Make("rt4", "id int primary key, mail varchar(20) null unique, v int",
         {"(1, 'a1@x', 1), (2, 'a2@x', 2), (3, null, 3), (4, 'a4@x', 4), (5, '', 5), (6, 'a6@x', 6)"}, 3,
         {{1}, {2}});
    ASSERT_FALSE(HasFatalFailure());
    const auto trips = [this] { return Trips(); };
    const std::vector<std::string> mails = {"a1@x", "a2@x", "a4@x", "a6@x"};
    // The first of each kind prepares its statement.
    Clear();
    Put(2, mails[0]);
    ASSERT_EQ(Find(2, kFindEQ, 1), "1");
    Clear();
    Put(1, "1");
    ASSERT_EQ(Find(1, kFindEQ, 1), "1");
    Put(3, "1");
    runtime_.ClearError();
    DBDK_RecordSave(handle_);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    ASSERT_EQ(Find(2, kFindGT, 1), "2");
    uint64_t before = trips();
    for (int round = 0; round < 5; ++round) {
        for (const std::string& mail : mails) {
            Clear();
            Put(2, mail);
            ASSERT_NE(Find(2, kFindEQ, 1).rfind("error", 0), 0u);
        }
    }
    // The first after the finds by id prepares again.
    EXPECT_LE(trips() - before, 21u) << "EQ on the nullable unique index";
    // A GT by the same index from a record found by id: its pooled statement
    // runs again, whichever key values its condition compares.
    const std::vector<std::pair<std::string, std::string>> nexts = {{"5", "1"}, {"1", "2"}, {"2", "4"}, {"4", "6"}};
    uint64_t gtTrips = 0;
    for (int round = 0; round < 5; ++round) {
        for (const auto& [id, next] : nexts) {
            Clear();
            Put(1, id);
            ASSERT_EQ(Find(1, kFindEQ, 1), id);
            before = trips();
            ASSERT_EQ(Find(2, kFindGT, 1), next) << "from " << id;
            gtTrips += trips() - before;
        }
    }
    EXPECT_LE(gtTrips, 21u) << "GT on the nullable unique index after an EQ by id";
}

// EQ by id, then GT by a unique index over a nullable column, from rows whose
// key there is NULL and rows whose key is a value in turn (the two need other
// statement texts): once both have run, each GT runs a statement prepared
// before, one round trip, also with a save between; each answers the
// server's next row in the index's order. (From the last NULL row the NULL
// rows' statement finds none and the one for the values follows: two.)
TEST_F(EmptyKeyFind, GoingOnFromNullAndValueKeysInTurnIsOneRoundTripEach) {
    MakeMails("rt5", 12, 3);
    ASSERT_FALSE(HasFatalFailure());
    const auto trips = [this] { return Trips(); };
    // The server's order of the index: NULL lowest, equal keys by id.
    std::vector<std::string> order;
    const auto listed = admin_.Rows("select id from " + schema_ + ".rt5 order by mail nulls first, id");
    ASSERT_TRUE(listed.has_value());
    for (const auto& row : *listed) order.push_back(*row[0]);
    const auto next = [&order](const std::string& id) {
        const auto at = std::find(order.begin(), order.end(), id);
        return at + 1 == order.end() ? std::string("error 42") : *(at + 1);
    };
    int serial = 0;
    // The round trips of the GT.
    const auto pair = [&](const std::string& id, bool save) {
        Clear();
        Put(1, id);
        EXPECT_EQ(Find(1, kFindEQ, 1), id);
        if (save) {
            Put(3, std::to_string(++serial));
            runtime_.ClearError();
            DBDK_RecordSave(handle_);
            EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        }
        const uint64_t before = trips();
        EXPECT_EQ(Find(2, kFindGT, 1), next(id)) << "from " << id;
        return trips() - before;
    };
    // NULL, value, NULL, value ...: the first of each prepares.
    const std::vector<std::string> ids = {"3", "1", "6", "4", "9", "7", "11", "2"};
    for (bool save : {false, true}) {
        for (const std::string& id : ids) pair(id, save);
        uint64_t spent = 0;
        for (int round = 0; round < 3; ++round)
            for (const std::string& id : ids) spent += pair(id, save);
        EXPECT_EQ(spent, 3u * ids.size()) << (save ? "GT after EQ and save" : "GT after EQ");
    }
}

// The same pairs from rows in random order over a longer table: the column
// cache learns from them and changes the columns the EQ fetches now and
// then (the GT then reads the record's key first): the statements of both
// selections stay prepared, and a pair costs two round trips but for those
// changes.
TEST_F(EmptyKeyFind, PairsKeepTheirStatementsWhileTheColumnCacheLearns) {
    MakeMails("rt6", 400, 10);
    ASSERT_FALSE(HasFatalFailure());
    const auto trips = [this] { return Trips(); };
    std::map<std::string, std::string> next;
    const auto listed = admin_.Rows("select id, lead(id) over (order by mail nulls first, id) from " + schema_ +
                                    ".rt6");
    ASSERT_TRUE(listed.has_value());
    for (const auto& row : *listed) next[*row[0]] = row[1] ? *row[1] : "error 42";
    std::mt19937 random(83);
    std::vector<std::string> ids;
    for (int i = 0; i < 600; ++i) ids.push_back(std::to_string(random() % 399 + 1));
    const auto pair = [&](const std::string& id) {
        Clear();
        Put(1, id);
        ASSERT_EQ(Find(1, kFindEQ, 1), id);
        ASSERT_EQ(Find(2, kFindGT, 1), next[id]) << "from " << id;
    };
    for (size_t i = 0; i < 100; ++i) pair(ids[i]);
    const uint64_t before = trips();
    for (size_t i = 100; i < ids.size(); ++i) pair(ids[i]);
    const uint64_t pairs = ids.size() - 100;
    std::printf("%llu round trips for %llu pairs\n", static_cast<unsigned long long>(trips() - before),
                static_cast<unsigned long long>(pairs));
    EXPECT_LE(trips() - before, 2 * pairs + pairs / 25);
}

// A GT from a row whose key is NULL in the nullable index reads the NULL rows
// after it in the order of the primary key: the server takes them along that
// index, it does not sort every NULL row (the plan of the statement the find
// ran has no sort).
TEST_F(EmptyKeyFind, GoingOnFromANullKeyReadsAlongAnIndex) {
    MakeMails("rt7", 4000, 10);
    ASSERT_FALSE(HasFatalFailure());
    admin_.Exec("analyze " + schema_ + ".rt7");
    Clear();
    Put(1, "1000");
    ASSERT_EQ(Find(1, kFindEQ, 1), "1000");
    ASSERT_EQ(Find(2, kFindGT, 1), "1010");
    CDFIndex* keys = file_->dbms->GetDataFlexIndex(file_->tableDefinition, 2);
    ASSERT_NE(keys, nullptr);
    const CFindStatement* statement = keys->GetFindStatement(kFindGT);
    ASSERT_GT(statement->count, 0);
    const std::string text = std::string(statement->selectText) + " where " + statement->conditions[0].condition +
                             statement->OrderOf(0);
    ASSERT_NE(text.find("IS NULL"), std::string::npos) << text;
    admin_.Exec("prepare rt7_gt(varchar, int) as " + text);
    const auto plan = admin_.Rows("explain execute rt7_gt(null, 1000)");
    ASSERT_TRUE(plan.has_value());
    std::string lines;
    for (const auto& row : *plan) lines += *row[0] + "\n";
    EXPECT_EQ(lines.find("Sort"), std::string::npos) << text << "\n" << lines;
    admin_.Exec("deallocate rt7_gt");
}

}  // namespace
