// Order lines without a NOT NULL unique key against the server: rows share
// whole keys in groups of 1 to 1,000, and every find from the record (GT
// and LT after EQ, GE, a save, a reread, another index) answers the row
// after (before) the record's in the group's order, each row once, also
// while another program updates and deletes rows; a one-row counter table
// without a key hands out each number once to several programs at once.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "pg/cursor_pool.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "support/entry_point_reads.h"
#include "support/host_driver_fixture.h"
#include "support/pg_test_support.h"

namespace {

// Fields of the order lines: 1 order_no, 2 status, 3 code, 4 qty, 5 r (the
// row's label). Indexes: 1 order_no, 2 status, 3 code.
constexpr int32_t kOrderNo = 1, kStatus = 2, kCode = 3, kQty = 4, kLabel = 5;
constexpr int kRows = 5000;

class KeylessGroups : public kvx_test::HostDriverSchemaTest {
protected:
    KeylessGroups() : HostDriverSchemaTest("kvx_v27_", "kvx_v27_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }

    // The order lines, the rows written in an order other than their labels'
    // (the server's places do not follow the labels): groups of equal
    // order_no of the sizes given, cycled to kRows rows. `codeIndex`: code
    // is a unique index over a nullable column (NULL in every tenth row).
    void MakeLines(const std::string& name, bool codeIndex) {
        const std::string table = schema_ + "." + name;
        admin_.Exec("create table " + table +
                    " (order_no int not null, status varchar(8) not null, code varchar(10), qty int not null, r int not null)");
        std::string sizes;
        int total = 0;
        const int cycle[] = {1, 2, 3, 7, 1000, 1, 40, 250, 5, 1, 500, 13, 100, 3, 60};
        for (int i = 0; total < kRows; ++i) {
            const int size = std::min(cycle[i % 15], kRows - total);
            sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
            total += size;
        }
        admin_.Exec("insert into " + table +
                    " select o * 10, (array['held', 'new', 'old'])[r % 3 + 1], case when r % 10 = 0 then null else r::text "
                    "end, 0, r from (select o, row_number() over (order by o, k) as r from unnest(array[" +
                    sizes + "]) with ordinality s(size, o), generate_series(1, size) k) g order by (r * 7919) % 5003");
        admin_.Exec("create index " + name + "_order on " + table + " (order_no)");
        admin_.Exec("create index on " + table + " (status)");
        std::vector<std::vector<int32_t>> indexes = {{kOrderNo}, {kStatus}};
        if (codeIndex) {
            admin_.Exec("create unique index on " + table + " (code)");
            indexes.push_back({kCode});
        }
        admin_.Exec("analyze " + table);
        kvx_test::WriteIntFile(ints_ / (name + ".int"), host_, database_, schema_, name, 5, indexes);
        file_ = Open(name, &handle_);
        ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        name_ = table;
    }

    // Order lines of the test's own shape (the columns of MakeLines, then
    // `more`), filled by the inserts given (`$t` stands for the table),
    // with plain indexes on order_no and status, opened as the file.
    void MakeOwnLines(const std::string& name, const std::string& more, const std::vector<std::string>& fills) {
        name_ = schema_ + "." + name;
        admin_.Exec("create table " + name_ +
                    " (order_no int not null, status varchar(8) not null, code varchar(10), qty int not null, r int "
                    "not null" + more + ")");
        for (std::string fill : fills) {
            for (size_t at; (at = fill.find("$t")) != std::string::npos;) fill.replace(at, 2, name_);
            admin_.Exec(fill);
        }
        admin_.Exec("create index on " + name_ + " (order_no)");
        admin_.Exec("create index on " + name_ + " (status)");
        admin_.Exec("analyze " + name_);
        kvx_test::WriteIntFile(ints_ / (name + ".int"), host_, database_, schema_, name, more.empty() ? 5 : 6,
                               {{kOrderNo}, {kStatus}});
        file_ = Open(name, &handle_);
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
    std::string Get(int32_t k) { return kvx_test::ReadField(handle_, k); }
    // The label of the row found, or "error N".
    std::string Find(int32_t index, int32_t findType) {
        return kvx_test::FindAndRead(runtime_, handle_, index, findType, kLabel);
    }
    std::string Error(const char* what) {
        return runtime_.LastError() ? std::string(what) + ": " + runtime_.LastErrorText() : std::string();
    }
    std::string SaveQty() {
        Put(kQty, std::to_string(std::atoi(Get(kQty).c_str()) + 1));
        runtime_.ClearError();
        DBDK_RecordSave(handle_);
        return Error("save");
    }
    // The labels of the rows holding a value, as the server answers.
    std::vector<std::string> Labels(const std::string& where) {
        std::vector<std::string> labels;
        const auto rows = admin_.Rows("select r from " + name_ + " where " + where);
        if (rows)
            for (const auto& row : *rows) labels.push_back(*row[0]);
        return Sorted(labels);
    }
    static std::vector<std::string> Sorted(std::vector<std::string> labels) {
        std::sort(labels.begin(), labels.end());
        return labels;
    }
    // What one list of labels holds and the other not, both ways.
    static std::string Differences(const std::vector<std::string>& met, const std::vector<std::string>& expected) {
        std::vector<std::string> extra, missed;
        const auto a = Sorted(met), b = Sorted(expected);
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(extra));
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(missed));
        std::string text = std::to_string(a.size()) + " met, " + std::to_string(b.size()) + " expected; extra:";
        for (size_t i = 0; i < extra.size() && i < 10; ++i) text += " " + extra[i];
        text += "; missed:";
        for (size_t i = 0; i < missed.size() && i < 10; ++i) text += " " + missed[i];
        return text;
    }

    // Runs a road's calls, separated by spaces, on the open file by the
    // index given: F and L (GE and LE on an empty key), K2 and E2 (GE and
    // EQ on order_no 2, and so for any digit), G1 and G2 (GT from that
    // order_no put in a cleared record), GT, LT, B (begin), C (commit), A
    // (abort), R (reread), S (qty
    // raised, save); "(...)*" repeats its calls until a find in them
    // answers the end of the file, and a find after that must answer it
    // again. The labels the finds answered go to `met`; the
    // first call that went wrong, or "".
    std::string Walk(int32_t index, const std::string& calls, std::vector<std::string>* met) {
        std::vector<std::string> tokens;
        for (size_t at = 0, end; at < calls.size(); at = end + 1) {
            end = calls.find(' ', at);
            if (end == std::string::npos) end = calls.size();
            if (end > at) tokens.push_back(calls.substr(at, end - at));
        }
        int depth = 0;
        std::string end;
        size_t loop = std::string::npos;
        std::string failure;
        for (size_t i = 0; i < tokens.size() && failure.empty(); ++i) {
            std::string call = tokens[i];
            if (call[0] == '(') {
                loop = i;
                call.erase(0, 1);
            }
            const bool closes = call.size() > 2 && call.compare(call.size() - 2, 2, ")*") == 0;
            if (closes) call.resize(call.size() - 2);
            const std::string where = "call " + std::to_string(i + 1) + " (" + call + ", " +
                                      std::to_string(met->size()) + " lines met)";
            int32_t findType = -1;
            if (call == "F" || call == "L" ||
                (call.size() == 2 && (call[0] == 'K' || call[0] == 'E' || call[0] == 'G') && std::isdigit(call[1]))) {
                Clear();
                if (call.size() == 2) Put(kOrderNo, call.substr(1));
                findType = call == "F" || call == "K2" ? kFindGE
                           : call == "L"              ? kFindLE
                           : call[0] == 'G'           ? kFindGT
                                                      : kFindEQ;
            } else if (call == "GT" || call == "LT") {
                findType = call == "GT" ? kFindGT : kFindLT;
            } else {
                runtime_.ClearError();
                if (call == "B") {
                    DBDK_TransactionStart();
                    ++depth;
                } else if (call == "C" || call == "A") {
                    if (call == "C")
                        DBDK_TransactionCommit();
                    else
                        DBDK_TransactionAbort();
                    --depth;
                } else if (call == "R") {
                    DBDK_FileReread(handle_);
                } else if (call == "S") {
                    SaveQty();
                }
                if (runtime_.LastError())
                    failure = where + ": error " + std::to_string(runtime_.LastError()) + " " + runtime_.LastErrorText();
            }
            if (findType >= 0) {
                const std::string found = Find(index, findType);
                const bool atEnd = found == "error 42" || found == "error 41";
                if (!end.empty()) {
                    if (found != end)
                        failure = where + " after the end answered " + found + " " + runtime_.LastErrorText();
                } else if (atEnd && loop != std::string::npos) {
                    // Out of the repetition.
                    end = found;
                    while (tokens[i].size() < 2 || tokens[i].compare(tokens[i].size() - 2, 2, ")*") != 0) ++i;
                    loop = std::string::npos;
                    continue;
                } else if (found.rfind("error", 0) == 0) {
                    failure = where + ": " + found + " " + runtime_.LastErrorText();
                } else {
                    met->push_back(found);
                }
            }
            if (closes && loop != std::string::npos && failure.empty()) {
                if (met->size() > 10000) failure = where + ": no end";
                i = loop - 1;
            }
        }
        runtime_.ClearError();
        while (depth-- > 0) DBDK_TransactionAbort();
        if (failure.empty() && loop != std::string::npos) failure = "the end was never met";
        return failure;
    }

    int32_t handle_ = 0;
    CDriverFile* file_ = nullptr;
    std::string name_;
    // A batch beside another program (WalkBatchesBesideAnotherProgram).
    struct BatchRoad {
        const char* name;
        int commitEvery;  // lines a transaction holds; 0: the step outside it
        char other;       // what the other program does every 3rd line: insert, update or delete ahead
    };
    // Walks each road on order lines without a unique key and on a keyed
    // copy, logged in as a user that is not a superuser.
    void WalkBatchesBesideAnotherProgram(const std::vector<BatchRoad>& roads);
    // Batches over groups of every size one way (BatchesMeetEveryLineOfGroupsOfEverySize).
    void WalkBatchesOverGroupsOfEverySize(bool up);

    // Logs the driver in as a user that is not a superuser and may read and
    // write the schema's tables made from now on; logged out and dropped
    // with the guard.
    struct ApplicationLogin {
        kvx_test::Admin& admin;
        std::string role;
        ~ApplicationLogin() {
            DBDK_Logout("");
            admin.Exec("drop owned by " + role);
            admin.Exec("drop role if exists " + role);
        }
    };
    std::unique_ptr<ApplicationLogin> LoginAsApplication() {
        std::unique_ptr<ApplicationLogin> login(new ApplicationLogin{admin_, kvx_test::UniqueName("kvx_v27_r_")});
        const std::string& role = login->role;
        admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
        admin_.Exec("grant usage on schema " + schema_ + " to " + role);
        admin_.Exec("alter default privileges in schema " + schema_ +
                    " grant select, insert, update, delete on tables to " + role);
        DBDK_Logout("");
        runtime_.ClearError();
        DBDK_Login((host_ + "//" + database_).c_str(), role.c_str(), ("pw_" + role).c_str());
        return login;
    }
};

// EQ then GT through the whole group and LT before it; scrolling back;
// a save between EQ and GT; GT by another index from a row found by the
// first: each row once, in the index's order.
TEST_F(KeylessGroups, FindsGoOnFromTheRecord) {
    MakeLines("ol", false);
    ASSERT_FALSE(HasFatalFailure());
    // Groups of 1, 7 and 1,000 rows (order_no 10, 40, 50).
    for (const int order : {10, 40, 50, 60}) {
        SCOPED_TRACE("order " + std::to_string(order));
        const std::string key = std::to_string(order);
        Clear();
        Put(kOrderNo, key);
        std::vector<std::string> seen = {Find(kOrderNo, kFindEQ)};
        ASSERT_EQ(seen[0].rfind("error", 0), std::string::npos) << seen[0];
        std::string found;
        while ((found = Find(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == key &&
               seen.size() <= 1001)
            seen.push_back(found);
        EXPECT_EQ(Sorted(seen), Labels("order_no = " + key));
        EXPECT_EQ(Get(kOrderNo), std::to_string(order + 10)) << found;
        // LT from the row EQ finds: the group before.
        Clear();
        Put(kOrderNo, key);
        ASSERT_EQ(Find(kOrderNo, kFindEQ), seen[0]);
        if (order > 10) {
            EXPECT_EQ(Find(kOrderNo, kFindLT).rfind("error", 0), std::string::npos);
            EXPECT_EQ(Get(kOrderNo), std::to_string(order - 10));
        } else {
            EXPECT_EQ(Find(kOrderNo, kFindLT), "error 41");
        }
    }

    // Scrolling back: GE, GT, GT, then LT four times.
    Clear();
    Put(kOrderNo, "40");
    std::vector<std::string> ahead = {Find(kOrderNo, kFindGE), Find(kOrderNo, kFindGT), Find(kOrderNo, kFindGT)};
    EXPECT_EQ(Find(kOrderNo, kFindLT), ahead[1]);
    EXPECT_EQ(Find(kOrderNo, kFindLT), ahead[0]);
    const std::string back1 = Find(kOrderNo, kFindLT);
    EXPECT_EQ(Get(kOrderNo), "30");
    const std::string back2 = Find(kOrderNo, kFindLT);
    EXPECT_EQ(Get(kOrderNo), "30");
    EXPECT_NE(back1, back2);
    EXPECT_EQ(Sorted({ahead[0], ahead[1], ahead[2]}).size(), 3u);

    // EQ, a save, then GT: the rest of the group, each row once.
    Clear();
    Put(kOrderNo, "40");
    std::vector<std::string> saved = {Find(kOrderNo, kFindEQ)};
    EXPECT_EQ(SaveQty(), "");
    std::string found;
    while ((found = Find(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == "40" && saved.size() <= 8)
        saved.push_back(found);
    EXPECT_EQ(Sorted(saved), Labels("order_no = 40"));
    EXPECT_EQ(admin_.Value("select string_agg(r::text, ',') from " + name_ + " where qty <> 0"), saved[0]);

    // GE by order_no, then GT by status to the end: every row after the
    // record's in the status order.
    Clear();
    Put(kOrderNo, "50");
    const std::string start = Find(kOrderNo, kFindGE);
    const std::string status = Get(kStatus);
    std::vector<std::string> after;
    std::string last = status;
    while ((found = Find(kStatus, kFindGT)).rfind("error", 0) != 0 && after.size() <= kRows) {
        after.push_back(found);
        EXPECT_LE(last, Get(kStatus));
        last = Get(kStatus);
    }
    EXPECT_EQ(found, "error 42");
    const std::string place = admin_.Value("select ctid from " + name_ + " where r = " + start);
    // The record's identity (order_no) orders equal statuses, then the
    // rows' places.
    const std::string later = "(status, order_no) > ('" + status + "', 50) or (status = '" + status +
                              "' and order_no = 50 and ctid > '" + place + "')";
    EXPECT_EQ(Sorted(after), Labels(later)) << Differences(after, Labels(later));
}

// A batch update on every row, one way by each index: Begin, Reread, qty
// raised, Save, Commit, then GT (LT); another program updating rows of the
// table meanwhile. Each row reached once and saved once.
TEST_F(KeylessGroups, BatchUpdatesReachEveryRowOnce) {
    MakeLines("bl", false);
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [index, up] : std::vector<std::pair<int32_t, bool>>{{kOrderNo, true}, {kStatus, false}}) {
        SCOPED_TRACE(std::to_string(index) + (up ? " up" : " down"));
        admin_.Exec("update " + name_ + " set qty = 0");
        std::vector<std::string> seen;
        std::set<std::string> changed, refused;
        Clear();
        std::string found = Find(index, up ? kFindFirst : kFindLast);
        std::string failure;
        while (found.rfind("error", 0) != 0 && seen.size() <= kRows) {
            seen.push_back(found);
            // Another program changes a row outside the walk's columns now
            // and then: rows the walk read before the change are refused
            // at their reread.
            if (seen.size() % 97 == 0) {
                const std::string other = std::to_string((seen.size() * 31) % kRows + 1);
                admin_.Exec("update " + name_ + " set code = code where r = " + other);
                changed.insert(other);
            }
            runtime_.ClearError();
            DBDK_TransactionStart();
            DBDK_FileReread(handle_);
            if (runtime_.LastError() != 0) {
                DBDK_TransactionAbort();
                refused.insert(found);
                found = Find(index, up ? kFindGT : kFindLT);
                continue;
            }
            if (!(failure = SaveQty()).empty()) break;
            runtime_.ClearError();
            DBDK_TransactionCommit();
            if (!(failure = Error("commit")).empty()) break;
            found = Find(index, up ? kFindGT : kFindLT);
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(found, up ? "error 42" : "error 41");
        EXPECT_EQ(seen.size(), static_cast<size_t>(kRows));
        EXPECT_EQ(Sorted(seen), Labels("true")) << Differences(seen, Labels("true"));
        for (const std::string& label : refused) EXPECT_TRUE(changed.count(label)) << label << " refused";
        EXPECT_EQ(admin_.Value("select count(*) from " + name_ + " where qty <> 1"), std::to_string(refused.size()));
    }
}

// A reread refused because another program changed the record's row, where
// the fallback by the record's order_no meets other rows of that order
// first (rows of other statuses, written before and never moved): the walk
// by status goes on from the record's own key, never theirs, each row once
// in the index's order, and the record buffer stays the record's. Rows
// around the end of the walk's first block are refused, so that the next
// find reads from the server by the record's key.
TEST_F(KeylessGroups, RefusedRereadKeepsTheWalksKey) {
    // Each order: an 'a' and a 'z' row (labels 2000 + o, 4000 + o), then
    // the 'm' row the walks go through (label o).
    constexpr int kOrders = 1100;
    const std::string orders = "generate_series(1, " + std::to_string(kOrders) + ") o";
    MakeOwnLines("rr", "",
                 {"insert into $t select o * 10, s, null, 0, case s when 'a' then 2000 else 4000 end + o from " +
                      orders + ", unnest(array['a', 'z']) s",
                  "insert into $t select o * 10, 'm', null, 0, o from " + orders});
    ASSERT_FALSE(HasFatalFailure());
    const std::string& table = name_;

    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "down");
        admin_.Exec("update " + table + " set qty = 0 where status = 'm'");
        const auto order = admin_.Rows("select r from " + table + " where status = 'm' order by order_no" +
                                       (up ? "" : " desc"));
        ASSERT_TRUE(order);
        std::vector<std::string> expected;
        for (const auto& row : *order) expected.push_back(*row[0]);
        std::vector<std::string> seen;
        std::set<std::string> changed, refused;
        size_t otherFirst = 0;
        std::string failure;
        Clear();
        Put(kStatus, "m");
        std::string found = Find(kStatus, up ? kFindGE : kFindLE);
        while (found.rfind("error", 0) != 0 && Get(kStatus) == "m" && seen.size() <= expected.size() &&
               failure.empty()) {
            seen.push_back(found);
            const std::string orderNo = Get(kOrderNo), qty = Get(kQty);
            const size_t at = seen.size();
            // Another program changes the record's row (outside the walk's
            // columns): its reread by order_no meets the order's other rows
            // first.
            if ((at >= 990 && at <= 1010) || at % 7 == 0) {
                admin_.Exec("update " + table + " set code = code where r = " + found);
                changed.insert(found);
                if (admin_.Value("select r from " + table + " where order_no = " + orderNo + " order by ctid limit 1") !=
                    found)
                    ++otherFirst;
            }
            runtime_.ClearError();
            DBDK_TransactionStart();
            DBDK_FileReread(handle_);
            if (runtime_.LastError() != 0) {
                const std::string why = runtime_.LastErrorText();
                DBDK_TransactionAbort();
                refused.insert(found);
                if (why.find("changed or deleted by another user") == std::string::npos)
                    failure = found + " refused: " + why;
                // The record stays as the walk found it.
                if (Get(kStatus) != "m" || Get(kOrderNo) != orderNo || Get(kLabel) != found || Get(kQty) != qty)
                    failure = "record " + found + " became " + Get(kLabel) + " " + Get(kStatus) + " " + Get(kOrderNo);
                found = Find(kStatus, up ? kFindGT : kFindLT);
                continue;
            }
            if (changed.count(found)) failure = "reread of " + found + " not refused";
            if (failure.empty()) failure = SaveQty();
            runtime_.ClearError();
            DBDK_TransactionCommit();
            if (failure.empty()) failure = Error("commit");
            found = Find(kStatus, up ? kFindGT : kFindLT);
        }
        EXPECT_EQ(failure, "");
        // Past the walk's rows: the first of the other status beyond them.
        EXPECT_EQ(found, up ? "4001" : std::to_string(2000 + kOrders));
        EXPECT_EQ(otherFirst, changed.size());
        EXPECT_EQ(refused, changed);
        // Each row once, in the index's order.
        size_t same = 0;
        while (same < seen.size() && same < expected.size() && seen[same] == expected[same]) ++same;
        EXPECT_EQ(same, expected.size()) << "first difference at " << same << ": "
                                         << (same < seen.size() ? seen[same] : "end") << " for "
                                         << (same < expected.size() ? expected[same] : "end") << "; "
                                         << Differences(seen, expected);
        EXPECT_EQ(admin_.Value("select count(*) from " + table + " where status = 'm' and qty <> 1"),
                  std::to_string(refused.size()));
    }
}

// A line added to an order that holds other lines, its note left to the
// column's default (read back from the server on use): the next saves of
// the record land on its own row, never on another line of the order, and
// the note read is its own.
TEST_F(KeylessGroups, SavesAfterAnInsertLandOnTheNewRow) {
    MakeOwnLines("ni", ", note varchar(10) not null default 'dflt'",
                 {"insert into $t (order_no, status, qty, r, note) select 40, 'held', 0, k, 'n' || k from "
                  "generate_series(1, 5) k"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string& table = name_;
    // A new line of order 40 (qty 5), its note left to the default; the
    // save's error, or "".
    const auto add = [&](const std::string& label) {
        Clear();
        Put(kOrderNo, "40");
        Put(kStatus, "new");
        Put(kQty, "5");
        Put(kLabel, label);
        runtime_.ClearError();
        DBDK_RecordSave(handle_);
        return Error("insert");
    };
    const auto save = [&](const std::string& qty) {
        Put(kQty, qty);
        runtime_.ClearError();
        DBDK_RecordSave(handle_);
        return Error("update");
    };
    const std::string lines = "select string_agg(r || ':' || qty || ':' || note, ',' order by r) from " + table;
    ASSERT_EQ(add("99"), "");
    EXPECT_EQ(save("6"), "");
    EXPECT_EQ(save("7"), "");
    EXPECT_EQ(Get(6), "dflt");
    EXPECT_EQ(Get(kLabel), "99");
    EXPECT_EQ(admin_.Value(lines), "1:0:n1,2:0:n2,3:0:n3,4:0:n4,5:0:n5,99:7:dflt");

    // Another line added the same way, then changed by another program
    // before the record's next save: the save is refused and changes no
    // line.
    ASSERT_EQ(add("98"), "");
    admin_.Exec("update " + table + " set code = 'other' where r = 98");
    EXPECT_NE(save("8"), "");
    EXPECT_EQ(Get(kLabel), "98");
    EXPECT_EQ(admin_.Value(lines), "1:0:n1,2:0:n2,3:0:n3,4:0:n4,5:0:n5,98:5:dflt,99:7:dflt");

    // A line added and then deleted by the program: its own row goes.
    ASSERT_EQ(add("97"), "");
    EXPECT_EQ(Get(6), "dflt");
    runtime_.ClearError();
    DBDK_RecordDelete(handle_);
    EXPECT_EQ(Error("delete"), "");
    EXPECT_EQ(admin_.Value("select string_agg(r::text, ',' order by r) from " + table), "1,2,3,4,5,98,99");
}

// Another program deletes the record's line and leaves one other line of
// the order: the record's save, reread and delete are refused, and the
// line left is never changed in its place; also where the order's two
// lines were the table's only rows (found by GE), the table holding one
// row after the delete.
TEST_F(KeylessGroups, ChangesNeverReachTheLineLeftAfterTheRecordsWasDeleted) {
    const auto refused = [&](const char* road, const std::string& order, int32_t findType) {
        SCOPED_TRACE(std::string(road) + ", order " + order);
        const std::string lines = "select string_agg(r || ':' || qty, ',' order by r) from " + name_;
        Clear();
        Put(kOrderNo, order);
        const std::string found = Find(kOrderNo, findType);
        ASSERT_EQ(found.rfind("error", 0), std::string::npos) << found;
        admin_.Exec("delete from " + name_ + " where r = " + found);
        const std::string expected = admin_.Value(lines);
        runtime_.ClearError();
        if (road[0] == 's') {
            EXPECT_NE(SaveQty(), "");
        } else if (road[0] == 'r') {
            DBDK_TransactionStart();
            DBDK_FileReread(handle_);
            const std::string reread = Error("reread");
            EXPECT_NE(reread, "");
            if (reread.empty()) {
                EXPECT_EQ(SaveQty(), "");
            }
            runtime_.ClearError();
            if (reread.empty())
                DBDK_TransactionCommit();
            else
                DBDK_TransactionAbort();
        } else {
            DBDK_RecordDelete(handle_);
            EXPECT_NE(Error("delete"), "");
        }
        EXPECT_EQ(admin_.Value(lines), expected);
    };
    MakeOwnLines("dl", "", {"insert into $t (order_no, status, qty, r) values (70, 'a', 0, 1), (70, 'b', 0, 2), "
                            "(80, 'a', 0, 3), (80, 'b', 0, 4), (90, 'a', 0, 5), (90, 'b', 0, 6)"});
    ASSERT_FALSE(HasFatalFailure());
    refused("save", "70", kFindEQ);
    refused("reread", "80", kFindEQ);
    refused("delete", "90", kFindEQ);
    for (const char* road : {"save", "reread", "delete"}) {
        MakeOwnLines(std::string("dl") + road[0], "",
                     {"insert into $t (order_no, status, qty, r) values (1000, 'a', 0, 1), (1000, 'b', 0, 2)"});
        ASSERT_FALSE(HasFatalFailure());
        refused(road, "1000", kFindGE);
    }
}

// A table of one row per code under a plain index (no unique key): a
// record whose code named its row alone when found is read again by the
// code after another program's update or the program's own rolled-back
// save, as on a keyed table, and its save then stores the value given.
TEST_F(KeylessGroups, RecordsWhoseKeyNamedOneRowAreReadAgainByIt) {
    const std::string table = schema_ + ".solo";
    admin_.Exec("create table " + table + " (code int not null, qty int not null)");
    admin_.Exec("insert into " + table + " select c, 0 from generate_series(1, 9) c");
    admin_.Exec("create index on " + table + " (code)");
    kvx_test::WriteIntFile(ints_ / "solo.int", host_, database_, schema_, "solo", 2, {{1}});
    file_ = Open("solo", &handle_);
    ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    const auto qty = [&](int code) {
        return admin_.Value("select qty from " + table + " where code = " + std::to_string(code));
    };
    // Begin, Reread, qty raised by one, Save, then Commit (else Abort):
    // the qty the reread read, or the first error.
    const auto change = [&](bool commit) {
        runtime_.ClearError();
        DBDK_TransactionStart();
        DBDK_FileReread(handle_);
        std::string failure = Error("reread");
        const std::string read = Get(2);
        if (failure.empty()) {
            Put(2, std::to_string(std::atoi(read.c_str()) + 1));
            DBDK_RecordSave(handle_);
            failure = Error("save");
        }
        runtime_.ClearError();
        if (commit && failure.empty()) {
            DBDK_TransactionCommit();
            failure = Error("commit");
        } else {
            DBDK_TransactionAbort();
        }
        return failure.empty() ? read : failure;
    };
    int code = 0;
    for (const int32_t findType : {kFindEQ, kFindGE}) {
        SCOPED_TRACE(findType == kFindEQ ? "EQ" : "GE");
        // Another program's update.
        Clear();
        Put(1, std::to_string(++code));
        ASSERT_EQ(kvx_test::FindAndRead(runtime_, handle_, 1, findType, 1), std::to_string(code));
        admin_.Exec("update " + table + " set qty = qty + 100 where code = " + std::to_string(code));
        EXPECT_EQ(change(true), "100");
        EXPECT_EQ(qty(code), "101");
        // The program's own save rolled back, then again (also after
        // another program's update).
        for (const bool other : {false, true}) {
            Clear();
            Put(1, std::to_string(++code));
            ASSERT_EQ(kvx_test::FindAndRead(runtime_, handle_, 1, findType, 1), std::to_string(code));
            EXPECT_EQ(change(false), "0");
            if (other) admin_.Exec("update " + table + " set qty = qty + 100 where code = " + std::to_string(code));
            EXPECT_EQ(change(true), other ? "100" : "0");
            EXPECT_EQ(qty(code), other ? "101" : "1");
        }
    }
}

// A walk through an order's lines whose transaction saves (or deletes) the
// record and is rolled back goes on from the record: each line once, also
// after a committed save of the record, a step into the order before, or a
// commit in place of the rollback.
TEST_F(KeylessGroups, WalksGoOnOnceAfterARolledBackChange) {
    MakeOwnLines("rb", "", {"insert into $t (order_no, status, qty, r) values (7, 'a', 0, 34), (7, 'b', 0, 32), "
                            "(8, 'a', 0, 40), (7, 'c', 0, 35), (7, 'd', 0, 33), (6, 'a', 0, 20), (7, 'e', 0, 31)"});
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> lines = Labels("order_no = 7");
    struct Road {
        const char* name;
        int steps;        // GTs before the change
        bool committed;   // a save outside any transaction first
        bool remove;      // the transaction deletes the record
        bool commit;      // and commits
    };
    const Road roads[] = {
        {"save, abort", 0, false, false, false},      {"delete, abort", 0, false, true, false},
        {"saved, save, abort", 0, true, false, false}, {"step, saved, save, abort", 2, true, false, false},
        {"step, delete, abort", 2, false, true, false}, {"save, commit", 0, false, false, true},
        {"delete, commit", 1, false, true, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        Clear();
        Put(kOrderNo, "7");
        std::vector<std::string> seen = {Find(kOrderNo, kFindEQ)};
        for (int i = 0; i < road.steps; ++i) seen.push_back(Find(kOrderNo, kFindGT));
        if (road.committed) ASSERT_EQ(SaveQty(), "");
        runtime_.ClearError();
        DBDK_TransactionStart();
        DBDK_FileReread(handle_);
        ASSERT_EQ(Error("reread"), "");
        if (road.remove) {
            DBDK_RecordDelete(handle_);
            EXPECT_EQ(Error("delete"), "");
        } else {
            EXPECT_EQ(SaveQty(), "");
        }
        runtime_.ClearError();
        if (road.commit)
            DBDK_TransactionCommit();
        else
            DBDK_TransactionAbort();
        std::string found;
        while ((found = Find(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == "7" && seen.size() <= 10)
            seen.push_back(found);
        EXPECT_EQ(found, "40");
        std::vector<std::string> expected = lines;
        if (road.remove && road.commit) expected.erase(std::find(expected.begin(), expected.end(), seen[road.steps]));
        if (road.remove && road.commit) seen.erase(seen.begin() + road.steps);
        EXPECT_EQ(Sorted(seen), expected);
        admin_.Exec("delete from " + name_);
        admin_.Exec("insert into " + name_ + " (order_no, status, qty, r) values (7, 'a', 0, 34), (7, 'b', 0, 32), "
                    "(8, 'a', 0, 40), (7, 'c', 0, 35), (7, 'd', 0, 33), (6, 'a', 0, 20), (7, 'e', 0, 31)");
    }
}

// The empty key of a unique index over a nullable column: EQ finds a row
// holding NULL, GT every other one; a walk through a group of 1,000 with
// another program updating rows ahead and deleting some meanwhile, the
// walk saving every row: each row once, the saves refused only for rows
// the other program changed.
TEST_F(KeylessGroups, GroupsHoldAgainstAnotherProgram) {
    MakeLines("nl", true);
    ASSERT_FALSE(HasFatalFailure());
    Clear();
    Put(kCode, "");
    std::vector<std::string> all = {Find(3, kFindEQ)};
    std::string found;
    while ((found = Find(3, kFindGT)).rfind("error", 0) != 0 && all.size() <= kRows) all.push_back(found);
    EXPECT_EQ(found, "error 42");
    // The rows holding NULL come first in the index's order, each once,
    // then every other row.
    const std::vector<std::string> nulls = Labels("code is null");
    ASSERT_GE(all.size(), nulls.size());
    EXPECT_EQ(Sorted(std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(nulls.size()))), nulls);
    EXPECT_EQ(Sorted(all), Labels("true")) << Differences(all, Labels("true"));

    // order_no 50 holds 1,000 rows.
    const std::vector<std::string> group = Labels("order_no = 50");
    ASSERT_EQ(group.size(), 1000u);
    Clear();
    Put(kOrderNo, "50");
    std::vector<std::string> seen = {Find(kOrderNo, kFindEQ)};
    std::set<std::string> changed, deleted, saved, refused;
    const auto act = [&] {
        const std::string target = group[(seen.size() * 389) % group.size()];
        if (seen.size() % 5 == 0 && !deleted.count(target)) {
            admin_.Exec("update " + name_ + " set qty = qty + 100 where r = " + target);
            changed.insert(target);
        }
        if (seen.size() % 23 == 0) {
            const std::string gone = group[(seen.size() * 613) % group.size()];
            admin_.Exec("delete from " + name_ + " where r = " + gone);
            deleted.insert(gone);
        }
        if (SaveQty().empty())
            saved.insert(seen.back());
        else
            refused.insert(seen.back());
    };
    act();
    while ((found = Find(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == "50" && seen.size() <= 1001) {
        seen.push_back(found);
        act();
    }
    EXPECT_EQ(Get(kOrderNo), "60");
    std::vector<std::string> sorted = Sorted(seen);
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "a row twice: " << *std::adjacent_find(sorted.begin(), sorted.end()) << " " << Differences(seen, group);
    std::vector<std::string> missed;
    for (const std::string& r : group)
        if (!std::binary_search(sorted.begin(), sorted.end(), r) && !deleted.count(r)) missed.push_back(r);
    EXPECT_TRUE(missed.empty()) << missed.size() << " rows missed, the first " << missed.front();
    // A save lands only on a row no other program changed since the walk
    // read it; every other row of the group was saved once.
    size_t kept = 0;
    for (const std::string& r : saved) kept += deleted.count(r) ? 0 : 1;
    EXPECT_EQ(admin_.Value("select count(*) from " + name_ + " where order_no = 50 and qty in (1, 101)"),
              std::to_string(kept));
    for (const std::string& r : refused) EXPECT_TRUE(changed.count(r) || deleted.count(r)) << r << " refused";
    EXPECT_EQ(saved.size() + refused.size(), seen.size());
    EXPECT_EQ(admin_.Value("select count(*) from " + name_ + " where order_no = 50 and qty not in (0, 1, 100, 101)"),
              "0");
}

// A group far larger than a block (24,000 rows of one order_no, 3 rows
// before and after it): walks both ways from a cleared buffer, a GE
// scrolling forward and back across a block's end, EQ then GT, and a
// batch update across a block's end with another program updating and
// deleting rows of the group meanwhile. Each row once, and no find leaves the driver holding
// more than about a block of rows.
TEST_F(KeylessGroups, LargeGroupsAreReadInBlocks) {
    const std::string name = "lg";
    name_ = schema_ + "." + name;
    constexpr int kGroup = 24000;
    admin_.Exec("create table " + name_ +
                " (order_no int not null, status varchar(8) not null, code varchar(10), qty int not null, r int not null)");
    admin_.Exec("insert into " + name_ + " select case when r <= 3 then 10 when r <= " + std::to_string(kGroup + 3) +
                " then 20 else 30 end, 'new', null, 0, r from generate_series(1, " + std::to_string(kGroup + 6) +
                ") r order by (r * 7919) % " + std::to_string(kGroup + 7));
    admin_.Exec("create index on " + name_ + " (order_no)");
    admin_.Exec("create index on " + name_ + " (status)");
    admin_.Exec("analyze " + name_);
    kvx_test::WriteIntFile(ints_ / (name + ".int"), host_, database_, schema_, name, 5, {{kOrderNo}, {kStatus}});
    file_ = Open(name, &handle_);
    ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
    auto* api = dynamic_cast<CPgSqlApi*>(file_->dbms);
    ASSERT_NE(api, nullptr);
    // What the driver's cursors hold after a find: the largest result, in
    // rows and in bytes, of all of them at any find of a road.
    size_t heldRows = 0, heldBytes = 0;
    const auto measure = [&] {
        size_t bytes = 0;
        for (int32_t i = 0; i < api->CursorPool().Size(); ++i) {
            const CPgCursor* cursor = api->CursorPool().At(i);
            if (!cursor || !cursor->m_Result) continue;
            heldRows = std::max(heldRows, static_cast<size_t>(PQntuples(cursor->m_Result)));
            bytes += PQresultMemorySize(cursor->m_Result);
        }
        heldBytes = std::max(heldBytes, bytes);
    };
    const auto step = [&](int32_t index, int32_t findType) {
        std::string found = Find(index, findType);
        measure();
        return found;
    };
    // A block holds 1,000 rows (1,001 read to see where the next begins):
    // some 200 bytes a row here, a whole group 24 times that.
    const auto bounded = [&](const char* road) {
        EXPECT_LE(heldRows, 1001u) << road;
        EXPECT_LE(heldBytes, 600000u) << road;
        heldRows = heldBytes = 0;
    };
    const std::vector<std::string> all = Labels("true");
    const std::vector<std::string> group = Labels("order_no = 20");
    ASSERT_EQ(group.size(), static_cast<size_t>(kGroup));

    // FIRST then GT to the end; LAST then LT to the start.
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "down");
        Clear();
        std::vector<std::string> seen;
        std::vector<int> keys;
        std::string found = step(kOrderNo, up ? kFindFirst : kFindLast);
        while (found.rfind("error", 0) != 0 && seen.size() <= all.size()) {
            seen.push_back(found);
            keys.push_back(std::atoi(Get(kOrderNo).c_str()));
            found = step(kOrderNo, up ? kFindGT : kFindLT);
        }
        EXPECT_EQ(found, up ? "error 42" : "error 41");
        EXPECT_EQ(Sorted(seen), all) << Differences(seen, all);
        if (!up) std::reverse(keys.begin(), keys.end());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        bounded(up ? "FIRST, GT" : "LAST, LT");
    }

    // GE from a key, GT across the block's end, LT back over the same rows
    // and on into the group before.
    Clear();
    Put(kOrderNo, "20");
    std::vector<std::string> ahead = {step(kOrderNo, kFindGE)};
    for (int i = 0; i < 1500; ++i) ahead.push_back(step(kOrderNo, kFindGT));
    EXPECT_EQ(Get(kOrderNo), "20");
    for (size_t i = ahead.size() - 1; i-- > 0;) {
        const std::string back = step(kOrderNo, kFindLT);
        if (back != ahead[i]) {
            ADD_FAILURE() << "LT " << ahead.size() - 1 - i << " answered " << back << ", not " << ahead[i];
            break;
        }
    }
    EXPECT_EQ(step(kOrderNo, kFindLT).rfind("error", 0), std::string::npos);
    EXPECT_EQ(Get(kOrderNo), "10");
    EXPECT_EQ(Sorted(ahead).size(), ahead.size());
    bounded("GE, GT, LT");

    // EQ then GT through the group.
    Clear();
    Put(kOrderNo, "20");
    std::vector<std::string> equal = {step(kOrderNo, kFindEQ)};
    std::string found;
    while ((found = step(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == "20" &&
           equal.size() <= group.size())
        equal.push_back(found);
    EXPECT_EQ(Get(kOrderNo), "30");
    EXPECT_EQ(Sorted(equal), group) << Differences(equal, group);
    bounded("EQ, GT");

    // A batch update over 300 rows of the group across a block's end
    // (Begin, Reread, qty raised, Save, Commit; now and then a rollback
    // instead), then GT to its end; another program updating rows ahead
    // and deleting some meanwhile.
    Clear();
    Put(kOrderNo, "20");
    std::vector<std::string> seen = {step(kOrderNo, kFindGE)};
    while (seen.size() < 900) seen.push_back(step(kOrderNo, kFindGT));
    std::set<std::string> changed, deleted, refused, saved, rolledBack;
    std::string failure;
    while (seen.size() <= 1200 && failure.empty()) {
        if (seen.size() % 25 == 0) {
            const std::string target = group[(seen.size() * 389) % group.size()];
            admin_.Exec("update " + name_ + " set qty = qty + 100 where r = " + target);
            changed.insert(target);
            const std::string gone = group[(seen.size() * 613) % group.size()];
            if (!changed.count(gone)) {
                admin_.Exec("delete from " + name_ + " where r = " + gone);
                deleted.insert(gone);
            }
        }
        runtime_.ClearError();
        DBDK_TransactionStart();
        DBDK_FileReread(handle_);
        if (runtime_.LastError() != 0) {
            DBDK_TransactionAbort();
            refused.insert(seen.back());
        } else if ((failure = SaveQty()).empty() && seen.size() % 100 == 0) {
            // The program rolls its own save back: the walk goes on.
            runtime_.ClearError();
            DBDK_TransactionAbort();
            failure = Error("abort");
            rolledBack.insert(seen.back());
        } else if (failure.empty()) {
            runtime_.ClearError();
            DBDK_TransactionCommit();
            failure = Error("commit");
            saved.insert(seen.back());
        }
        if (!failure.empty()) break;
        found = step(kOrderNo, kFindGT);
        if (found.rfind("error", 0) == 0 || Get(kOrderNo) != "20") break;
        seen.push_back(found);
    }
    EXPECT_EQ(failure, "");
    while ((found = step(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == "20" &&
           seen.size() <= group.size())
        seen.push_back(found);
    EXPECT_EQ(Get(kOrderNo), "30");
    std::vector<std::string> sorted = Sorted(seen);
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << Differences(seen, group);
    std::vector<std::string> missed;
    for (const std::string& r : group)
        if (!std::binary_search(sorted.begin(), sorted.end(), r) && !deleted.count(r)) missed.push_back(r);
    EXPECT_TRUE(missed.empty()) << missed.size() << " rows missed, the first " << missed.front();
    for (const std::string& r : refused) EXPECT_TRUE(changed.count(r) || deleted.count(r)) << r << " refused";
    size_t kept = 0;
    for (const std::string& r : saved) kept += deleted.count(r) ? 0 : 1;
    EXPECT_EQ(saved.size() + refused.size() + rolledBack.size(), 301u);
    EXPECT_GE(rolledBack.size(), 3u);
    EXPECT_EQ(admin_.Value("select count(*) from " + name_ + " where qty in (1, 101)"), std::to_string(kept));
    bounded("batch");
}

// Inside a transaction a find locks the rows it reads, a block at most,
// never a whole group of equal keys it has not reached (5,000 rows of one
// order_no): GT from a record found outside the transaction, GE then GT
// inside it, and walks both ways through the group inside one
// transaction, each row once, while another program updates rows ahead
// of the walk without waiting; a walk whose every step is a transaction of
// its own.
TEST_F(KeylessGroups, FindsInATransactionLockOnlyWhatTheyRead) {
    constexpr int kGroup = 5000;
    MakeOwnLines("tl", "", {"insert into $t (order_no, status, qty, r) select case when r <= 3 then 10 when r <= " +
                                std::to_string(kGroup + 3) + " then 20 else 30 end, 'new', 0, r from "
                                "generate_series(1, " + std::to_string(kGroup + 6) + ") r"});
    ASSERT_FALSE(HasFatalFailure());
    // The rows of the group another program can lock now.
    const auto free = [&] {
        return std::atoi(admin_.Value("select count(*) from (select 1 from " + name_ +
                                      " where order_no = 20 for update skip locked) s").c_str());
    };
    const auto begin = [&] {
        runtime_.ClearError();
        DBDK_TransactionStart();
        ASSERT_EQ(Error("begin"), "");
    };
    const auto abort = [&] {
        runtime_.ClearError();
        DBDK_TransactionAbort();
        EXPECT_EQ(Error("abort"), "");
    };
    // Two blocks at most: the one a GE reads, the one the group's walk reads.
    constexpr int kLocked = 2 * 1001;

    // GE and GT outside the transaction, then GT inside it.
    Clear();
    Put(kOrderNo, "20");
    ASSERT_EQ(Find(kOrderNo, kFindGE).rfind("error", 0), std::string::npos);
    ASSERT_EQ(Find(kOrderNo, kFindGT).rfind("error", 0), std::string::npos);
    begin();
    ASSERT_EQ(Find(kOrderNo, kFindGT).rfind("error", 0), std::string::npos);
    // The row handed over alone.
    EXPECT_EQ(free(), kGroup - 1);
    abort();

    // GE then GT inside the transaction; then on through the whole group,
    // another program updating a row ahead now and then (it never waits
    // for the walk): each row once, up to a row the other program changed,
    // which is not handed over as read and unlocked: the find is refused.
    const std::vector<std::string> group = Labels("order_no = 20");
    ASSERT_EQ(group.size(), static_cast<size_t>(kGroup));
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "up" : "down");
        Clear();
        Put(kOrderNo, "20");
        begin();
        std::vector<std::string> seen = {Find(kOrderNo, up ? kFindGE : kFindLE)};
        seen.push_back(Find(kOrderNo, up ? kFindGT : kFindLT));
        EXPECT_GE(free(), kGroup - kLocked);
        std::set<std::string> updated;
        std::set<std::string> met(seen.begin(), seen.end());
        std::string found;
        while ((found = Find(kOrderNo, up ? kFindGT : kFindLT)).rfind("error", 0) != 0 && Get(kOrderNo) == "20" &&
               seen.size() <= group.size()) {
            seen.push_back(found);
            met.insert(found);
            if (seen.size() % 500 != 0) continue;
            // A row not met yet, far ahead of the walk.
            for (const std::string& r : group) {
                if (met.count(r) || updated.count(r)) continue;
                if (admin_.Value("select count(*) from (select 1 from " + name_ + " where r = " + r +
                                 " for update skip locked) s") != "1")
                    continue;
                admin_.Exec("update " + name_ + " set qty = qty + 7 where r = " + r);
                updated.insert(r);
                break;
            }
        }
        std::vector<std::string> once = Sorted(seen);
        EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << Differences(seen, group);
        if (found.rfind("error", 0) == 0 && Get(kOrderNo) == "20") {
            EXPECT_NE(runtime_.LastErrorText().find("changed or deleted by another user"), std::string::npos)
                << found << " " << runtime_.LastErrorText();
            EXPECT_FALSE(updated.empty());
            for (const std::string& r : updated) EXPECT_EQ(met.count(r), 0u) << r << " handed over after its change";
        } else {
            EXPECT_EQ(Get(kOrderNo), up ? "30" : "10");
            EXPECT_EQ(Sorted(seen), group) << Differences(seen, group);
        }
        EXPECT_GE(updated.size(), 1u);
        abort();
        admin_.Exec("update " + name_ + " set qty = 0");
    }

    // A group first read inside a transaction, the record saved there and
    // committed, then GT to the group's end outside any: each row once.
    Clear();
    Put(kOrderNo, "20");
    begin();
    std::vector<std::string> steps = {Find(kOrderNo, kFindGE)};
    for (int i = 0; i < 3; ++i) steps.push_back(Find(kOrderNo, kFindGT));
    runtime_.ClearError();
    DBDK_FileReread(handle_);
    EXPECT_EQ(Error("reread"), "");
    EXPECT_EQ(SaveQty(), "");
    runtime_.ClearError();
    DBDK_TransactionCommit();
    EXPECT_EQ(Error("commit"), "");
    std::string next;
    while ((next = Find(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == "20" &&
           steps.size() <= group.size())
        steps.push_back(next);
    EXPECT_EQ(Get(kOrderNo), "30");
    EXPECT_EQ(Sorted(steps), group) << Differences(steps, group);
    admin_.Exec("update " + name_ + " set qty = 0");

    // Every step a transaction of its own (Begin, GT, Reread, qty raised,
    // Save, Commit; now and then Abort, after which the record is the row
    // before the transaction and its next step finds the rolled-back row
    // again), then GT to the group's end outside any: each row once, saved
    // once.
    Clear();
    Put(kOrderNo, "20");
    std::vector<std::string> seen = {Find(kOrderNo, kFindGE)};
    std::set<std::string> rolledBack;
    std::string failure, found;
    while (seen.size() < 1500 && failure.empty()) {
        begin();
        if ((found = Find(kOrderNo, kFindGT)).rfind("error", 0) == 0 || Get(kOrderNo) != "20") break;
        seen.push_back(found);
        runtime_.ClearError();
        DBDK_FileReread(handle_);
        if ((failure = Error("reread")).empty()) failure = SaveQty();
        runtime_.ClearError();
        if (seen.size() % 100 == 0 && !rolledBack.count(found)) {
            DBDK_TransactionAbort();
            rolledBack.insert(found);
            seen.pop_back();
        } else {
            DBDK_TransactionCommit();
        }
        if (failure.empty()) failure = Error("end");
    }
    EXPECT_EQ(failure, "");
    while ((found = Find(kOrderNo, kFindGT)).rfind("error", 0) != 0 && Get(kOrderNo) == "20" &&
           seen.size() <= group.size())
        seen.push_back(found);
    EXPECT_EQ(Get(kOrderNo), "30");
    EXPECT_EQ(Sorted(seen), group) << Differences(seen, group);
    EXPECT_EQ(admin_.Value("select count(*) from " + name_ + " where qty = 1"), std::to_string(1500 - 1));
}

// A walk left half-way through a group larger than a block: its server
// cursor is closed as the program leaves the group (a find on another key,
// a Clear, a close), not kept till the table's next group or the session's
// end; a reread of the record and a step on keep it.
TEST_F(KeylessGroups, LeavingALargeGroupClosesItsCursor) {
    MakeOwnLines("lc", "", {"insert into $t (order_no, status, qty, r) select case when r <= 2500 then 20 else 30 "
                            "end, 'new', 0, r from generate_series(1, 2510) r"});
    ASSERT_FALSE(HasFatalFailure());
    const auto cursors = [&] {
        PGconn* connection = file_->dbms->CurrentConnectionHandle();
        PGresult* result = PQexec(connection, "select count(*) from pg_cursors where name like 'kvx_group%'");
        std::string count = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "failed";
        PQclear(result);
        return count;
    };
    const std::string table = "lc";
    // "transaction": the walk and the find on another key inside the
    // driver's transaction; its cursor is closed there, not left to the
    // commit to keep (and fill with the group's rows). "taken": the
    // program closed the cursor itself meanwhile: the driver's failed close
    // leaves the transaction whole.
    for (const char* road : {"find", "clear", "close", "transaction", "taken"}) {
        SCOPED_TRACE(road);
        const bool inTransaction = road[0] == 't';
        if (inTransaction) {
            runtime_.ClearError();
            DBDK_TransactionStart();
            ASSERT_EQ(Error("begin"), "");
        }
        Clear();
        Put(kOrderNo, "20");
        ASSERT_EQ(Find(kOrderNo, kFindGE).rfind("error", 0), std::string::npos);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(Find(kOrderNo, kFindGT).rfind("error", 0), std::string::npos);
        EXPECT_EQ(cursors(), "1");
        runtime_.ClearError();
        DBDK_FileReread(handle_);
        EXPECT_EQ(Error("reread"), "");
        EXPECT_EQ(Find(kOrderNo, kFindGT).rfind("error", 0), std::string::npos);
        EXPECT_EQ(cursors(), "1");
        if (road[1] == 'a') PQclear(PQexec(file_->dbms->CurrentConnectionHandle(), "close all"));
        if (road[0] == 'f' || inTransaction) {
            Put(kOrderNo, "30");
            EXPECT_EQ(Find(kOrderNo, kFindEQ).rfind("error", 0), std::string::npos);
        } else if (road[0] == 'c' && road[1] == 'l' && road[2] == 'e') {
            Clear();
        } else {
            DBDK_FileClose(handle_, 0);
            file_ = Open(table, &handle_);
            ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        }
        EXPECT_EQ(cursors(), "0");
        if (inTransaction) {
            EXPECT_EQ(PQtransactionStatus(file_->dbms->CurrentConnectionHandle()), PQTRANS_INTRANS);
            runtime_.ClearError();
            DBDK_TransactionCommit();
            EXPECT_EQ(Error("commit"), "");
            EXPECT_EQ(cursors(), "0");
        }
    }
}

// The connection lost in the middle of a walk through a group larger than
// a block: the walk goes on from the record on a new session (the find
// that met the loss may report it), each row once, and no find holds more
// than a block of rows.
TEST_F(KeylessGroups, ALostConnectionInALargeGroupReadsOnInBlocks) {
    MakeOwnLines("lg2", "", {"insert into $t (order_no, status, qty, r) select case when r <= 2500 then 20 else 30 "
                             "end, 'new', 0, r from generate_series(1, 2510) r"});
    ASSERT_FALSE(HasFatalFailure());
    auto* api = dynamic_cast<CPgSqlApi*>(file_->dbms);
    ASSERT_NE(api, nullptr);
    size_t heldRows = 0;
    const auto step = [&](int32_t findType) {
        const std::string found = Find(kOrderNo, findType);
        for (int32_t i = 0; i < api->CursorPool().Size(); ++i) {
            const CPgCursor* cursor = api->CursorPool().At(i);
            if (cursor && cursor->m_Result)
                heldRows = std::max(heldRows, static_cast<size_t>(PQntuples(cursor->m_Result)));
        }
        return found;
    };
    const std::vector<std::string> group = Labels("order_no = 20");
    Clear();
    Put(kOrderNo, "20");
    std::vector<std::string> seen = {step(kFindGE)};
    while (seen.size() < 1200) seen.push_back(step(kFindGT));
    const int pid = PQbackendPID(file_->dbms->CurrentConnectionHandle());
    admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
    // The find that meets the loss may report it; the next goes on.
    std::string found;
    int lost = 0;
    while (seen.size() <= group.size()) {
        found = step(kFindGT);
        if (found.rfind("error", 0) == 0 && lost++ == 0) continue;
        if (found.rfind("error", 0) == 0 || Get(kOrderNo) != "20") break;
        seen.push_back(found);
    }
    EXPECT_LE(lost, 1);
    EXPECT_EQ(Get(kOrderNo), "30") << found << " " << runtime_.LastErrorText();
    EXPECT_EQ(Sorted(seen), group) << Differences(seen, group);
    EXPECT_LE(heldRows, 1001u);
}

// Programs taking numbers from a one-row counter table without a key, with
// and without SYSTEM_FILE YES: the driver's program (Begin, Reread, the
// number raised, Save, Commit) beside others taking numbers on their own
// connections at the same time. Each number once, none lost.
TEST_F(KeylessGroups, CounterTablesHandOutEachNumberOnce) {
    // "indexed": no flag, and a plain index on the note that the ".int"
    // names: a key no unique index guards, on a table whose only row is
    // the record's whatever another program wrote into it. "two rows": the
    // same with another row under another key, the record found by EQ on
    // its own: a key that named one row when found names the record's.
    for (const char* kind : {"no flag", "flagged", "indexed", "two rows"}) {
        const bool flagged = kind[0] == 'f';
        for (const int programs : {2, 8}) {
            SCOPED_TRACE(std::string(kind) + ", " + std::to_string(programs) + " programs");
            const std::string name =
                std::string(kind[0] == 'f' ? "cf" : kind[0] == 'i' ? "ci" : kind[0] == 't' ? "ct" : "cn") +
                std::to_string(programs);
            const bool indexed = kind[0] == 'i' || kind[0] == 't';
            const std::string table = schema_ + "." + name;
            admin_.Exec("create table " + table + " (next_number int, note varchar(10))");
            admin_.Exec("insert into " + table + " values (1000, 'n')");
            if (kind[0] == 't') admin_.Exec("insert into " + table + " values (5000, 'm')");
            if (indexed) {
                admin_.Exec("create index on " + table + " (note)");
                kvx_test::WriteIntFile(ints_ / (name + ".int"), host_, database_, schema_, name, 2, {{2}});
            } else {
                std::ofstream out(ints_ / (name + ".int"));
                out << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
                    << schema_ << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME " << name << "\n"
                    << (flagged ? "SYSTEM_FILE YES\n" : "") << "NUMBER_DF_FIELDS 2\nFIELD_NUMBER 1\nFIELD_NUMBER 2\n";
            }
            file_ = Open(name, &handle_);
            ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
            Clear();
            if (kind[0] == 't') {
                Put(2, "n");
                ASSERT_EQ(kvx_test::FindAndRead(runtime_, handle_, 1, kFindEQ, 1), "1000");
            } else {
                ASSERT_EQ(kvx_test::FindAndRead(runtime_, handle_, 0, kFindGE, 1), "1000");
            }
            const int each = programs == 2 ? 100 : 50;
            std::vector<std::vector<int>> taken(static_cast<size_t>(programs));
            std::atomic<int> failures{0};
            // The others keep pace with the driver's program (the i-th
            // number of each once the driver's took i), so that its
            // rereads meet their updates.
            std::atomic<int> driverTook{0};
            std::atomic<bool> driverDone{false};
            std::vector<std::thread> others;
            for (int p = 1; p < programs; ++p)
                others.emplace_back([&, p] {
                    kvx_test::Admin program(database_);
                    for (int i = 0; i < each; ++i) {
                        while (driverTook.load() < i && !driverDone.load()) std::this_thread::yield();
                        const std::string number = program.Value("update " + table +
                                                                 " set next_number = next_number + 1 where note = 'n' "
                                                                 "returning next_number - 1");
                        if (number.empty())
                            ++failures;
                        else
                            taken[static_cast<size_t>(p)].push_back(std::atoi(number.c_str()));
                    }
                });
            std::string failure;
            for (int i = 0; i < each && failure.empty(); ++i) {
                runtime_.ClearError();
                DBDK_TransactionStart();
                DBDK_FileReread(handle_);
                if (!(failure = Error("reread")).empty()) {
                    failure += " (error " + std::to_string(runtime_.LastError()) + ")";
                    DBDK_TransactionAbort();
                    break;
                }
                const std::string number = Get(1);
                Put(1, std::to_string(std::atoi(number.c_str()) + 1));
                runtime_.ClearError();
                DBDK_RecordSave(handle_);
                if (!(failure = Error("save")).empty()) {
                    DBDK_TransactionAbort();
                    break;
                }
                runtime_.ClearError();
                DBDK_TransactionCommit();
                if ((failure = Error("commit")).empty()) taken[0].push_back(std::atoi(number.c_str()));
                ++driverTook;
            }
            driverDone = true;
            for (std::thread& other : others) other.join();
            EXPECT_EQ(failure, "");
            EXPECT_EQ(failures.load(), 0);
            EXPECT_EQ(taken[0].size(), static_cast<size_t>(each));
            std::vector<int> all;
            for (const auto& numbers : taken) all.insert(all.end(), numbers.begin(), numbers.end());
            std::sort(all.begin(), all.end());
            std::vector<int> expected(all.size());
            for (size_t i = 0; i < expected.size(); ++i) expected[i] = 1000 + static_cast<int>(i);
            EXPECT_EQ(all, expected) << "each number once, none lost";
            EXPECT_EQ(admin_.Value("select string_agg(next_number || note, ',' order by note) from " + table),
                      (kind[0] == 't' ? "5000m," : "") + std::to_string(1000 + all.size()) + "n");
        }
    }
}

}  // namespace

// The roads DataFlex programs walk order lines by (FIRST, GE, EQ or LAST,
// then GT or LT; Begin, Reread, Save, Commit or Abort at each line; a walk
// inside one transaction or beside them), on lines of five an order under
// a plain index, the same lines with a primary key, and an order of 2,500
// lines ending the table: every line reached once, none passed over, and a
// find past the end answers the end again.
TEST_F(KeylessGroups, WalksGoOnFromTheRecordOnEveryRoad) {
    struct Road {
        const char* calls;
        bool ordersOnly;  // starts at order 2
        bool large;       // walked on the large order too
    };
    const Road roads[] = {
        {"F GT GT B (GT)* C", false, true},
        {"K2 GT B (GT)* C", true, false},
        {"F (B GT C)*", false, false},
        {"F GT (B R S GT C)*", false, true},
        {"L LT B (LT)* C", false, false},
        {"L (B R S C LT)*", false, false},
        {"F (B R S C GT)* GT", false, false},
        {"E2 (B R S C GT)*", true, false},
        {"E2 GT B (GT)* C", true, false},
        {"E2 (GT)* GT", true, true},
        {"F (B R S A B R S C GT)*", false, false},
        {"E2 (B R S A S GT)*", true, false},
    };
    const std::string fill = "insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10 + l from "
                             "generate_series(1, 4) o, generate_series(1, 5) l order by (o * 10 + l) * 7 % 11, l";
    for (const char* kind : {"plain index", "primary key", "large order"}) {
        SCOPED_TRACE(kind);
        const std::string name = std::string("w") + kind[0] + kind[1];
        const int32_t index = kOrderNo;
        if (kind[0] == 'l') {
            MakeOwnLines(name, "", {"insert into $t (order_no, status, qty, r) select case when r <= 5 then 1 else 2 "
                                    "end, 'new', 0, r from generate_series(1, 2505) r"});
        } else {
            MakeOwnLines(name, "", {fill, kind[0] == 'p' ? "alter table $t add primary key (r)" : "select 1"});
        }
        ASSERT_FALSE(HasFatalFailure());
        for (const Road& road : roads) {
            if (kind[0] == 'l' && !road.large) continue;
            SCOPED_TRACE(road.calls);
            std::vector<std::string> met;
            EXPECT_EQ(Walk(index, road.calls, &met), "");
            const std::vector<std::string> expected = Labels(road.ordersOnly ? "order_no >= 2" : "true");
            EXPECT_EQ(Sorted(met), expected) << Differences(met, expected);
        }
    }
}

// A walk through an order of 300 lines whose session ends halfway (its
// backend terminated), then the record saved (in a transaction or not),
// read again or left as it is, with or without saves at every line before:
// the walk goes on from the record, every line once, or is refused with a
// text saying that the session ended; never a line passed over. LT after
// the save answers the line before the record's.
TEST_F(KeylessGroups, WalksAfterALostSessionPassNoLineOver) {
    MakeOwnLines("lost", "", {"insert into $t (order_no, status, qty, r) select case when r <= 5 then 1 when r <= 305 "
                              "then 2 else 3 end, 'new', 0, r from generate_series(1, 310) r order by r * 7 % 311"});
    ASSERT_FALSE(HasFatalFailure());
    struct Road {
        const char* before;  // at each of the first 150 lines
        const char* after;   // once the session ended
    };
    const Road roads[] = {
        {"GT", "B R S C (GT)*"}, {"GT", "S (GT)*"},     {"GT", "R (GT)*"},
        {"GT", "(GT)*"},         {"GT", "B R S C LT"},  {"B R S C GT", "(B R S C GT)*"},
        {"B R S C GT", "R (GT)*"}, {"GT", "B R S A (GT)*"},
    };
    const std::vector<std::string> lines = Labels("order_no >= 2");
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.before) + " / " + road.after);
        std::string head = "E2";
        for (int i = 0; i < 149; ++i) head += std::string(" ") + road.before;
        std::vector<std::string> met;
        ASSERT_EQ(Walk(kOrderNo, head, &met), "");
        ASSERT_EQ(met.size(), 150u);
        const int pid = PQbackendPID(file_->dbms->CurrentConnectionHandle());
        admin_.Value("select pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
        const std::string failure = Walk(kOrderNo, road.after, &met);
        std::vector<std::string> once = Sorted(met);
        if (std::string(road.after).find("LT") != std::string::npos) {
            if (failure.empty()) EXPECT_EQ(met.back(), met[148]);
            else EXPECT_NE(failure.find("session that has ended"), std::string::npos) << failure;
            once = Sorted(std::vector<std::string>(met.begin(), met.begin() + 150));
        }
        EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << Differences(met, lines);
        if (std::string(road.after).find("LT") != std::string::npos) continue;
        if (failure.empty()) {
            EXPECT_EQ(once, lines) << Differences(met, lines);
        } else {
            EXPECT_NE(failure.find("session that has ended"), std::string::npos) << failure;
            // Lines of the next order only once this one's were all met.
            const size_t inOrder = static_cast<size_t>(std::count_if(
                met.begin(), met.end(), [](const std::string& label) { return std::atoi(label.c_str()) <= 305; }));
            if (inOrder < 300) EXPECT_EQ(inOrder, met.size()) << Differences(met, lines);
        }
        admin_.Exec("update " + name_ + " set qty = 0");
    }
}

// After the program's own save or delete rolled back, the record is its
// row as it was before the transaction: it is read again, saved and walked
// on from, with no other program running.
TEST_F(KeylessGroups, ARolledBackChangeLeavesTheRecordItsRow) {
    MakeOwnLines("ab", "", {"insert into $t (order_no, status, qty, r) values (1000, 'new', 0, 1), (1000, 'new', 0, 2), "
                            "(1001, 'new', 0, 3)"});
    ASSERT_FALSE(HasFatalFailure());
    for (const bool remove : {false, true}) {
        for (const bool inTransaction : {true, false}) {
            SCOPED_TRACE(std::string(remove ? "delete" : "save") + ", abort, then a save " +
                         (inTransaction ? "after a reread" : "alone"));
            Clear();
            Put(kOrderNo, "1000");
            const std::string first = Find(kOrderNo, kFindEQ);
            ASSERT_EQ(first.rfind("error", 0), std::string::npos) << first;
            runtime_.ClearError();
            DBDK_TransactionStart();
            DBDK_FileReread(handle_);
            ASSERT_EQ(Error("reread"), "");
            if (remove) {
                DBDK_RecordDelete(handle_);
                EXPECT_EQ(Error("delete"), "");
            } else {
                Put(kStatus, "billed");
                EXPECT_EQ(SaveQty(), "");
            }
            runtime_.ClearError();
            DBDK_TransactionAbort();
            EXPECT_EQ(Error("abort"), "");
            if (inTransaction) {
                DBDK_TransactionStart();
                DBDK_FileReread(handle_);
                EXPECT_EQ(Error("reread"), "");
                EXPECT_EQ(Get(kStatus), "new");
                EXPECT_EQ(Get(kLabel), first);
            }
            Put(kStatus, "billed");
            Put(kQty, "1");
            runtime_.ClearError();
            DBDK_RecordSave(handle_);
            EXPECT_EQ(Error("save"), "");
            runtime_.ClearError();
            if (inTransaction) DBDK_TransactionCommit();
            EXPECT_EQ(Error("commit"), "");
            EXPECT_EQ(admin_.Value("select string_agg(r || status || qty, ',' order by r) from " + name_),
                      first == "1" ? "1billed1,2new0,3new0" : "1new0,2billed1,3new0");
            // The walk goes on from the record: the order's other line.
            const std::string next = Find(kOrderNo, kFindGT);
            EXPECT_EQ(next, first == "1" ? "2" : "1");
            admin_.Exec("update " + name_ + " set status = 'new', qty = 0");
        }
    }
}

// Walks begun inside a transaction that go on after its commit, as batches
// that commit every few lines do, on order lines written out of key order
// (four orders of five lines) under a plain index, the same lines with a
// primary key, and a system file of five rows: every line reached once,
// none passed over, each line saved once where the road saves, and no step
// refused.
TEST_F(KeylessGroups, WalksGoOnAcrossTheirTransactionsCommits) {
    struct Road {
        const char* calls;
        bool ordersOnly;  // starts after order 1: not on the system file
        bool saves;       // every line met is saved once
    };
    const Road roads[] = {
        // A one-row GT from a key inside the transaction, then steps after
        // its commit.
        {"B G1 C (B GT C)*", true, false},
        {"B G1 GT GT C (GT)*", true, false},
        {"B G1 GT C (B R S GT C)* ", true, false},
        // A walk begun in the transaction, its steps locked, then batches.
        {"B F (R S GT R S GT R S GT C B)* C", false, true},
        {"B F R S C (GT)*", false, false},
        {"B F GT C (B GT C)*", false, false},
        {"B L C (LT)*", false, false},
        {"B L C B (LT)* C", false, false},
        {"B L (R S LT R S LT C B)* C", false, true},
        {"F (B R S C GT)*", false, true},
        {"L (B R S C LT)*", false, true},
    };
    const std::string fill = "insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10 + l from "
                             "generate_series(1, 4) o, generate_series(1, 5) l order by (o * 10 + l) * 7 % 11, l";
    for (const char* kind : {"plain index", "primary key", "system file"}) {
        SCOPED_TRACE(kind);
        const std::string name = std::string("c") + kind[0] + kind[1];
        int32_t index = kOrderNo;
        if (kind[0] == 's') {
            name_ = schema_ + "." + name;
            admin_.Exec("create table " + name_ +
                        " (order_no int not null, status varchar(8) not null, code varchar(10), qty int not null, r "
                        "int not null)");
            admin_.Exec("insert into " + name_ + " (order_no, status, qty, r) select 1, 'new', 0, l from "
                        "generate_series(1, 5) l order by l * 3 % 5");
            std::ofstream out(ints_ / (name + ".int"));
            out << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
                << schema_ << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME " << name
                << "\nSYSTEM_FILE YES\nNUMBER_DF_FIELDS 5\n";
            out.close();
            file_ = Open(name, &handle_);
            ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
            index = 0;
        } else {
            MakeOwnLines(name, "", {fill, kind[0] == 'p' ? "alter table $t add primary key (r)" : "select 1"});
        }
        ASSERT_FALSE(HasFatalFailure());
        for (const Road& road : roads) {
            if (road.ordersOnly && index == 0) continue;
            SCOPED_TRACE(road.calls);
            std::vector<std::string> met;
            EXPECT_EQ(Walk(index, road.calls, &met), "");
            const std::vector<std::string> expected = Labels(road.ordersOnly ? "order_no >= 2" : "true");
            EXPECT_EQ(Sorted(met), expected) << Differences(met, expected);
            if (road.saves) {
                EXPECT_EQ(Labels("qty = 1"), expected) << Differences(Labels("qty = 1"), expected);
            }
            admin_.Exec("update " + name_ + " set qty = 0");
        }
    }
}

// Inside a transaction, another program changes lines of the group the walk
// goes through and commits: a line is handed over as the server now holds
// it and locked, or the find is refused with a text; never as it was read
// before the change, unlocked.
TEST_F(KeylessGroups, ALockingFindNeverHandsALineChangedSinceItWasRead) {
    MakeOwnLines("ch", "", {"insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10 + l from "
                            "generate_series(1, 4) o, generate_series(1, 5) l order by (o * 10 + l) * 7 % 11, l"});
    ASSERT_FALSE(HasFatalFailure());
    // Begin, EQ on order 3 (the order's lines read as a group), GT; GT
    // from order 2 (a walk's block read without locks), Begin, GT.
    for (const bool eq : {true, false}) {
        SCOPED_TRACE(eq ? "Begin, EQ, GT" : "GT, Begin, GT");
        Clear();
        Put(kOrderNo, eq ? "3" : "2");
        runtime_.ClearError();
        if (eq) DBDK_TransactionStart();
        std::vector<std::string> met = {Find(kOrderNo, eq ? kFindEQ : kFindGT)};
        if (!eq) DBDK_TransactionStart();
        met.push_back(Find(kOrderNo, kFindGT));
        ASSERT_EQ(Get(kOrderNo), "3") << met.back();
        // The other program: qty 100 on the order's lines not met yet that
        // it can lock.
        std::string list;
        for (const std::string& label : met) list += (list.empty() ? "" : ",") + label;
        const auto changed = admin_.Rows("update " + name_ + " set qty = 100 where r in (select r from " + name_ +
                                         " where order_no = 3 and r not in (" + list +
                                         ") for update skip locked) returning r");
        ASSERT_TRUE(changed);
        ASSERT_GE(changed->size(), 2u);
        for (int i = 0; i < 3; ++i) {
            const std::string found = Find(kOrderNo, kFindGT);
            SCOPED_TRACE("step " + std::to_string(i) + ": " + found);
            if (found.rfind("error", 0) == 0) {
                EXPECT_NE(runtime_.LastErrorText(), "");
                EXPECT_NE(found, "error 42");
                break;
            }
            if (Get(kOrderNo) != "3") break;
            EXPECT_EQ(Get(kQty), admin_.Value("select qty from " + name_ + " where r = " + found));
            EXPECT_EQ(admin_.Value("select count(*) from (select 1 from " + name_ + " where r = " + found +
                                   " for update skip locked) s"),
                      "0")
                << "the line handed over is locked";
        }
        runtime_.ClearError();
        DBDK_TransactionAbort();
        admin_.Exec("update " + name_ + " set qty = 0");
    }
}

// A walk from an EQ that saves each line in a transaction of its own (the
// line and the next step), with the step past the order's last line
// aborted once and done again: the group the record stood in is given back
// with it, so the step from the order's last line answers the next order's
// first line again, never a line of the order already met (the lines saved
// before moved to new places in the table).
TEST_F(KeylessGroups, AnAbortPastTheGroupsEndGivesTheGroupBack) {
    MakeOwnLines("ag", "", {"insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10 + l from "
                            "generate_series(1, 4) o, generate_series(1, 5) l order by (o * 10 + l) * 7 % 11, l"});
    ASSERT_FALSE(HasFatalFailure());
    Clear();
    Put(kOrderNo, "2");
    std::vector<std::string> met = {Find(kOrderNo, kFindEQ)};
    ASSERT_EQ(met.back().rfind("error", 0), std::string::npos) << met.back();
    bool aborted = false;
    while (met.size() < 12 && Get(kOrderNo) == "2") {
        runtime_.ClearError();
        DBDK_TransactionStart();
        DBDK_FileReread(handle_);
        ASSERT_EQ(Error("reread"), "") << met.back();
        ASSERT_EQ(Get(kLabel), met.back());
        ASSERT_EQ(SaveQty(), "");
        const std::string next = Find(kOrderNo, kFindGT);
        ASSERT_EQ(next.rfind("error", 0), std::string::npos) << next << " " << runtime_.LastErrorText();
        runtime_.ClearError();
        if (Get(kOrderNo) != "2" && !aborted) {
            aborted = true;
            DBDK_TransactionAbort();
            ASSERT_EQ(Error("abort"), "");
            EXPECT_EQ(Get(kLabel), met.back()) << "the abort gives the record back";
            continue;
        }
        DBDK_TransactionCommit();
        ASSERT_EQ(Error("commit"), "");
        met.push_back(next);
    }
    EXPECT_TRUE(aborted);
    ASSERT_EQ(met.size(), 6u);
    EXPECT_EQ(admin_.Value("select order_no from " + name_ + " where r = " + met.back()), "3");
    met.pop_back();
    EXPECT_EQ(Sorted(met), Labels("order_no = 2"));
    EXPECT_EQ(Labels("qty = 1"), Labels("order_no = 2"));
}

// Inside one transaction the walk leaves an order whose lines it read before
// the transaction, reads the lines of another order (several), and the
// program aborts: the record given back goes on in its own order as it was
// read, so that from it every line is met once, in key order, never one
// twice or passed over (lines saved before the transaction have moved to
// new places since, and an EQ placed its line first). A group larger than a
// block, held by a server cursor that the transaction let go, may refuse
// the step instead, with a text.
TEST_F(KeylessGroups, AnAbortAfterAnotherGroupGivesTheRecordsGroupBack) {
    struct Road {
        std::string before;  // ends on a line of an order read before the transaction
        const char* inside;  // Begin, steps into another order, Abort
        const char* after;
        const char* lines;   // the lines before and after must meet
        bool large;
    };
    // Near the end of an order of 1,200 lines, after none saved, its first
    // saved, or the line before the record's saved.
    std::string deep = "E2", deepSaved = "E2 R S", deepSavedLate = "E2";
    for (int i = 0; i < 1197; ++i) {
        deep += " GT";
        deepSaved += " GT";
        deepSavedLate += i == 1196 ? " R S GT" : " GT";
    }
    const Road roads[] = {
        {"E2 GT", "B GT GT GT GT GT GT R GT A", "(GT)*", "order_no >= 2", false},
        {"E2 R S GT R S GT", "B R S GT R S GT R S GT R S GT R S GT R S GT R S GT A", "(GT)*", "order_no >= 2", false},
        {"E2 GT", "B E3 GT GT A", "(GT)*", "order_no >= 2", false},
        {"E2 R S GT", "B GT GT GT GT GT R GT GT A", "(B R S C GT)*", "order_no >= 2", false},
        {"L LT LT LT LT LT R LT", "B LT LT LT LT LT LT R LT A", "(LT)*", "true", false},
        {"L LT LT LT LT LT R S LT R S LT", "B R S LT R S LT R S LT R S LT R S LT R S LT R LT A", "(LT)*", "true",
         false},
        {deep, "B GT GT GT GT R GT A", "(GT)*", "order_no >= 2", true},
        {deepSaved, "B GT GT GT GT R GT A", "(GT)*", "order_no >= 2", true},
        {deepSavedLate, "B GT GT GT GT R GT A", "(GT)*", "order_no >= 2", true},
        {deepSavedLate, "B GT GT GT GT R GT A", "B A (GT)*", "order_no >= 2", true},
    };
    MakeOwnLines("aa", "", {"insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10 + l from "
                            "generate_series(1, 4) o, generate_series(1, 5) l order by (o * 10 + l) * 7 % 11, l"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string small = name_;
    const int32_t smallHandle = handle_;
    CDriverFile* const smallFile = file_;
    MakeOwnLines("aal", "", {"insert into $t (order_no, status, qty, r) select case when r <= 5 then 1 when r <= 1205 "
                             "then 2 else 3 end, 'new', 0, r from generate_series(1, 1210) r order by r * 7 % 1213"});
    ASSERT_FALSE(HasFatalFailure());
    const std::string large = name_;
    const int32_t largeHandle = handle_;
    CDriverFile* const largeFile = file_;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.before.substr(0, 20) + " / " + road.inside);
        name_ = road.large ? large : small;
        handle_ = road.large ? largeHandle : smallHandle;
        file_ = road.large ? largeFile : smallFile;
        std::map<std::string, int> order;
        if (const auto rows = admin_.Rows("select r, order_no from " + name_))
            for (const auto& row : *rows) order[*row[0]] = std::atoi(row[1]->c_str());
        std::vector<std::string> met, dropped;
        ASSERT_EQ(Walk(kOrderNo, road.before, &met), "");
        ASSERT_EQ(Walk(kOrderNo, road.inside, &dropped), "");
        const std::string failure = Walk(kOrderNo, road.after, &met);
        const std::vector<std::string> expected = Labels(road.lines);
        const std::vector<std::string> once = Sorted(met);
        EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end()) << Differences(met, expected);
        const bool down = std::string(road.after).find("LT") != std::string::npos;
        for (size_t i = 1; i < met.size(); ++i)
            EXPECT_TRUE(down ? order[met[i]] <= order[met[i - 1]] : order[met[i]] >= order[met[i - 1]])
                << "line " << met[i] << " after " << met[i - 1];
        if (road.large && !failure.empty())
            EXPECT_NE(failure.find("find the record again"), std::string::npos) << failure;
        else
            EXPECT_EQ(failure, "");
        if (failure.empty()) EXPECT_EQ(once, expected) << Differences(met, expected);
        admin_.Exec("update " + name_ + " set qty = 0");
    }
}

// Batches that go on across their commits while another program works on
// the lines ahead (order entry beside invoicing), on order lines without a
// unique key and on a keyed copy of them, the walk logged in as a user that
// is not a superuser: every line still there is met once, every line
// inserted ahead is met, a line changed ahead is met as the server holds it
// then, a line deleted ahead is passed over, and no step or reread is
// refused.
TEST_F(KeylessGroups, BatchesBesideAnotherProgramMeetEveryLineThere) {
    WalkBatchesBesideAnotherProgram({
        {"each line, inserts two orders ahead", 1, 'i'}, {"every 5 lines, inserts ahead", 5, 'i'},
        {"each line, changes ahead", 1, 'u'},            {"every 5 lines, deletes ahead", 5, 'd'},
        {"each line, deletes ahead", 1, 'd'},
        // The lines of the record's order and the next that the walk has
        // not met yet.
        {"every 2 lines, changes in the record's order", 2, 's'}, {"each line, deletes in the record's order", 1, 'z'},
    });
}

// As above, the step from each line taken outside its transaction.
TEST_F(KeylessGroups, StepsOutsideTheBatchesTransactionsMeetEveryLineThere) {
    WalkBatchesBesideAnotherProgram({
        {"step outside, changes ahead", 0, 'u'},
        {"step outside, inserts and deletes ahead", 0, 'x'},
        {"step outside, changes in the record's order", 0, 's'},
        {"step outside, deletes in the record's order", 0, 'z'},
    });
}

void KeylessGroups::WalkBatchesBesideAnotherProgram(const std::vector<BatchRoad>& roads) {
    const auto login = LoginAsApplication();
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    const std::string fill = "insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10 + l from "
                             "generate_series(1, 60) o, generate_series(1, 5) l order by (o * 10 + l) * 7 % 601";
    for (const bool keyed : {false, true}) {
        MakeOwnLines(keyed ? "bk" : "bn", "", {fill});
        ASSERT_FALSE(HasFatalFailure());
        if (keyed) {
            // Its index 1 is order_no and the line's label, a primary key.
            admin_.Exec("alter table " + name_ + " add primary key (order_no, r)");
            kvx_test::WriteIntFile(ints_ / "bk.int", host_, database_, schema_, "bk", 5, {{kOrderNo, kLabel}, {kStatus}});
            file_ = Open("bk", &handle_);
            ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        }
        for (const BatchRoad& road : roads) {
            SCOPED_TRACE(std::string(keyed ? "keyed copy, " : "no unique key, ") + road.name);
            int inserted = 10000;
            std::vector<std::string> met, failures;
            std::map<std::string, int> changes;  // label -> the other program's updates of it
            const auto fail = [&](const std::string& what) {
                failures.push_back(what + " after " + std::to_string(met.size()) + " lines: " +
                                   std::to_string(runtime_.LastError()) + " " + runtime_.LastErrorText());
            };
            // The other program, between the walk's transactions: a line of
            // the order two ahead of the record's.
            const auto other = [&](size_t count) {
                const int ahead = std::atoi(Get(kOrderNo).c_str()) + 2;
                const std::string line = std::to_string(ahead * 10 + static_cast<int>(count % 5) + 1);
                const char what = road.other == 'x' ? (count % 2 ? 'i' : 'd') : road.other;
                if (what == 's' || what == 'z') {
                    const int order = ahead - 2;
                    // The record (met at the next line) neither.
                    std::string list = "," + Get(kLabel);
                    for (const std::string& label : met) list += "," + label;
                    const auto done = admin_.Rows(std::string(what == 's' ? "update " : "delete from ") + name_ +
                                                  (what == 's' ? " set qty = qty + 100" : "") + " where order_no in (" +
                                                  std::to_string(order) + ", " + std::to_string(order + 1) +
                                                  ") and r not in (0" + list + ") returning r");
                    if (done && what == 's')
                        for (const auto& row : *done) ++changes[*row[0]];
                } else if (what == 'i') {
                    admin_.Exec("insert into " + name_ + " (order_no, status, qty, r) values (" +
                                std::to_string(ahead) + ", 'new', 0, " + std::to_string(++inserted) + ")");
                } else if (what == 'u') {
                    const auto done = admin_.Rows("update " + name_ + " set qty = qty + 100 where r = " + line +
                                                  " returning r");
                    if (done && !done->empty()) ++changes[line];
                } else {
                    admin_.Exec("delete from " + name_ + " where r = " + line);
                }
            };
            bool inTransaction = false;
            const auto begin = [&] {
                runtime_.ClearError();
                DBDK_TransactionStart();
                inTransaction = runtime_.LastError() == 0;
            };
            const auto commit = [&] {
                runtime_.ClearError();
                DBDK_TransactionCommit();
                inTransaction = false;
                if (runtime_.LastError()) fail("commit");
            };
            Clear();
            if (road.commitEvery > 0) begin();
            std::string found = Find(kOrderNo, kFindGE);
            while (failures.empty() && found.rfind("error", 0) != 0 && met.size() < 1000) {
                met.push_back(found);
                if (!inTransaction) begin();
                runtime_.ClearError();
                DBDK_FileReread(handle_);
                if (runtime_.LastError()) fail("reread of " + found);
                if (Get(kLabel) != found) failures.push_back("the reread of " + found + " read " + Get(kLabel));
                if (const std::string saved = SaveQty(); !saved.empty()) fail(saved);
                if (road.commitEvery == 0) commit();
                found = Find(kOrderNo, kFindGT);
                if (road.commitEvery > 0 && met.size() % static_cast<size_t>(road.commitEvery) == 0) commit();
                if (!inTransaction && met.size() % 3 == 0 && found.rfind("error", 0) != 0) other(met.size());
            }
            if (found != "error 42") failures.push_back("the walk ended at " + found + " after " +
                                                        std::to_string(met.size()) + " lines: " + runtime_.LastErrorText());
            if (inTransaction) commit();
            EXPECT_EQ(failures, std::vector<std::string>());
            const std::vector<std::string> there = Labels("true");
            const std::vector<std::string> once = Sorted(met);
            EXPECT_TRUE(std::adjacent_find(once.begin(), once.end()) == once.end()) << Differences(met, there);
            EXPECT_TRUE(once == there) << Differences(met, there);
            // Each line met was saved once, over the other program's changes.
            std::string wrong;
            if (const auto rows = admin_.Rows("select r, qty from " + name_))
                for (const auto& row : *rows)
                    if (std::atoi(row[1]->c_str()) != 1 + 100 * changes[*row[0]] && wrong.size() < 200)
                        wrong += " " + *row[0] + " qty " + *row[1];
            EXPECT_EQ(wrong, "");
            admin_.Exec("truncate " + name_);
            std::string refill = fill;
            refill.replace(refill.find("$t"), 2, name_);
            admin_.Exec(refill);
        }
    }
}

// A batch whose step from each line is taken outside its transaction, where
// another program changes lines of the record's order that the walk met
// (their new versions cannot be told from lines of the order it has not
// met), and may change a line it has not met and insert lines into the
// order. Each line met once; a line of the order not met is met, or a find
// from the record was refused before the walk went on: never passed over
// unsaid. Where only lines met were changed, the walk goes on unrefused, as
// on the keyed copy.
TEST_F(KeylessGroups, AStepOutsideNeverPassesOverUnsaidALineItCannotPlace) {
    const auto login = LoginAsApplication();
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    const std::string fill = "insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10 + l from "
                             "generate_series(1, 20) o, generate_series(1, 5) l order by (o * 10 + l) * 7 % 211";
    struct Road {
        const char* name;
        int metChanged;  // lines met of the record's order, but the record's
        bool notMetChanged;
        int inserted;
    };
    const Road roads[] = {
        {"a line met changed", 1, false, 0},
        {"a line met changed, a line inserted", 1, false, 1},
        {"two lines met changed, a line inserted", 2, false, 1},
        {"a line met and a line not met changed, a line inserted", 1, true, 1},
        {"a line met changed, two lines inserted", 1, false, 2},
    };
    for (const bool keyed : {false, true}) {
        MakeOwnLines(keyed ? "pk" : "pn", "", {fill});
        ASSERT_FALSE(HasFatalFailure());
        if (keyed) {
            admin_.Exec("alter table " + name_ + " add primary key (order_no, r)");
            kvx_test::WriteIntFile(ints_ / "pk.int", host_, database_, schema_, "pk", 5, {{kOrderNo, kLabel}, {kStatus}});
            file_ = Open("pk", &handle_);
            ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        }
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(keyed ? "keyed copy, " : "no unique key, ") + road.name);
            std::vector<std::string> met, failures;
            std::map<std::string, int> changes;
            int refusals = 0;
            const auto changed = [&](const auto& rows) {
                if (rows)
                    for (const auto& row : *rows) ++changes[*row[0]];
            };
            Clear();
            std::string found = Find(kOrderNo, kFindGE);
            while (failures.empty() && found.rfind("error", 0) != 0 && met.size() < 200) {
                met.push_back(found);
                runtime_.ClearError();
                DBDK_TransactionStart();
                DBDK_FileReread(handle_);
                if (const std::string reread = Error("reread"); !reread.empty()) failures.push_back(reread + " of " + found);
                if (const std::string saved = SaveQty(); !saved.empty()) failures.push_back(saved);
                runtime_.ClearError();
                DBDK_TransactionCommit();
                if (const std::string commit = Error("commit"); !commit.empty()) failures.push_back(commit);
                // The record is the third line met of order 4.
                if (met.size() == 18) {
                    std::string others = "0";
                    for (size_t i = 15; i < 17; ++i) others += "," + met[i];
                    changed(admin_.Rows("update " + name_ + " set qty = qty + 100 where r in (" +
                                        (road.metChanged == 2 ? others : met[15]) + ") returning r"));
                    if (road.notMetChanged)
                        changed(admin_.Rows("update " + name_ + " set qty = qty + 100 where r = (select max(r) from " +
                                            name_ + " where order_no = 4 and r not in (" + others + "," + met[17] +
                                            ")) returning r"));
                    for (int i = 1; i <= road.inserted; ++i)
                        admin_.Exec("insert into " + name_ + " (order_no, status, qty, r) values (4, 'new', 0, " +
                                    std::to_string(9000 + i) + ")");
                }
                found = Find(kOrderNo, kFindGT);
                // Refused: the next find from the record goes on.
                if (found.rfind("error", 0) == 0 && found != "error 42" && refusals < 3) {
                    ++refusals;
                    found = Find(kOrderNo, kFindGT);
                }
            }
            EXPECT_EQ(failures, std::vector<std::string>());
            EXPECT_EQ(found, "error 42");
            const std::vector<std::string> there = Labels("true");
            const std::vector<std::string> once = Sorted(met);
            EXPECT_TRUE(std::adjacent_find(once.begin(), once.end()) == once.end()) << Differences(met, there);
            std::vector<std::string> missed;
            std::set_difference(there.begin(), there.end(), once.begin(), once.end(), std::back_inserter(missed));
            if (keyed || (road.inserted == 0 && !road.notMetChanged)) {
                EXPECT_EQ(refusals, 0);
                EXPECT_TRUE(missed.empty()) << Differences(met, there);
            } else {
                EXPECT_LE(refusals, 1);
                if (refusals == 0) EXPECT_TRUE(missed.empty()) << Differences(met, there);
                // After the refusal: only lines the other program wrote.
                for (const std::string& label : missed)
                    EXPECT_TRUE(std::atoi(label.c_str()) > 9000 || changes.count(label)) << label << " passed over";
            }
            // Each line met was saved once, over the other program's changes.
            std::string wrong;
            for (const std::string& label : met)
                if (const std::string qty = admin_.Value("select qty from " + name_ + " where r = " + label);
                    qty != std::to_string(1 + 100 * changes[label]))
                    wrong += " " + label + " qty " + qty;
            EXPECT_EQ(wrong, "");
            admin_.Exec("truncate " + name_);
            std::string refill = fill;
            refill.replace(refill.find("$t"), 2, name_);
            admin_.Exec(refill);
        }
    }
}

// Batches over groups of equal keys of every size, some larger than a block
// (held by a server cursor), both ways, the step from each line outside its
// transaction or inside it, the walk begun outside any: another program
// inserts lines into the record's order, or changes or deletes lines of it
// the walk has not met. Each line there met once, the changes saved over,
// no find or reread refused; as on the keyed copy.
TEST_F(KeylessGroups, BatchesMeetEveryLineOfGroupsOfEverySize) { WalkBatchesOverGroupsOfEverySize(true); }
TEST_F(KeylessGroups, BatchesMeetEveryLineOfGroupsOfEverySizeWalkingDown) { WalkBatchesOverGroupsOfEverySize(false); }

void KeylessGroups::WalkBatchesOverGroupsOfEverySize(const bool up) {
    const auto login = LoginAsApplication();
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    const std::string fill =
        "insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 10000 + l from generate_series(1, 32) o, "
        "generate_series(1, case when o in (11, 32) then 1100 else 5 end) l order by (o * 10000 + l) * 7 % 320009";
    for (const bool keyed : {false, true}) {
        MakeOwnLines(keyed ? "sk" : "sn", "", {fill});
        ASSERT_FALSE(HasFatalFailure());
        if (keyed) {
            admin_.Exec("alter table " + name_ + " add primary key (order_no, r)");
            kvx_test::WriteIntFile(ints_ / "sk.int", host_, database_, schema_, "sk", 5, {{kOrderNo, kLabel}, {kStatus}});
            file_ = Open("sk", &handle_);
            ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        }
        for (const bool inside : {false, true})
            for (const char what : {'i', 'u', 'd'}) {
                // The keyed copy reads on in blocks read before its commits,
                // which may hold the place a line is inserted at later: its
                // walk down is not the measure.
                if (keyed && !up) continue;
                SCOPED_TRACE(std::string(keyed ? "keyed copy, " : "no unique key, ") + (up ? "GT, " : "LT, ") +
                             (inside ? "step inside, " : "step outside, ") +
                             (what == 'i' ? "inserts" : what == 'u' ? "changes" : "deletes"));
                std::vector<std::string> met, failures;
                std::map<std::string, int> changes;
                int inserted = 0;
                Clear();
                if (!up) Put(kOrderNo, "99");
                std::string found = Find(kOrderNo, up ? kFindGE : kFindLE);
                while (failures.empty() && found.rfind("error", 0) != 0 && met.size() < 3000) {
                    met.push_back(found);
                    runtime_.ClearError();
                    DBDK_TransactionStart();
                    DBDK_FileReread(handle_);
                    if (const std::string reread = Error("reread"); !reread.empty())
                        failures.push_back(reread + " of " + found);
                    if (const std::string saved = SaveQty(); !saved.empty()) failures.push_back(saved);
                    const auto commit = [&] {
                        runtime_.ClearError();
                        DBDK_TransactionCommit();
                        if (const std::string committed = Error("commit"); !committed.empty())
                            failures.push_back(committed);
                    };
                    if (!inside) commit();
                    if (met.size() % 7 == 0) {
                        const std::string order = Get(kOrderNo);
                        // Inserted ahead on the keyed copy's index too.
                        if (what == 'i') {
                            admin_.Exec("insert into " + name_ + " (order_no, status, qty, r) values (" + order +
                                        ", 'new', 0, " +
                                        std::to_string(std::stoi(order) * 10000 + (up ? 5000 : -5000) + ++inserted) +
                                        ")");
                        } else {
                            std::string list = "0";
                            for (const std::string& label : met) list += "," + label;
                            const std::string lines = "r in (select r from " + name_ + " where order_no = " + order +
                                                      " and r not in (" + list + ") order by r" + (up ? " desc" : "") + " limit 2)";
                            const auto done = admin_.Rows(what == 'u' ? "update " + name_ +
                                                                            " set qty = qty + 100 where " + lines +
                                                                            " returning r"
                                                                      : "delete from " + name_ + " where " + lines +
                                                                            " returning r");
                            if (done && what == 'u')
                                for (const auto& row : *done) ++changes[*row[0]];
                        }
                    }
                    found = Find(kOrderNo, up ? kFindGT : kFindLT);
                    if (inside) commit();
                }
                EXPECT_EQ(failures, std::vector<std::string>());
                EXPECT_EQ(found, up ? "error 42" : "error 41");
                const std::vector<std::string> there = Labels("true");
                const std::vector<std::string> once = Sorted(met);
                EXPECT_TRUE(std::adjacent_find(once.begin(), once.end()) == once.end()) << Differences(met, there);
                EXPECT_TRUE(once == there) << Differences(met, there);
                std::string wrong;
                if (const auto rows = admin_.Rows("select r, qty from " + name_))
                    for (const auto& row : *rows)
                        if (std::atoi(row[1]->c_str()) != 1 + 100 * changes[*row[0]] && wrong.size() < 200)
                            wrong += " " + *row[0] + " qty " + *row[1];
                EXPECT_EQ(wrong, "");
                admin_.Exec("truncate " + name_);
                std::string refill = fill;
                refill.replace(refill.find("$t"), 2, name_);
                admin_.Exec(refill);
            }
    }
}

// A batch over orders without a unique key that steps from each line inside
// its transaction, aborts that transaction and does the line again, while
// another program inserts lines into the record's order: the abort gives
// the record back, the line done again is the record's, and the walk meets
// each line there once, the inserted ones too, with nothing refused.
TEST_F(KeylessGroups, AStepAbortedAndDoneAgainBesideInsertsAheadMeetsEveryLine) {
    const auto login = LoginAsApplication();
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    MakeOwnLines("ab", "",
                 {"insert into $t (order_no, status, qty, r) select o, 'new', 0, o * 100 + l from generate_series(1, 20) "
                  "o, generate_series(1, 5) l order by (o * 100 + l) * 7 % 2003"});
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> met, failures;
    int inserted = 0;
    Clear();
    std::string found = Find(kOrderNo, kFindGE);
    while (found.rfind("error", 0) != 0 && met.size() < 300 && failures.empty()) {
        met.push_back(found);
        for (const bool again : {false, true}) {
            runtime_.ClearError();
            DBDK_TransactionStart();
            DBDK_FileReread(handle_);
            if (Get(kLabel) != found) failures.push_back("the reread of " + found + " read " + Get(kLabel));
            if (const std::string saved = SaveQty(); !saved.empty()) failures.push_back(saved);
            if (!again && met.size() % 3 == 0)
                admin_.Exec("insert into " + name_ + " (order_no, status, qty, r) values (" + Get(kOrderNo) +
                            ", 'new', 0, " + std::to_string(9000 + ++inserted) + ")");
            const std::string next = Find(kOrderNo, kFindGT);
            if (next.rfind("error", 0) == 0 && next != "error 42")
                failures.push_back("the step from " + found + ": " + runtime_.LastErrorText());
            runtime_.ClearError();
            if (again) {
                DBDK_TransactionCommit();
                found = next;
            } else {
                DBDK_TransactionAbort();
                if (Get(kLabel) != found) failures.push_back("the abort gave back " + Get(kLabel) + " for " + found);
            }
        }
    }
    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_EQ(found, "error 42");
    const std::vector<std::string> there = Labels("true");
    EXPECT_EQ(Sorted(met), there) << Differences(met, there);
    EXPECT_EQ(admin_.Value("select count(*) from " + name_ + " where qty <> 1"), "0");
}
