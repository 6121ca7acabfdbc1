// The record's key columns through the entry points: a save or delete
// changes exactly the row the program found, whatever the key's type (text,
// citext, varchar) and whatever columns the column-fetch cache chose for the
// find; walks over indexes with text segments reach every row once.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "support/entry_point_reads.h"
#include "support/host_driver_fixture.h"
#include "support/pg_test_support.h"

namespace {

class KeyColumns : public kvx_test::HostDriverSchemaTest {
protected:
    KeyColumns() : HostDriverSchemaTest("kvx_v19a_", "kvx_v19a_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        // citext lives in a database of its own.
        dbName_ = NewDatabase();
        db_ = std::make_unique<kvx_test::Admin>(dbName_);
        ASSERT_TRUE(db_->Ok()) << db_->Error();
        db_->Exec("create extension citext");
        db_->Exec("create schema " + schema_);
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, dbName_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
    void TearDown() override {
        db_.reset();
        HostDriverSchemaTest::TearDown();
    }

    // Makes the table (then the statements of `extra`), its rows (an insert's
    // source) and its ".int", and opens it.
    void Make(const std::string& table, const std::string& columns, const std::string& rows, int32_t fields,
              const std::vector<std::vector<int32_t>>& indexes, const std::vector<std::string>& extra = {}) {
        db_->Exec("create table " + schema_ + "." + table + " (" + columns + ")");
        for (const std::string& sql : extra) db_->Exec(sql);
        if (!rows.empty()) db_->Exec("insert into " + schema_ + "." + table + " " + rows);
        kvx_test::WriteIntFile(ints_ / (table + ".int"), host_, dbName_, schema_, table, fields, indexes);
        file_ = Open(table, &handle_);
        ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    }

    uint16_t Call(void (*entry)(int32_t)) {
        runtime_.ClearError();
        entry(handle_);
        return runtime_.LastError();
    }
    void Put(int32_t field, const std::string& text) {
        runtime_.ClearError();
        DBDK_FieldPutString(handle_, field, text.data(), 0, static_cast<int32_t>(text.size()));
    }
    std::string Get(int32_t k) { return kvx_test::ReadField(handle_, k); }
    std::string Find(int32_t index, int32_t findType, int32_t k) {
        return kvx_test::FindAndRead(runtime_, handle_, index, findType, k);
    }
    // FIRST then GT to the end (LAST then LT going down), field k of each
    // row; at every row `step` (if any) acts on the record and answers its
    // error, which ends the walk.
    std::vector<std::string> Walk(int32_t index, bool up, int32_t k, std::string* end,
                                  const std::function<uint16_t()>& step = nullptr, size_t limit = 5000) {
        runtime_.ClearError();
        DBDK_FileClear(handle_);
        std::vector<std::string> seen;
        std::string found = Find(index, up ? kFindFirst : kFindLast, k);
        while (found.rfind("error", 0) != 0 && seen.size() < limit) {
            seen.push_back(found);
            if (step) {
                if (const uint16_t error = step()) {
                    *end = "step: error " + std::to_string(error) + " " + runtime_.LastErrorText();
                    return seen;
                }
            }
            found = Find(index, up ? kFindGT : kFindLT, k);
        }
        *end = found;
        return seen;
    }
    std::string Rows(const std::string& sql) { return db_->Value(sql, "<null>"); }

    std::unique_ptr<kvx_test::Admin> db_;
    std::string dbName_;
    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
};

// The second find by the name index fetches the columns the program read
// after the first, the key column among them whatever its type: the save or
// delete that follows changes the row found second, never the first.
TEST_F(KeyColumns, SaveAndDeleteAfterASecondFindChangeTheRowFound) {
    struct Case {
        const char* keyType;
        bool remove;
    };
    int n = 0;
    for (const Case& c : {Case{"text", false}, Case{"text", true}, Case{"citext", false}, Case{"citext", true},
                          Case{"varchar(10)", false}, Case{"varchar(10)", true}}) {
        const std::string table = "tk" + std::to_string(n++);
        SCOPED_TRACE(table + " " + c.keyType + (c.remove ? " delete" : " save"));
        Make(table, std::string("code ") + c.keyType + " primary key, name varchar(10) not null, v int not null",
             "values ('c1', 'a', 1), ('c2', 'b', 2), ('c3', 'c', 3)", 3, {{1}, {2}},
             {"create index on " + schema_ + "." + table + " (name)"});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(Call(DBDK_FileClear), 0);
        Put(2, "a");
        ASSERT_EQ(Find(2, kFindEQ, 3), "1");
        Put(2, "c");
        ASSERT_EQ(Find(2, kFindEQ, 2), "c");
        if (c.remove) {
            EXPECT_EQ(Call(DBDK_RecordDelete), 0) << runtime_.LastErrorText();
        } else {
            Put(3, "77");
            EXPECT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
        }
        EXPECT_EQ(Rows("select string_agg(code || ':' || v, ',' order by code) from " + schema_ + "." + table),
                  c.remove ? "c1:1,c2:2" : "c1:1,c2:2,c3:77");
    }
}

// Walks by a name index over a text primary key: saving every row raises
// each once, deleting every row deletes them all; a walk without saves over
// an index (bigint, text) reaches every row once both ways.
TEST_F(KeyColumns, WalksOverTextKeysReachEveryRowOnce) {
    Make("cust", "code text primary key, name varchar(20) not null, balance int not null",
         "select 'k' || lpad(i::text, 4, '0'), 'n' || lpad(((i * 7919) % 1000)::text, 4, '0'), 0"
         " from generate_series(1, 1000) i",
         3, {{1}, {2, 1}}, {"create index on " + schema_ + ".cust (name, code)"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string cust = schema_ + ".cust";
    std::string end;
    const auto raise = [&] {
        Put(3, std::to_string(std::atoi(Get(3).c_str()) + 1));
        return Call(DBDK_RecordSave);
    };
    EXPECT_EQ(Walk(2, true, 2, &end, raise).size(), 1000u);
    EXPECT_EQ(end, "error 42") << runtime_.LastErrorText();
    EXPECT_EQ(Rows("select count(*) filter (where balance = 1) || '/' || count(*) from " + cust), "1000/1000");
    EXPECT_EQ(Walk(2, false, 2, &end, raise).size(), 1000u);
    EXPECT_EQ(Rows("select count(*) filter (where balance = 2) || '/' || count(*) from " + cust), "1000/1000");

    const auto remove = [&] { return Call(DBDK_RecordDelete); };
    EXPECT_EQ(Walk(2, true, 2, &end, remove, 500).size(), 500u);
    EXPECT_EQ(Rows("select count(*) from " + cust), "500");
    EXPECT_EQ(Walk(2, false, 2, &end, remove).size(), 500u);
    EXPECT_EQ(end, "error 41") << runtime_.LastErrorText();
    EXPECT_EQ(Rows("select count(*) from " + cust), "0");

    Make("nt", "id int primary key, nb bigint not null, tx text not null, v int",
         "select i, i % 7, 't' || (i % 11), i from generate_series(1, 300) i", 4, {{1}, {2, 3, 1}},
         {"create index on " + schema_ + ".nt (nb, tx, id)"});
    ASSERT_FALSE(HasFatalFailure());
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "down");
        // Reading v (no key column) makes the next finds fetch more.
        std::vector<std::string> seen = Walk(2, up, 4, &end);
        EXPECT_EQ(end, up ? "error 42" : "error 41") << runtime_.LastErrorText();
        std::string expected = Rows("select string_agg(v::text, ',' order by nb" + std::string(up ? "" : " desc") +
                                    ", tx" + (up ? "" : " desc") + ", id" + (up ? "" : " desc") + ") from " +
                                    schema_ + ".nt");
        std::string got;
        for (const std::string& id : seen) got += (got.empty() ? "" : ",") + id;
        EXPECT_EQ(got, expected);
    }
}

// An inet primary key: found by the text its field reads (no mask), and the
// save and delete after the find reach its row; walks go in the server's
// order of inet, not of its text.
TEST_F(KeyColumns, InetKeysFindTheirRows) {
    for (const char* type : {"inet", "ipd"}) {
        SCOPED_TRACE(type);
        const std::string table = std::string("k_") + type;
        if (std::string(type) == "ipd") db_->Exec("create domain " + schema_ + ".ipd as inet check (value <> '0.0.0.0')");
        Make(table, std::string("ip ") + (std::string(type) == "ipd" ? schema_ + ".ipd" : type) +
                        " primary key, note varchar(10)",
             "select ('10.0.0.' || i)::inet, 'n' || i from generate_series(1, 12) i", 2, {{1}});
        ASSERT_FALSE(HasFatalFailure());
        const std::string qualified = schema_ + "." + table;
        ASSERT_EQ(Call(DBDK_FileClear), 0);
        Put(1, "10.0.0.2");
        ASSERT_EQ(Find(1, kFindEQ, 2), "n2") << runtime_.LastErrorText();
        EXPECT_EQ(Get(1), "10.0.0.2");
        Put(2, "saved");
        EXPECT_EQ(Call(DBDK_RecordSave), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Rows("select note from " + qualified + " where ip = '10.0.0.2'"), "saved");
        EXPECT_EQ(Call(DBDK_RecordDelete), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Rows("select count(*) from " + qualified), "11");
        for (bool up : {true, false}) {
            std::string end;
            std::vector<std::string> seen = Walk(1, up, 1, &end, nullptr, 50);
            EXPECT_EQ(end, up ? "error 42" : "error 41") << runtime_.LastErrorText();
            std::string got;
            for (const std::string& ip : seen) got += (got.empty() ? "" : ",") + ip;
            EXPECT_EQ(got, Rows("select string_agg(host(ip), ',' order by ip" + std::string(up ? "" : " desc") +
                                ") from " + qualified));
        }
    }
}

// Every type kept as text, in an index (value, id) with NULL in it: walks
// both ways answer the server's ORDER BY of the type, and EQ, GE, GT, LE
// and LT from every row's key and from every value alone answer the row the
// server's order gives.
TEST_F(KeyColumns, KeptAsTextKeysFindAsTheServerOrders) {
    db_->Exec("create type " + schema_ + ".mood as enum ('sad', 'ok', 'happy')");
    db_->Exec("create domain " + schema_ + ".ipd as inet check (value <> '0.0.0.0')");
    struct Kind {
        std::string type;
        std::vector<std::string> values;  // SQL literals
        // The server's order of the type; json has none: no server index
        // can hold it, and it is found and walked by its text.
        std::string order = "v";
    };
    const std::vector<Kind> kinds = {
        {"inet", {"'10.0.0.2'", "'10.0.0.10'", "'10.0.0.2/24'", "'::1'", "'192.168.1.1'"}},
        {"cidr", {"'10.0.0.0/8'", "'10.0.0.0/16'", "'9.0.0.0/8'", "'192.168.0.0/24'"}},
        {schema_ + ".mood", {"'sad'", "'ok'", "'happy'"}},
        {"jsonb", {"'{\"a\": 1}'", "'[1, 2]'", "'\"x\"'", "'10'", "'2'"}},
        {"int4[]", {"'{1,2}'", "'{10}'", "'{2}'", "'{1,2,3}'"}},
        {"interval", {"'1 day'", "'2 hours'", "'25 hours'", "'-1 mon'"}},
        {"macaddr", {"'08:00:2b:01:02:03'", "'08:00:2b:01:02:0a'", "'00:00:00:00:00:01'"}},
        {schema_ + ".ipd", {"'10.0.0.2'", "'10.0.0.10'", "'172.16.0.1'"}},
        {"json", {"'{\"b\": 1}'", "'[1, 2]'", "'10'", "'2'"}, "v::text"},
    };
    for (size_t t = 0; t < kinds.size(); ++t) {
        const Kind& kind = kinds[t];
        SCOPED_TRACE(kind.type);
        const std::string table = "kt" + std::to_string(t);
        const std::string qualified = schema_ + "." + table;
        std::string rows;
        // Each value twice, and NULL twice.
        int id = 0;
        for (int round = 0; round < 2; ++round) {
            for (const std::string& value : kind.values)
                rows += std::string(rows.empty() ? "values " : ", ") + "(" + std::to_string(++id) + ", " + value + ")";
            rows += ", (" + std::to_string(++id) + ", null)";
        }
        std::vector<std::string> index;
        if (kind.order == "v") index.push_back("create unique index on " + qualified + " (v, id)");
        Make(table, "id int4 primary key, v " + kind.type, rows, 2, {{1}, {2, 1}}, index);
        ASSERT_FALSE(HasFatalFailure());
        // The server's order (NULL lowest): id and the value as the field reads it.
        const auto ordered = db_->Rows("select id::text as k, format('%s', v) from " + qualified +
                                       " order by " + kind.order + " nulls first, id");
        ASSERT_TRUE(ordered.has_value());
        std::vector<std::pair<std::string, std::string>> order;
        for (const auto& row : *ordered) order.emplace_back(*row[0], *row[1]);
        std::vector<std::string> ids;
        for (const auto& row : order) ids.push_back(row.first);

        for (bool up : {true, false}) {
            SCOPED_TRACE(up ? "up" : "down");
            std::string end;
            std::vector<std::string> seen = Walk(2, up, 1, &end, nullptr, 50);
            EXPECT_EQ(end, up ? "error 42" : "error 41") << runtime_.LastErrorText();
            if (!up) std::reverse(seen.begin(), seen.end());
            EXPECT_EQ(seen, ids);
        }
        // From every row: the field's own text and id.
        const auto answer = [&](long place) { return place < 0 || place >= static_cast<long>(ids.size())
                                                          ? std::string("error")
                                                          : ids[static_cast<size_t>(place)]; };
        for (size_t i = 0; i < order.size(); ++i) {
            SCOPED_TRACE("row " + order[i].first + " [" + order[i].second + "]");
            struct Probe {
                int32_t findType;
                long place;
            };
            const long at = static_cast<long>(i);
            for (const Probe& probe : {Probe{kFindEQ, at}, Probe{kFindGE, at}, Probe{kFindLE, at},
                                       Probe{kFindGT, at + 1}, Probe{kFindLT, at - 1}}) {
                ASSERT_EQ(Call(DBDK_FileClear), 0);
                Put(1, order[i].first);
                Put(2, order[i].second);
                std::string found = Find(2, probe.findType, 1);
                if (found.rfind("error", 0) == 0) found = "error";
                EXPECT_EQ(found, answer(probe.place)) << probe.findType << " " << runtime_.LastErrorText();
            }
        }
    }
}

}  // namespace
