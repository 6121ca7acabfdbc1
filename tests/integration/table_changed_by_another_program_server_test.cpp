// A program that stays logged in, with its table's definition kept (the
// process's cache or a ".td" file), while another program changes the
// table: a column widened or retyped, the table made again, two columns'
// names swapped, a unique index made plain or dropped, the primary key
// moved. With the table closed and opened again, and with it kept open,
// every value read is whole or the find refused, every value saved is on
// the server as put or the save refused (and no other row changed), and
// every walk by an index reaches every row or is refused.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using kvxhost::FindMode;
using kvx_test::Trimmed;
using runtime_test::TempDir;

struct Change {
    const char* name;
    // Run by the other program; "t" stands for the table.
    const char* statements;
    // Field put into the record of code 1 and its value, and the server's
    // column that a fresh program's field is.
    int field;
    const char* value;
    const char* column;
    // When the program sees the change: at once (a result shows it, or a
    // change of a record must name one row whatever the definition says),
    // or at its first find or open of the table once the moment its last
    // question of the table stands for is past (an index change shows in
    // no result: the program asks the server).
    enum Seen { kAtOnce, kAMomentLater } seen;
};

constexpr const char* kTable =
    "create table t (code int primary key, a varchar(10), b int, c text, d numeric(8,2)); "
    "create unique index ux_b on t (b); "
    "insert into t select i, 'a' || i, i * 10, 'c' || i, i + 0.25 from generate_series(1, 6) i";

const Change kChanges[] = {
    {"Widened", "alter table t alter column a type varchar(40); update t set a = repeat('w', 30) where code = 1", 2,
     "a-much-longer-value-here", "a", Change::kAtOnce},
    {"WidenedValuesFit", "alter table t alter column a type varchar(40)", 2, "a-much-longer-value-here", "a",
     Change::kAtOnce},
    {"Retyped", "alter table t alter column b type numeric(10,2); update t set b = 3.75 where code = 1", 3, "7.25",
     "b", Change::kAtOnce},
    {"ScaleWidened", "alter table t alter column d type numeric(12,4); update t set d = 1.2345 where code = 1", 5,
     "2.7182", "d", Change::kAtOnce},
    {"MadeAgainWider",
     "drop table t; create table t (code int primary key, a varchar(40), b int, c text, d numeric(8,2)); "
     "create unique index ux_b on t (b); "
     "insert into t select i, repeat('r', 30), i * 10, 'c' || i, i + 0.25 from generate_series(1, 6) i",
     2, "a-much-longer-value-here", "a", Change::kAtOnce},
    {"NamesSwapped",
     "alter table t rename column a to x; alter table t rename column c to a; alter table t rename column x to c",
     2, "swapped", "c", Change::kAtOnce},
    {"UniqueMadePlain",
     "drop index ux_b; create index ix_b on t (b); "
     "insert into t values (7, 'a7', 20, 'c7', 7), (8, 'a8', 20, 'c8', 8), (9, 'a9', 40, 'c9', 9)",
     4, "plain", "c", Change::kAMomentLater},
    {"IndexDropped", "drop index ux_b; insert into t values (7, 'a7', 20, 'c7', 7), (8, 'a8', 20, 'c8', 8)", 4,
     "dropped", "c", Change::kAMomentLater},
    {"PrimaryKeyMoved",
     "alter table t drop constraint t_pkey; alter table t add primary key (a); "
     "insert into t values (1, 'other', 11, 'B-row', 1)",
     4, "A-value", "c", Change::kAMomentLater},
    {"PrimaryKeyMovedAtOnce",
     "alter table t drop constraint t_pkey; alter table t add primary key (a); "
     "insert into t values (1, 'other', 11, 'B-row', 1)",
     4, "A-value", "c", Change::kAtOnce},
};

class TableChangedByAnotherProgram
    : public kvx_test::SessionSchemaTest,
      public ::testing::WithParamInterface<std::tuple<const char*, bool, Change>> {
protected:
    TableChangedByAnotherProgram() : SessionSchemaTest("kvx_tc_", "kvx_tc_s_") {}

    void SetUp() override {
        char before[4096];
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        before_ = before;
        std::ofstream(settings_.File("orvane.ini")) << "[PGSQL]\nTableDefinition=" << std::get<0>(GetParam()) << "\n";
        ASSERT_EQ(chdir(settings_.Path().c_str()), 0);
        SetUpInSchema(data_.Path());
    }
    void TearDown() override {
        SessionSchemaTest::TearDown();
        if (!before_.empty()) {
            EXPECT_EQ(chdir(before_.c_str()), 0);
        }
    }

    // The statements with the table's name in place of each word "t".
    std::string Named(const std::string& statements) {
        const auto inName = [&statements](size_t at) {
            return at < statements.size() &&
                   (std::isalnum(static_cast<unsigned char>(statements[at])) || statements[at] == '_' ||
                    statements[at] == '\'');
        };
        // Its indexes are named in its schema.
        std::string text = "set search_path = " + schema_ + "; ";
        for (size_t at = 0; at < statements.size(); ++at) {
            const bool word = statements[at] == 't' && (at == 0 || !inName(at - 1)) && !inName(at + 1);
            text += word ? schema_ + ".t" : std::string(1, statements[at]);
        }
        return text;
    }
    int32_t Open() {
        std::ofstream(data_.File("t.int")) << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                                           << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                           << "\nTABLE_NAME t\nNUMBER_DF_FIELDS 5\n\n"
                                           << "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n\n"
                                           << "INDEX_NUMBER 2\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 3\n\n";
        const int32_t h = s().Open(data_.File("t.int"));
        EXPECT_NE(h, 0) << s().LastErrorText();
        return h;
    }
    // The record of code 1 found by index 1: false where the find was
    // refused (with a text) or found nothing.
    bool FindCode1(int32_t h) {
        s().ClearErrors();
        s().Clear(h);
        s().PutField(h, 1, "1");
        s().Find(h, 1, FindMode::EQ);
        if (s().LastError() == 0) return true;
        EXPECT_FALSE(s().LastErrorText().empty()) << "refused without a text: " << s().LastError();
        return false;
    }
    // The server's rows, each as its text.
    std::multiset<std::string> Rows() {
        std::multiset<std::string> rows;
        const std::string all = admin_.Value("select string_agg(x::text, '|') from " + schema_ + ".t x");
        size_t start = 0;
        for (size_t bar = all.find('|'); ; bar = all.find('|', start)) {
            rows.insert(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        return rows;
    }
    // Compares a field's text with the server's, numbers by their value.
    static bool Same(const std::string& field, const std::string& server) {
        char* end = nullptr;
        const double number = std::strtod(server.c_str(), &end);
        if (!server.empty() && end && *end == '\0')
            return std::fabs(std::strtod(field.c_str(), nullptr) - number) < 1e-9;
        return field == server;
    }

    TempDir settings_, data_;
    std::string before_;
};

TEST_P(TableChangedByAnotherProgram, ValuesAreWholeAndWalksReachEveryRow) {
    const bool keptOpen = std::get<1>(GetParam());
    const Change& change = std::get<2>(GetParam());
    admin_.Exec(Named(kTable));
    int32_t h = Open();
    ASSERT_NE(h, 0);
    ASSERT_TRUE(FindCode1(h)) << s().LastErrorText();
    if (!keptOpen) s().Close(h);

    admin_.Exec(Named(change.statements));
    if (change.seen == Change::kAMomentLater) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    if (!keptOpen) {
        h = Open();
        ASSERT_NE(h, 0);
    }

    // Read: every field whole, as the server holds the row (the one of
    // code 1 that was there before, where the change added another).
    // Where the key no longer names one row, the find may land on the other
    // program's.
    const auto own = [&] {
        return Trimmed(s().GetField(h, 2)) == "other" ? std::string("code = 1 and a = 'other'")
                                                     : std::string("code = 1 and a is distinct from 'other'");
    };
    if (FindCode1(h)) {
        // The columns of a fresh program's fields 2-5, in the table's order.
        std::string order = admin_.Value(
            "select string_agg(attname, ',' order by attnum) from pg_attribute where attrelid = '" + schema_ +
            ".t'::regclass and attnum > 1 and not attisdropped") + ",";
        for (int field = 2; field <= 5 && order.find(',') != std::string::npos; ++field) {
            const std::string column = order.substr(0, order.find(','));
            order.erase(0, order.find(',') + 1);
            const std::string server = admin_.Value("select " + column + " from " + schema_ + ".t where " + own());
            // A column the find left to its first read is read then, or
            // refused then.
            const std::string value = s().GetField(h, field);
            if (s().LastError() != 0) {
                EXPECT_FALSE(s().LastErrorText().empty()) << "read refused without a text: " << s().LastError();
                break;
            }
            EXPECT_TRUE(Same(Trimmed(value), server))
                << "field " << field << " read " << value << ", the server holds " << server;
        }
    }

    // Walk: every row by index 2, or refused.
    s().ClearErrors();
    s().Clear(h);
    int walked = 0;
    for (s().Find(h, 2, FindMode::GE); s().LastError() == 0 && walked < 100; s().Find(h, 2, FindMode::GT)) ++walked;
    const uint16_t ended = s().LastError();
    if (ended == 41 || ended == 42)
        EXPECT_EQ(std::to_string(walked), admin_.Value("select count(*) from " + schema_ + ".t"));
    else
        EXPECT_FALSE(s().LastErrorText().empty()) << "walk refused without a text: " << ended;

    // Save: the value put is on the server as put, or the save refused;
    // no other row changes.
    if (FindCode1(h)) {
        const std::string row = own();
        const std::multiset<std::string> before = Rows();
        s().PutField(h, change.field, change.value);
        s().Save(h);
        const std::multiset<std::string> after = Rows();
        if (s().LastError() == 0) {
            EXPECT_TRUE(Same(change.value, admin_.Value("select " + std::string(change.column) + " from " + schema_ +
                                                            ".t where " + row)))
                << "saved with answer 0 as "
                << admin_.Value("select " + std::string(change.column) + " from " + schema_ + ".t where " + row);
        } else {
            EXPECT_FALSE(s().LastErrorText().empty()) << "refused without a text: " << s().LastError();
        }
        int changed = 0;
        for (const std::string& text : before) changed += after.count(text) == 0 ? 1 : 0;
        EXPECT_LE(changed, 1) << "another row changed too";
    }
    s().Close(h);

    // Opened again, the program has the table as it is now: all of it
    // answers.
    h = Open();
    ASSERT_NE(h, 0);
    EXPECT_TRUE(FindCode1(h)) << s().LastErrorText();
    s().Close(h);
}

// A definition read from the catalogue at each open: the same changes, the
// same answers.
INSTANTIATE_TEST_SUITE_P(
    CatalogueChanges, TableChangedByAnotherProgram,
    ::testing::Combine(::testing::Values("IntFile"), ::testing::Bool(), ::testing::ValuesIn(kChanges)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, bool, Change>>& info) {
        return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "KeptOpen" : "Reopened") +
               std::get<2>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(
    Changes, TableChangedByAnotherProgram,
    ::testing::Combine(::testing::Values("Cached", "TdFile"), ::testing::Bool(), ::testing::ValuesIn(kChanges)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, bool, Change>>& info) {
        return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "KeptOpen" : "Reopened") +
               std::get<2>(info.param).name;
    });

}  // namespace
