// After an Abort the record is the row whose values it was given back: a
// Save, Reread or Delete reaches that row and a GT or LT goes on from it,
// whatever the transaction found in between (steps of a walk, another row
// of the table), on every kind of table; a record that held no row before
// the transaction holds none after it. Driven through the loaded module as
// a DataFlex program drives it, checked against what the server holds; the
// roads run one after another on one open table, and a plain walk after
// them still reaches every line once.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/session_schema_fixture.h"

namespace {

namespace fs = std::filesystem;
using kvxhost::FindMode;
using namespace kvx_test;

enum class Kind { kPrimaryKey, kUnique, kNullableUnique, kPlainIndex, kNoIndex, kSystemFile };
const Kind kKinds[] = {Kind::kPrimaryKey, Kind::kUnique,  Kind::kNullableUnique,
                       Kind::kPlainIndex, Kind::kNoIndex, Kind::kSystemFile};
const char* Name(Kind k) {
    const char* names[] = {"primary key", "not null unique", "nullable unique", "plain index", "no index", "system file"};
    return names[static_cast<int>(k)];
}

// What the program does after the Abort.
enum class After { kSave, kReread, kDelete, kGt, kLt };
const After kAfters[] = {After::kSave, After::kReread, After::kDelete, After::kGt, After::kLt};
const char* Name(After a) {
    const char* names[] = {"Save", "Reread", "Delete", "GT", "LT"};
    return names[static_cast<int>(a)];
}

class AbortGivesBackRow : public SessionSchemaTest {
protected:
    AbortGivesBackRow() : SessionSchemaTest("kvx_abortrow_", "kvx_abortrow_s_") {}

    void SetUp() override {
        PrivateSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        ints_ = root_ / "ints";
        fs::create_directories(ints_);
        StartSession();
        LoginInSchema();
        if (HasFatalFailure()) return;
        s().runtime().SetOpenPath(ints_.string());
    }

    std::string T(Kind kind) const { return schema_ + ".a" + std::to_string(static_cast<int>(kind)); }
    bool System(Kind kind) const { return kind == Kind::kSystemFile; }
    bool Groups(Kind kind) const { return kind == Kind::kPlainIndex || kind == Kind::kNoIndex; }

    // Fields 1 k (the key), 2 r (the line's label), 3 qty; index 1 on k but
    // for the system file (one row, no key). Keys 10 to 80; where keys are
    // not unique, groups of one to four lines; rows stored out of key order.
    int32_t MakeTable(Kind kind) {
        const std::string t = T(kind);
        const std::string columns[] = {"k int primary key", "k int not null", "k int", "k int not null",
                                       "k int not null", "k int"};
        admin_.Exec("create table " + t + " (" + columns[static_cast<int>(kind)] + ", r int not null, qty int not null)");
        std::string rows;
        if (System(kind))
            rows = "values (1000, 1, 0)";
        else if (Groups(kind))
            rows = "select o * 10, row_number() over (), 0 from generate_series(1, 8) o, "
                   "generate_series(1, 1 + (o * 3) % 4) l order by (o * 7 + l * 5) % 11, o, l";
        else if (kind == Kind::kNullableUnique)
            rows = "select case when g <= 3 then null else g * 10 end, g, 0 from generate_series(1, 8) g "
                   "order by (g * 5) % 9";
        else
            rows = "select g * 10, g, 0 from generate_series(1, 8) g order by (g * 5) % 9";
        admin_.Exec("create table " + t + "_base (k, r, qty) as " + rows);
        if (kind == Kind::kUnique || kind == Kind::kNullableUnique) admin_.Exec("create unique index on " + t + " (k)");
        if (kind == Kind::kPlainIndex) admin_.Exec("create index on " + t + " (k)");
        Restore(kind);
        std::ofstream out(ints_ / ("a" + std::to_string(static_cast<int>(kind)) + ".int"), std::ios::binary);
        out << "DRIVER_NAME KVX_PG\r\nSERVER_NAME " << host_ << "\r\nDB_NAME " << database_ << "\r\nSCHEMA_NAME "
            << schema_ << "\r\nPG_NAMESPACE " << schema_ << "\r\nTABLE_NAME a" << static_cast<int>(kind) << "\r\n";
        if (System(kind)) out << "SYSTEM_FILE YES\r\n";
        out << "NUMBER_DF_FIELDS 3\r\n";
        if (!System(kind))
            out << "\r\nFIELD_NUMBER 1\r\nFIELD_INDEX 1\r\n\r\nINDEX_NUMBER 1\r\nINDEX_NUMBER_SEGMENTS 1\r\n"
                   "INDEX_SEGMENT_FIELD 1\r\n";
        out.close();
        const int32_t h = s().Open("a" + std::to_string(static_cast<int>(kind)));
        EXPECT_NE(h, 0) << Name(kind) << ": " << s().LastErrorText();
        return h;
    }
    // The lines as made, in the order they were made: the rows' places
    // follow it, whatever the roads before did.
    void Restore(Kind kind) {
        const std::string t = T(kind);
        admin_.Exec("delete from " + t + "; insert into " + t + " select k, r, qty from " + t + "_base");
    }
    // The labels in the index's order (NULL first, equal keys by the rows'
    // places).
    std::vector<int> Order(Kind kind) {
        std::vector<int> labels;
        const auto rows = admin_.Rows("select r from " + T(kind) + " order by k nulls first, ctid");
        if (rows)
            for (const auto& row : *rows) labels.push_back(std::atoi(row[0]->c_str()));
        return labels;
    }
    // label -> qty as the server holds them.
    std::map<int, int> Held(Kind kind) {
        std::map<int, int> held;
        const auto rows = admin_.Rows("select r, qty from " + T(kind));
        if (rows)
            for (const auto& row : *rows) held[std::atoi(row[0]->c_str())] = std::atoi(row[1]->c_str());
        return held;
    }
    int Label(int32_t h) { return std::atoi(s().GetField(h, 2).c_str()); }
    std::string Error() { return std::to_string(s().LastError()) + " \"" + s().LastErrorText() + "\""; }

    // A step from the record: the line it answers, 0 past the end; -1
    // refused (the text in failure).
    int Step(Kind kind, int32_t h, After action, std::string* failure) {
        s().runtime().ClearError();
        s().Find(h, System(kind) ? 0 : 1, action == After::kGt ? FindMode::GT : FindMode::LT);
        if (s().LastError() == 41 || s().LastError() == 42) return 0;
        if (s().LastError() != 0) {
            *failure = std::string(Name(action)) + " refused: " + Error();
            return -1;
        }
        return Label(h);
    }

    // The action after the Abort on the record that holds `label`; `other`
    // is the line the transaction found last, `step` what a GT or LT from
    // the record answers without the transaction. The text of what went
    // wrong, empty when the road held.
    std::string Act(Kind kind, int32_t h, After action, int label, int other, int step) {
        s().runtime().ClearError();
        std::string wrong;
        switch (action) {
            case After::kSave: {
                s().PutField(h, 3, "8");
                s().Save(h);
                if (s().LastError() != 0) return "Save refused: " + Error();
                for (const auto& [line, qty] : Held(kind))
                    if (qty != (line == label ? 8 : 0))
                        wrong += "line " + std::to_string(line) + " holds qty " + std::to_string(qty) + "; ";
                return wrong.empty() ? "" : "Save of " + std::to_string(label) + ": " + wrong;
            }
            case After::kReread:
                s().calls().FileReread(h);
                if (s().LastError() != 0) return "Reread refused: " + Error();
                if (Label(h) != label) return "Reread read " + std::to_string(Label(h)) + ", not " + std::to_string(label);
                return "";
            case After::kDelete: {
                s().Delete(h);
                if (s().LastError() != 0) return "Delete refused: " + Error();
                const std::map<int, int> held = Held(kind);
                if (held.count(label)) wrong += "line " + std::to_string(label) + " still there; ";
                if (other != label && !held.count(other)) wrong += "line " + std::to_string(other) + " deleted; ";
                return wrong.empty() ? "" : "Delete of " + std::to_string(label) + ": " + wrong;
            }
            case After::kGt:
            case After::kLt: {
                const int answered = Step(kind, h, action, &wrong);
                if (answered < 0) return wrong;
                if (answered != step)
                    return std::string(Name(action)) + " from " + std::to_string(label) + " answered " +
                           std::to_string(answered) + ", not " + std::to_string(step);
                return "";
            }
        }
        return "";
    }

    // A road: `before` finds the record, `inside` runs inside the
    // transaction, which is then aborted; each action follows. A GT or LT
    // must answer what it answers from the same record without the
    // transaction.
    template <class Before, class Inside>
    void Road(Kind kind, int32_t h, const std::string& road, Before before, Inside inside) {
        for (const After action : kAfters) {
            const std::string text = std::string(Name(kind)) + ", " + road + ", then " + Name(action) + ": ";
            int step = 0;
            if (action == After::kGt || action == After::kLt) {
                Restore(kind);
                s().Clear(h);
                before();
                std::string failure;
                step = Step(kind, h, action, &failure);
                ASSERT_GE(step, 0) << text << "without the transaction: " << failure;
            }
            Restore(kind);
            s().Clear(h);
            before();
            Ok(text + "the finds before the transaction");
            const int label = Label(h);
            s().Begin();
            inside();
            Ok(text + "the finds inside the transaction");
            const int other = Label(h);
            s().Abort();
            Ok(text + "Abort");
            if (Label(h) != label) {
                ADD_FAILURE() << text << "the Abort gave back line " << Label(h) << ", not " << label;
                continue;
            }
            const std::string wrong = Act(kind, h, action, label, other, step);
            if (!wrong.empty()) ADD_FAILURE() << text << wrong;
        }
    }

    // A plain walk from FIRST with GT: the lines it reaches.
    std::vector<int> Walk(Kind kind, int32_t h) {
        const int16_t index = System(kind) ? 0 : 1;
        std::vector<int> reached;
        Restore(kind);
        s().Clear(h);
        s().runtime().ClearError();
        s().Find(h, index, FindMode::FIRST);
        while (s().LastError() == 0 && reached.size() <= 100) {
            reached.push_back(Label(h));
            s().Find(h, index, FindMode::GT);
        }
        return reached;
    }

    fs::path ints_;
};

// FIRST, GT (the second line); Begin; GT; GT; Abort: the record is the
// second line again, whatever is done with it next. On one open table,
// whose plain walk after the roads reaches what it reached before them.
TEST_F(AbortGivesBackRow, StepsInsideTheTransactionAreTakenBack) {
    for (const Kind kind : kKinds) {
        if (System(kind)) continue;
        const int32_t h = MakeTable(kind);
        ASSERT_NE(h, 0);
        const std::vector<int> walk = Walk(kind, h);
        Road(kind, h, "FIRST, GT; Begin; GT; GT; Abort",
             [&] {
                 s().Find(h, 1, FindMode::FIRST);
                 s().Find(h, 1, FindMode::GT);
             },
             [&] {
                 s().Find(h, 1, FindMode::GT);
                 s().Find(h, 1, FindMode::GT);
             });
        EXPECT_EQ(Walk(kind, h), walk) << Name(kind) << ": a plain walk after the roads";
    }
}

// EQ on the first key, GT twice (line x); Begin; EQ on a key further on;
// Abort: the record is line x, not the line found inside.
TEST_F(AbortGivesBackRow, AnotherRowFoundInsideTheTransactionIsTakenBack) {
    for (const Kind kind : kKinds) {
        if (System(kind)) continue;
        const int32_t h = MakeTable(kind);
        ASSERT_NE(h, 0);
        const std::vector<int> walk = Walk(kind, h);
        const std::string first = kind == Kind::kNullableUnique ? "40" : "10";
        const std::string further = "70";
        Road(kind, h, "EQ " + first + ", GT, GT; Begin; EQ " + further + "; Abort",
             [&] {
                 s().PutField(h, 1, first);
                 s().Find(h, 1, FindMode::EQ);
                 s().Find(h, 1, FindMode::GT);
                 s().Find(h, 1, FindMode::GT);
             },
             [&] {
                 s().PutField(h, 1, further);
                 s().Find(h, 1, FindMode::EQ);
             });
        EXPECT_EQ(Walk(kind, h), walk) << Name(kind) << ": a plain walk after the roads";
    }
}

// The record saved inside the transaction, then a step: the Abort gives
// back the record as it was found, and the retry saves that row.
TEST_F(AbortGivesBackRow, TheRetryAfterAnAbortSavesTheRowFound) {
    for (const Kind kind : kKinds) {
        const int32_t h = MakeTable(kind);
        ASSERT_NE(h, 0);
        const int16_t index = System(kind) ? 0 : 1;
        const std::vector<int> order = Order(kind);
        // A line with a line after it in the index's order.
        const int line = System(kind) ? order[0] : order[2];
        s().Clear(h);
        if (System(kind)) {
            s().Find(h, index, FindMode::FIRST);
        } else {
            s().Find(h, index, FindMode::FIRST);
            s().Find(h, index, FindMode::GT);
            s().Find(h, index, FindMode::GT);
        }
        Ok("the find");
        ASSERT_EQ(Label(h), line) << Name(kind);
        s().Begin();
        s().calls().FileReread(h);
        s().PutField(h, 3, "1");
        s().Save(h);
        Ok("Save inside the transaction");
        s().Find(h, index, System(kind) ? FindMode::FIRST : FindMode::GT);
        s().Abort();
        Ok("Abort");
        EXPECT_EQ(Label(h), line) << Name(kind) << ": the Abort gave back another line";
        s().Begin();
        s().calls().FileReread(h);
        EXPECT_EQ(s().LastError(), 0) << Name(kind) << ": " << Error();
        EXPECT_EQ(Label(h), line) << Name(kind) << ": the retry's Reread";
        s().PutField(h, 3, std::to_string(std::atoi(s().GetField(h, 3).c_str()) + 1));
        s().Save(h);
        s().Commit();
        Ok("the retry");
        std::map<int, int> expected;
        for (const int label : order) expected[label] = label == line ? 1 : 0;
        EXPECT_EQ(Held(kind), expected) << Name(kind);
        Restore(kind);
    }
}

// A cleared record finds a row inside the transaction; after the Abort it
// holds none again: its Save inserts a row and changes none.
TEST_F(AbortGivesBackRow, ARecordWithoutARowHoldsNoneAfterTheAbort) {
    for (const Kind kind : kKinds) {
        if (System(kind)) continue;
        const int32_t h = MakeTable(kind);
        ASSERT_NE(h, 0);
        const std::vector<int> order = Order(kind);
        s().Clear(h);
        s().Begin();
        s().Find(h, 1, FindMode::FIRST);
        s().Find(h, 1, FindMode::GT);
        Ok("FIRST, GT inside the transaction");
        s().Abort();
        Ok("Abort");
        EXPECT_EQ(s().GetField(h, 2), "") << Name(kind) << ": the Abort left a row's values";
        // A Reread has no row to read: refused, with a text that says so.
        s().calls().FileReread(h);
        EXPECT_EQ(s().LastError(), 25) << Name(kind);
        EXPECT_NE(s().LastErrorText(), "") << Name(kind);
        s().PutField(h, 1, "999");
        s().PutField(h, 2, "99");
        s().PutField(h, 3, "5");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << Name(kind) << ": " << Error();
        std::map<int, int> expected;
        for (const int label : order) expected[label] = 0;
        expected[99] = 5;
        EXPECT_EQ(Held(kind), expected) << Name(kind);
        Restore(kind);
    }
}

}  // namespace
