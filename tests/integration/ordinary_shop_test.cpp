// The roads of an ordinary DataFlex shop, driven through the loaded module
// as its programs drive them: ".int" files as other tools write them (CRLF
// line ends, text fields with a FIELD_LENGTH), customers keyed by text with
// amounts in numeric, double precision and real, order lines without any
// unique key, a system file and a counter table that several programs take
// numbers from, structure changes while another program works on the table,
// emptying in a database with the extensions shops install, and a month end
// emptying a work table under an application login while another program
// inserts. Every value read and every total is compared with what the
// server holds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/attribute_ids.h"
#include "support/session_schema_fixture.h"

namespace {

namespace fs = std::filesystem;
using kvxhost::FindMode;
using namespace kvx_test;

class OrdinaryShop : public SessionSchemaTest {
protected:
    OrdinaryShop() : SessionSchemaTest("kvx_shop_", "kvx_shop_s_") {}

    void SetUp() override {
        PrivateSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        ints_ = root_ / "ints";
        fs::create_directories(ints_);
    }
    // The program's session, logged in with tables found in the schema.
    void StartProgram() {
        StartSession();
        LoginInSchema();
        s().runtime().SetOpenPath(ints_.string());
    }

    // An ".int" as other tools write it: CRLF line ends, the header naming
    // the test's server, database and schema, then the lines given.
    void WriteInt(const std::string& table, const std::vector<std::string>& lines) {
        std::ofstream out(ints_ / (table + ".int"), std::ios::binary);
        out << "DRIVER_NAME KVX_PG\r\nSERVER_NAME " << host_ << "\r\nDB_NAME " << database_ << "\r\nSCHEMA_NAME "
            << schema_ << "\r\nPG_NAMESPACE " << schema_ << "\r\nTABLE_NAME " << table << "\r\n";
        for (const std::string& line : lines) out << line << "\r\n";
    }
    std::string T(const std::string& table) const { return schema_ + "." + table; }

    // A field as the program reads it, without the blanks that fill it.
    std::string Field(int32_t h, int32_t k) {
        std::string value = s().GetField(h, k);
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }
    int32_t Int(int32_t h, int32_t k) { return std::atoi(Field(h, k).c_str()); }

    fs::path ints_;
};

// A decimal text without a sign on zero, leading '+' or trailing zeros.
std::string Plain(std::string text) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0" || text.empty()) text = "0";
    return text;
}

// Decimals in a plain decimal text (none for an exponent form).
int Decimals(const std::string& text) {
    const size_t dot = text.find('.');
    return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// Customers keyed by text, with amounts in every numeric type a shop uses,
// read on both roads: a value the field's decimals carry reads exactly as
// the server writes it, any other at the field's decimals, with no error;
// the balances read total what the server totals. Values other programs
// write that no field carries (NaN, the infinities, 1e300) read as the
// server's text, and on the number road as 0 with error 11; a record moved
// back field by field and saved keeps every number as the server held it.
TEST_F(OrdinaryShop, NumbersReadAsTheServerHoldsThem) {
    admin_.Exec("create table " + T("customer") +
                " (code text primary key, name varchar(30), balance numeric(12,2), dbl double precision,"
                " rl real, rate double precision, ratio numeric, fine numeric(30,10))");
    admin_.Exec("insert into " + T("customer") + " values"
                " ('A01', 'Ada', 12345.67, 0.1::float8 + 0.2::float8, 12345.67, 1.0837654321, 1/3::numeric, 100/7::numeric),"
                " ('B02', 'Bob', 99999.99, 123456789012345.6, 99999.99, 1/3::float8, (1+2+2)/3::numeric, 0.0000000001),"
                " ('C03', 'Cy', 19.99*3, 19.99::float8 * 3, 1234567, 2.5, 0.5, 1234.5),"
                " ('D04', 'Dee', -0.01, -1234.5678, -7.25, 0, 100, -0.33333333333),"
                " ('E05', 'Eve', null, null, null, null, null, null),"
                " ('F06', 'Fay', 10, 'Infinity', 3.4e+38, 1e300, '-Infinity', 'NaN')");
    WriteInt("customer", {"NUMBER_DF_FIELDS 8", "PRIMARY_INDEX 1", "", "FIELD_NUMBER 1", "FIELD_INDEX 1", "",
                          "FIELD_NUMBER 7", "FIELD_PRECISION 4", "", "INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 1",
                          "INDEX_SEGMENT_FIELD 1"});
    StartProgram();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t h = s().Open("customer");
    ASSERT_NE(h, 0) << s().LastErrorText();
    const kvxhost::Session::FileShape shape = s().ReadStructure(h);
    const char* columns[] = {"", "code", "name", "balance", "dbl", "rl", "rate", "ratio", "fine"};

    long double totalRead = 0;
    int rows = 0;
    s().Clear(h);
    for (s().Find(h, 1, FindMode::GE); s().LastError() == 0; s().Find(h, 1, FindMode::GT)) {
        ++rows;
        const std::string code = Field(h, 1);
        for (int32_t k = 3; k <= 8; ++k) {
            SCOPED_TRACE(code + " " + columns[k]);
            const int decimals = shape.fields[k].precision;
            const std::string held = admin_.Value("select coalesce(" + std::string(columns[k]) + "::text, '0') from " +
                                                  T("customer") + " where code = '" + code + "'");
            const std::string text = Field(h, k);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            const std::string number = s().GetNumber(h, k);
            if (admin_.Value("select coalesce(" + std::string(columns[k]) + " not in ('NaN', 'Infinity', '-Infinity')" +
                             " and abs(" + columns[k] + "::numeric) < 1e30, true) from " + T("customer") +
                             " where code = '" + code + "'") == "f") {
                EXPECT_EQ(text, held);
                EXPECT_EQ(s().LastError(), 11);
                EXPECT_EQ(number, "0");
                continue;
            }
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            if (held.find_first_of("eE") == std::string::npos && Decimals(Plain(held)) <= decimals) {
                EXPECT_EQ(Plain(text), Plain(held));
                EXPECT_EQ(Plain(number), Plain(held));
            } else {
                // More decimals than the field holds: the value at the
                // field's decimals.
                const long double want = std::strtold(held.c_str(), nullptr);
                const long double step = std::pow(10.0L, -decimals);
                EXPECT_LE(std::fabs(std::strtold(text.c_str(), nullptr) - want), step) << text << " for " << held;
                EXPECT_LE(std::fabs(std::strtold(number.c_str(), nullptr) - want), step) << number << " for " << held;
            }
            if (k == 3) totalRead += std::strtold(number.c_str(), nullptr);
        }
    }
    EXPECT_EQ(rows, 6);
    const std::string total = admin_.Value("select sum(balance) from " + T("customer"));
    EXPECT_NEAR(static_cast<double>(totalRead), std::strtod(total.c_str(), nullptr), 0.001);

    // A name saved back leaves every number as the server held it, also
    // with every number moved back as read on either road.
    const auto numbers = [&] {
        return admin_.Value("select string_agg((balance, dbl, rl, rate, ratio, fine)::text, ';' order by code) from " +
                            T("customer"));
    };
    const std::string before = numbers();
    for (const char* code : {"A01", "B02", "F06"}) {
        for (const char* road : {"untouched", "text road", "number road"}) {
            SCOPED_TRACE(std::string(code) + " " + road);
            s().Clear(h);
            s().PutField(h, 1, code);
            s().Find(h, 1, FindMode::EQ);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            for (int32_t k = 3; k <= 8 && std::string(road) != "untouched"; ++k) {
                if (std::string(road) == "text road") {
                    s().PutField(h, k, s().GetField(h, k));
                } else {
                    ASSERT_TRUE(s().PutNumber(h, k, s().GetNumber(h, k)));
                }
                EXPECT_EQ(s().LastError(), 0) << columns[k] << ": " << s().LastErrorText();
            }
            const std::string name = std::string(road) + " " + code;
            s().PutField(h, 2, name);
            s().Save(h);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(admin_.Value("select name from " + T("customer") + " where code = '" + code + "'"), name);
            EXPECT_EQ(numbers(), before);
        }
    }
}

// Order lines without any unique key: the lines of an order by EQ then GT,
// a list scrolling back with LT, every index walked both ways, and a batch
// update (Begin, Reread, change, Save, Commit at every row) while another
// program changes rows: each row is reached once, and every change lands or
// is refused, never lost.
class OrderLines : public OrdinaryShop {
protected:
    void SetUp() override {
        OrdinaryShop::SetUp();
        if (HasFatalFailure()) return;
        // Orders 1 to 60; order 7 has 600 lines, the others 1 to 12.
        admin_.Exec("create table " + T("orderline") +
                    " (order_no int not null, line_no int not null, status char(1) not null default 'N', qty int not null)");
        admin_.Exec("create index on " + T("orderline") + " (order_no)");
        admin_.Exec("create index on " + T("orderline") + " (status)");
        admin_.Exec("insert into " + T("orderline") +
                    " select o, l, substr('OCH', 1 + (o * 7 + l) % 3, 1), o * 1000 + l from generate_series(1, 60) o,"
                    " generate_series(1, case when o = 7 then 600 else 1 + o % 12 end) l");
        WriteInt("orderline", {"NUMBER_DF_FIELDS 4", "", "FIELD_NUMBER 1", "FIELD_INDEX 1", "", "FIELD_NUMBER 3",
                               "FIELD_INDEX 2", "", "INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 1",
                               "", "INDEX_NUMBER 2", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 3"});
        StartProgram();
        if (HasFatalFailure()) return;
        h_ = s().Open("orderline");
        ASSERT_NE(h_, 0) << s().LastErrorText();
        total_ = std::stoi(admin_.Value("select count(*) from " + T("orderline")));
    }
    // The row the record holds: order and line.
    std::pair<int32_t, int32_t> Row() { return {Int(h_, 1), Int(h_, 2)}; }
    std::multiset<int32_t> LinesOnServer(int32_t order) {
        std::multiset<int32_t> lines;
        auto rows = admin_.Rows("select line_no from " + T("orderline") + " where order_no = " + std::to_string(order));
        for (const auto& row : *rows) lines.insert(std::stoi(*row[0]));
        return lines;
    }

    int32_t h_ = 0;
    int total_ = 0;
};

TEST_F(OrderLines, TheLinesOfAnOrderAndAListScrollingBack) {
    for (const int32_t order : {1, 7, 30, 59}) {
        SCOPED_TRACE(order);
        s().Clear(h_);
        s().PutField(h_, 1, std::to_string(order));
        s().Find(h_, 1, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        std::multiset<int32_t> lines;
        while (s().LastError() == 0 && Int(h_, 1) == order) {
            lines.insert(Int(h_, 2));
            s().Find(h_, 1, FindMode::GT);
        }
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(lines, LinesOnServer(order));
        EXPECT_EQ(Int(h_, 1), order + 1);
    }

    // GE, GT three times, then LT back over the same rows and into the
    // order before.
    s().Clear(h_);
    s().PutField(h_, 1, "7");
    s().Find(h_, 1, FindMode::GE);
    std::vector<std::pair<int32_t, int32_t>> down = {Row()};
    for (int i = 0; i < 3; ++i) {
        s().Find(h_, 1, FindMode::GT);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        down.push_back(Row());
    }
    for (int i = 2; i >= 0; --i) {
        s().Find(h_, 1, FindMode::LT);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(Row(), down[i]);
    }
    s().Find(h_, 1, FindMode::LT);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(Int(h_, 1), 6);

    // A save of the row found, then on to the next line.
    s().Clear(h_);
    s().PutField(h_, 1, "30");
    s().Find(h_, 1, FindMode::EQ);
    const auto saved = Row();
    s().PutField(h_, 4, "5");
    s().Save(h_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().Find(h_, 1, FindMode::GT);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_NE(Row(), saved);
    EXPECT_EQ(admin_.Value("select qty from " + T("orderline") + " where order_no = 30 and line_no = " +
                           std::to_string(saved.second)),
              "5");

    // Found by one index, on by another.
    s().Clear(h_);
    s().PutField(h_, 1, "12");
    s().Find(h_, 1, FindMode::GE);
    const std::string status = Field(h_, 3);
    s().Find(h_, 2, FindMode::GT);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_GE(Field(h_, 3), status);
}

// A line added to an order with many lines, its status left to the column's
// default: the status read back is its own, and its next save and its
// delete reach its own row, never another line of the order.
TEST_F(OrderLines, ANewLineIsSavedAndDeletedAsItself) {
    const std::string lines = "select count(*) || ',' || sum(qty) from " + T("orderline") + " where order_no = 7";
    const std::string others = admin_.Value(lines);
    s().Clear(h_);
    s().PutField(h_, 1, "7");
    s().PutField(h_, 2, "601");
    s().PutField(h_, 4, "5");
    s().Save(h_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().PutField(h_, 4, "6");
    s().Save(h_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(Field(h_, 3), "N");
    EXPECT_EQ(Int(h_, 2), 601);
    EXPECT_EQ(admin_.Value("select status || qty from " + T("orderline") + " where order_no = 7 and line_no = 601"),
              "N6");
    EXPECT_EQ(admin_.Value(lines + " and line_no <> 601"), others);
    s().Delete(h_);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value(lines), others);
}

TEST_F(OrderLines, EveryIndexWalksEveryRowOnceBothWays) {
    for (const int32_t index : {1, 2}) {
        for (const bool up : {true, false}) {
            SCOPED_TRACE(std::to_string(index) + (up ? " up" : " down"));
            std::set<std::pair<int32_t, int32_t>> seen;
            std::string last;
            s().Clear(h_);
            s().Find(h_, index, up ? FindMode::FIRST : FindMode::LAST);
            int count = 0;
            while (s().LastError() == 0) {
                ++count;
                seen.insert(Row());
                const std::string key = Field(h_, index == 1 ? 1 : 3);
                if (index == 2 && !last.empty()) {
                    EXPECT_TRUE(up ? key >= last : key <= last);
                }
                last = key;
                s().Find(h_, index, up ? FindMode::GT : FindMode::LT);
            }
            EXPECT_EQ(count, total_);
            EXPECT_EQ(static_cast<int>(seen.size()), total_);
        }
    }
}

TEST_F(OrderLines, ABatchUpdateWithAnotherProgramWriting) {
    const long long before = std::stoll(admin_.Value("select sum(qty) from " + T("orderline")));
    std::set<std::pair<int32_t, int32_t>> seen, changed;
    int saved = 0, refused = 0, count = 0;
    long long added = 0;
    s().Clear(h_);
    s().Find(h_, 1, FindMode::FIRST);
    while (s().LastError() == 0) {
        ++count;
        const auto row = Row();
        EXPECT_TRUE(seen.insert(row).second) << row.first << "/" << row.second;
        const std::string where = " where order_no = " + std::to_string(row.first) +
                                  " and line_no = " + std::to_string(row.second);
        // Every 97th row another program changes right after the find;
        // every 50th it changes a row further on.
        if (count % 97 == 0) {
            admin_.Exec("update " + T("orderline") + " set qty = qty + 1000" + where);
            added += 1000;
            changed.insert(row);
        }
        if (count % 50 == 0) {
            const int32_t ahead = std::min(row.first + 3, 60);
            admin_.Exec("update " + T("orderline") + " set qty = qty + 1 where order_no = " + std::to_string(ahead) +
                        " and line_no = 1");
            added += 1;
            changed.insert({ahead, 1});
        }
        s().Begin();
        s().calls().FileReread(h_);
        if (s().LastError() == 0) {
            s().PutField(h_, 4, std::to_string(Int(h_, 4) + 1));
            s().Save(h_);
        }
        if (s().LastError() == 0) {
            s().Commit();
            (s().LastError() == 0 ? saved : refused) += 1;
        } else {
            s().Abort();
            ++refused;
            // Refused only where the other program changed the row.
            EXPECT_TRUE(changed.count(row)) << row.first << "/" << row.second;
        }
        s().Find(h_, 1, FindMode::GT);
    }
    EXPECT_EQ(count, total_);
    EXPECT_EQ(static_cast<int>(seen.size()), total_);
    EXPECT_LE(refused, static_cast<int>(changed.size()));
    EXPECT_EQ(saved + refused, total_);
    EXPECT_EQ(std::stoll(admin_.Value("select sum(qty) from " + T("orderline"))), before + added + saved);
}

// A system file and a counter table other tools made (one row, no key; the
// counter without the flag), and a counter of one row per series found by
// a plain index: programs taking numbers at once each get every number they
// ask for, none twice and none lost.
TEST_F(OrdinaryShop, ProgramsTakeNumbersFromASystemFileAndACounterTable) {
    for (const char* kind : {"system file", "counter table", "series"}) {
        SCOPED_TRACE(kind);
        const bool flagged = std::string(kind) == "system file";
        const bool series = std::string(kind) == "series";
        const std::string table = flagged ? "sysfile" : series ? "series" : "counter";
        admin_.Exec("create table " + T(table) + " (next_order int, next_invoice int)");
        admin_.Exec("insert into " + T(table) + " values (1000, 500)");
        std::vector<std::string> lines = {"NUMBER_DF_FIELDS 2"};
        if (flagged) lines.insert(lines.begin(), "SYSTEM_FILE YES");
        if (series) {
            // The series is the invoice column here: 500 and 900, one row each.
            admin_.Exec("insert into " + T(table) + " values (5000, 900)");
            admin_.Exec("create index on " + T(table) + " (next_invoice)");
            lines.insert(lines.end(), {"INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 2"});
        }
        WriteInt(table, lines);

        constexpr int kPrograms = 4, kNumbers = 25;
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kPrograms; ++p) {
            const pid_t child = fork();
            if (child == 0) {
                close(pipes[0]);
                int failures = 0;
                {
                    kvxhost::Session program(ModulePath());
                    program.Login(host_ + "//" + database_, user_, password_);
                    program.CallDriver(0, 93, schema_, std::nullopt, 1);
                    program.CallDriver(0, 96, std::string("2"), std::nullopt, 1);
                    program.runtime().SetOpenPath(ints_.string());
                    const int32_t h = program.Open(table);
                    if (h == 0) _exit(2);
                    // The program finds the one row (of its series) once;
                    // each number is then taken by a reread.
                    program.Clear(h);
                    if (series) {
                        program.PutField(h, 2, "500");
                        program.Find(h, 1, FindMode::EQ);
                    } else {
                        program.Find(h, 0, FindMode::GE);
                    }
                    if (program.LastError() != 0) _exit(4);
                    for (int taken = 0; taken < kNumbers && failures < 50;) {
                        program.Begin();
                        program.calls().FileReread(h);
                        std::string number = program.GetField(h, 1);
                        if (program.LastError() == 0) {
                            program.PutField(h, 1, std::to_string(std::atoi(number.c_str()) + 1));
                            program.Save(h);
                        }
                        if (program.LastError() != 0) {
                            program.Abort();
                            ++failures;
                            continue;
                        }
                        program.Commit();
                        if (program.LastError() != 0) {
                            ++failures;
                            continue;
                        }
                        number = std::to_string(std::atoi(number.c_str())) + "\n";
                        if (write(pipes[1], number.data(), number.size()) < 0) _exit(3);
                        ++taken;
                    }
                    program.Logout("");
                }
                _exit(failures == 0 ? 0 : 1);
            }
            children.push_back(child);
        }
        close(pipes[1]);
        std::string taken;
        char buffer[4096];
        for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) taken.append(buffer, n);
        close(pipes[0]);
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "program " << child << " status " << status;
        }
        std::set<int> numbers;
        size_t count = 0;
        for (size_t at = 0, end; (end = taken.find('\n', at)) != std::string::npos; at = end + 1, ++count)
            numbers.insert(std::atoi(taken.substr(at, end - at).c_str()));
        EXPECT_EQ(count, static_cast<size_t>(kPrograms * kNumbers));
        EXPECT_EQ(numbers.size(), count);
        if (!numbers.empty()) {
            EXPECT_EQ(*numbers.begin(), 1000);
            EXPECT_EQ(*numbers.rbegin(), 1000 + static_cast<int>(count) - 1);
        }
        EXPECT_EQ(admin_.Value("select string_agg(next_order::text, ',' order by next_invoice) from " + T(table)),
                  std::to_string(1000 + count) + (series ? ",5000" : ""));
    }
}

// Structure changes of a table whose ".int" gives its text field a length
// (no change, a field added, an index added) end while another program in a
// transaction reads and then writes the table, or sits idle after a write
// while a third program reads the table: every program keeps its work, and
// the reader is not held up behind the End waiting for the writer.
TEST_F(OrdinaryShop, StructureChangesWhileAnotherProgramWorks) {
    admin_.Exec("create table " + T("codetype") +
                " (\"RECNUM\" serial primary key, code varchar(10) not null, description varchar(40), comment text)");
    admin_.Exec("create unique index on " + T("codetype") + " (code)");
    admin_.Exec("insert into " + T("codetype") + " (code, description, comment) values ('A', 'Alpha', 'first'),"
                " ('B', 'Beta', repeat('x', 900))");
    WriteInt("codetype", {"NUMBER_DF_FIELDS 3", "", "FIELD_NUMBER 1", "FIELD_INDEX 1", "", "FIELD_NUMBER 3",
                          "FIELD_LENGTH 1024", "", "INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 1",
                          "INDEX_SEGMENT_FIELD 1"});
    StartProgram();
    ASSERT_FALSE(HasFatalFailure());

    enum Edit { kNothing, kAddField, kAddIndex };
    const struct Round {
        Edit edit;
        bool idleAfterWrite;  // else the other program reads, and writes once the End has begun
    } rounds[] = {{kNothing, false}, {kAddField, false}, {kAddIndex, false},
                  {kNothing, true},  {kAddField, true},  {kAddIndex, true}};
    int32_t added = 0;
    std::string before = "Alpha";
    for (size_t round = 0; round < std::size(rounds); ++round) {
        const Edit edit = rounds[round].edit;
        const bool idle = rounds[round].idleAfterWrite;
        SCOPED_TRACE(std::to_string(edit) + (idle ? " idle after a write" : " reads, then writes"));
        const int32_t h = s().Open("codetype");
        ASSERT_NE(h, 0) << s().LastErrorText();
        EXPECT_EQ(Field(h, 3), "");
        const int32_t fields = static_cast<int32_t>(s().ReadStructure(h).fields.size()) - 1;
        const std::string after = "Alpha " + std::to_string(round);

        Admin other;
        other.Exec("begin");
        std::string read, thirdRead = "(not read)";
        if (idle)
            other.Exec("update " + T("codetype") + " set description = '" + after + "' where code = 'A'");
        else
            read = other.Value("select description from " + T("codetype") + " where code = 'A'");
        std::thread writer([&] {
            if (idle) {
                // Once the End waits for the other program, a third one
                // reads the table; a read held behind the End would end at
                // its time limit, and the other program commits after it.
                Admin watch;
                for (int i = 0; i < 500 && watch.Value("select count(*) from pg_locks where not granted and relation = '" +
                                                       T("codetype") + "'::regclass") == "0";
                     ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                Admin third;
                third.Exec("set statement_timeout = 20000");
                thirdRead = third.Value("select description from " + T("codetype") + " where code = 'A'");
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                other.Exec("update " + T("codetype") + " set description = '" + after + "' where code = 'A'");
            }
            other.Exec("commit");
        });
        s().StructureStart(h);
        if (edit == kAddField) {
            const int32_t n = s().CreateField(h);
            s().SetAttributeText(kFieldName, h, n, 0, "note" + std::to_string(fields));
            s().SetAttribute(kFieldType, h, n, 0, 0);
            s().SetAttribute(kFieldLength, h, n, 0, 12);
            ++added;
        } else if (edit == kAddIndex) {
            const int32_t x = s().CreateIndex(h);
            s().SetAttribute(kIndexSegments, h, x, 0, 1);
            s().SetAttribute(kSegmentField, h, x, 1, 2);
        }
        s().StructureEnd(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        writer.join();
        EXPECT_EQ(idle ? thirdRead : read, before);
        EXPECT_EQ(admin_.Value("select description from " + T("codetype") + " where code = 'A'"), after);
        before = after;
        s().Close(h);

        const int32_t again = s().Open("codetype");
        ASSERT_NE(again, 0) << s().LastErrorText();
        EXPECT_EQ(static_cast<int32_t>(s().ReadStructure(again).fields.size()) - 1,
                  fields + (edit == kAddField ? 1 : 0));
        s().Clear(again);
        s().PutField(again, 1, "B");
        s().Find(again, 1, FindMode::EQ);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(Field(again, 3), std::string(900, 'x'));
        s().Close(again);
    }
    EXPECT_EQ(admin_.Value("select count(*) from information_schema.columns where table_schema = '" + schema_ +
                           "' and table_name = 'codetype'"),
              std::to_string(4 + added));
}

// Emptying a table and resetting its record numbers in a database with the
// extensions shops install, tables filled by their functions and audited by
// plpgsql triggers: the rows go, numbering starts again, nothing else moves.
TEST_F(OrdinaryShop, EmptyingWithTheExtensionsShopsInstall) {
    const std::string db = NewDatabase();
    {
        Admin shop(db);
        ASSERT_TRUE(shop.Ok()) << shop.Error();
        for (const char* extension : {"pgcrypto", "\"uuid-ossp\"", "hstore", "citext"})
            shop.Exec(std::string("create extension ") + extension);
        shop.Exec("create table tokens (id serial primary key, token text default encode(gen_random_bytes(8), 'hex'),"
                  " uid text default uuid_generate_v4()::text, tag citext, attrs hstore)");
        shop.Exec("insert into tokens (tag, attrs) select 'T' || g, 'a=>1' from generate_series(1, 5) g");
        shop.Exec("create table customers (id serial primary key, name citext, balance numeric(14,2), big float8)");
        shop.Exec("insert into customers (name, balance, big) values ('Ann', 123456789.5, 1e20), ('Ben', 7.5e9, 2)");
        shop.Exec("create table audit (at timestamptz default now(), op text, who text)");
        shop.Exec("create function audit_row() returns trigger language plpgsql as $$ begin"
                  " insert into audit (op, who) values (tg_op, current_user);"
                  " if tg_op = 'DELETE' then return old; end if; return new; end $$");
        shop.Exec("create trigger customers_audit after insert or update or delete on customers"
                  " for each row execute function audit_row()");
        shop.Exec("create sequence cust_dfseq");
        shop.Exec("create table cust (\"RECNUM\" int8 not null default nextval('cust_dfseq'), name varchar(20))");
        shop.Exec("create unique index on cust (\"RECNUM\")");
        shop.Exec("insert into cust (name) select 'c' || g from generate_series(1, 30) g");
    }
    StartSession();
    LoginSession(host_, db);
    ASSERT_FALSE(HasFatalFailure());
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    const std::string direct = "//" + host_ + "/" + db + "*public*cust=1";
    Admin shop(db);

    const auto nextNumber = [&](int32_t h) {
        s().Clear(h);
        s().PutField(h, 1, "new");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        return shop.Value("select max(\"RECNUM\") from cust");
    };
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
        const int32_t h = s().Open(direct);
        ASSERT_NE(h, 0) << s().LastErrorText();
        if (inTransaction) s().Begin();
        s().calls().FileDeleteAllRecords(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        if (inTransaction) {
            s().Commit();
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
        EXPECT_EQ(shop.Value("select count(*) from cust"), "0");
        EXPECT_EQ(nextNumber(h), "1");
        s().Close(h);
    }

    // Record numbers reset after rows went by DELETE.
    shop.Exec("insert into cust (name) select 'd' || g from generate_series(1, 10) g");
    shop.Exec("delete from cust");
    const int32_t h = s().Open(direct);
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_NE(s().CallDriver(h, 72, std::nullopt, std::nullopt, 0).result, -1) << s().LastErrorText();
    EXPECT_EQ(nextNumber(h), "1");
    s().Close(h);

    // Nothing else moved.
    EXPECT_EQ(shop.Value("select count(*) from tokens"), "5");
    EXPECT_EQ(shop.Value("select count(*) || ',' || sum(balance) from customers"), "2,7623456789.50");
    EXPECT_EQ(shop.Value("select nextval('tokens_id_seq')"), "6");
    EXPECT_EQ(shop.Value("select nextval('customers_id_seq')"), "3");
}

// A month end under an application login that owns no table or sequence
// (as web applications log in): it empties its work table in a transaction
// while another program inserts into it, then saves again. The emptying is
// done, and no number handed out meets a row that holds it: every save of
// both programs goes in.
TEST_F(OrdinaryShop, MonthEndEmptiesAWorkTableUnderAnApplicationLoginWhileAnotherProgramInserts) {
    const std::string role = UniqueName("kvx_shop_app_");
    const std::string table = schema_ + ".wk";
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    admin_.Exec("create sequence " + table + "_dfseq");
    admin_.Exec("create table " + table + " (\"RECNUM\" int8 not null default nextval('" + table +
                "_dfseq'), name varchar(20))");
    admin_.Exec("create unique index on " + table + " (\"RECNUM\")");
    admin_.Exec("insert into " + table + " (name) select 'w' || g from generate_series(1, 50) g");
    admin_.Exec("grant usage on schema " + schema_ + " to " + role);
    admin_.Exec("grant select, insert, update, delete, truncate on " + table + " to " + role);
    admin_.Exec("grant usage, select, update on " + table + "_dfseq to " + role);
    StartSession();
    s().Login(host_ + "//" + database_, role, "pw_" + role);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    const int32_t h = s().Open(Direct("wk", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();

    std::atomic<int> inserted{0};
    std::thread other([&] {
        Admin program;
        for (int i = 0; i < 40; ++i) {
            program.Exec("begin");
            program.Exec("insert into " + table + " (name) values ('other')");
            program.Value("select pg_sleep(0.02)");
            program.Exec("commit");
            ++inserted;
        }
    });
    while (inserted < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s().Begin();
    s().calls().FileDeleteAllRecords(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().Commit();
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    other.join();
    const std::string left = admin_.Value("select count(*) from " + table);
    EXPECT_LT(std::stoi(left), 40);
    for (int i = 0; i < 3; ++i) {
        s().Clear(h);
        s().PutField(h, 1, "after");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    }
    EXPECT_EQ(admin_.Value("select count(*) from " + table), std::to_string(std::stoi(left) + 3));
    EXPECT_EQ(admin_.Value("insert into " + table + " (name) values ('last') returning 'in'"), "in");
    s().Close(h);
    s().Logout(host_);
    admin_.Exec("drop owned by " + role);
    admin_.Exec("drop role " + role);
}

// Embedded SQL beside the record roads while the server ends every session
// of the program (as a restart does between two calls): each road's next
// call logs in again and does its work, once.
TEST_F(OrdinaryShop, EmbeddedSqlBesideRecordsAcrossLostSessions) {
    admin_.Exec("create table " + T("item") + " (id int not null, name varchar(20))");
    admin_.Exec("create unique index on " + T("item") + " (id)");
    WriteInt("item", {"NUMBER_DF_FIELDS 2", "", "FIELD_NUMBER 1", "FIELD_INDEX 1", "", "INDEX_NUMBER 1",
                      "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 1"});
    StartProgram();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t h = s().Open("item");
    ASSERT_NE(h, 0) << s().LastErrorText();
    using OpenCommand = int32_t (*)(int32_t*);
    using SetStatement = int32_t (*)(int32_t, const char*);
    using Execute = int32_t (*)(int32_t, int32_t);
    using Close = int32_t (*)(int32_t);
    const auto open = reinterpret_cast<OpenCommand>(s().module().Symbol("ESqlOpenCommand"));
    const auto set = reinterpret_cast<SetStatement>(s().module().Symbol("ESqlSetStatement"));
    const auto prepare = reinterpret_cast<Execute>(s().module().Symbol("ESqlPrepareStatement"));
    const auto execute = reinterpret_cast<Execute>(s().module().Symbol("ESqlExecuteStatement"));
    const auto closeStatement = reinterpret_cast<Close>(s().module().Symbol("ESqlCloseStatement"));
    ASSERT_TRUE(open && set && prepare && execute && closeStatement);

    int id = 0;
    const auto flatInsert = [&] {
        int32_t statement = -1;
        EXPECT_EQ(open(&statement), 0);
        const std::string text = "insert into " + T("item") + " values (" + std::to_string(++id) + ", 'flat')";
        EXPECT_EQ(set(statement, text.c_str()), 0);
        int32_t done = prepare(statement, 0);
        if (done == 0) done = execute(statement, 0);
        closeStatement(statement);
        return done;
    };
    const auto commandInsert = [&] {
        s().CallDriver(0, 1, std::nullopt,
                       "insert into " + T("item") + " values (" + std::to_string(++id) + ", 'command')");
        return s().CallDriver(0, 3, std::nullopt, std::nullopt).result;
    };
    const auto recordInsert = [&] {
        s().Clear(h);
        s().PutField(h, 1, std::to_string(++id));
        s().PutField(h, 2, "record");
        s().Save(h);
        return static_cast<int32_t>(s().LastError());
    };
    using NextRow = int32_t (*)(int32_t);
    using ColumnData = int32_t (*)(int32_t, int32_t, const char**);
    const auto nextRow = reinterpret_cast<NextRow>(s().module().Symbol("ESqlGetNextRow"));
    const auto columnData = reinterpret_cast<ColumnData>(s().module().Symbol("ESqlGetColumnData"));
    ASSERT_TRUE(nextRow && columnData);
    // The server sessions of this program alone (other tests run beside
    // it): each road asks its own.
    const auto endSessions = [&] {
        std::set<std::string> pids;
        int32_t statement = -1;
        open(&statement);
        set(statement, "select pg_backend_pid()");
        const char* pid = nullptr;
        if (prepare(statement, 0) == 0 && execute(statement, 0) == 0 && nextRow(statement) == 0 &&
            columnData(statement, 1, &pid) == 0 && pid)
            pids.insert(pid);
        closeStatement(statement);
        s().CallDriver(0, 22, std::nullopt, std::string("select pg_backend_pid()"), 0);
        s().CallDriver(0, 22, std::nullopt, std::nullopt, 5);
        s().CallDriver(0, 22, std::nullopt, std::nullopt, 6);
        const auto value = s().CallDriver(0, 22, std::string("1"), std::string(40, ' '), 7).string2;
        s().CallDriver(0, 22, std::nullopt, std::nullopt, 4);
        if (value) pids.insert(value->substr(0, value->find_first_of(" ")));
        ASSERT_FALSE(pids.empty());
        for (const std::string& backend : pids)
            EXPECT_EQ(admin_.Value("select pg_terminate_backend(" + std::to_string(std::atoi(backend.c_str())) + ", 5000)"),
                      "t");
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        endSessions();
        EXPECT_EQ(flatInsert(), 0);
        endSessions();
        EXPECT_EQ(commandInsert(), 0) << s().LastErrorText();
        endSessions();
        EXPECT_EQ(recordInsert(), 0) << s().LastErrorText();
        EXPECT_EQ(flatInsert(), 0);
        EXPECT_EQ(commandInsert(), 0) << s().LastErrorText();
    }
    EXPECT_EQ(admin_.Value("select count(*) || ',' || count(distinct id) || ',' || max(id) from " + T("item")),
              std::to_string(id) + "," + std::to_string(id) + "," + std::to_string(id));
    s().Clear(h);
    s().PutField(h, 1, "1");
    s().Find(h, 1, FindMode::EQ);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(Field(h, 2), "flat");

    // The program's own transaction in embedded SQL, its sessions ended
    // inside it: the server rolled all of it back, and no road runs a step
    // of it on its own until the program rolls it back; then work goes on.
    const auto flat = [&](const char* text) {
        int32_t statement = -1;
        open(&statement);
        set(statement, text);
        int32_t done = prepare(statement, 0);
        if (done == 0) done = execute(statement, 0);
        closeStatement(statement);
        return done;
    };
    const int before = id;
    EXPECT_EQ(flat("begin"), 0);
    EXPECT_EQ(flatInsert(), 0);
    endSessions();
    EXPECT_NE(flatInsert(), 0);
    EXPECT_NE(commandInsert(), 0);
    EXPECT_NE(recordInsert(), 0);
    EXPECT_EQ(flat("rollback"), 0);
    EXPECT_EQ(recordInsert(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select string_agg(id::text, ',') from " + T("item") + " where id > " + std::to_string(before)),
              std::to_string(id));

    // The same transaction with its sessions alive: a one-trip CALL_DRIVER 3
    // is part of it and ends none of it, so the program's rollback keeps
    // nothing and its commit all.
    for (const char* end : {"rollback", "commit"}) {
        SCOPED_TRACE(end);
        const int from = id;
        EXPECT_EQ(flat("begin"), 0);
        EXPECT_EQ(flatInsert(), 0);
        EXPECT_EQ(commandInsert(), 0) << s().LastErrorText();
        EXPECT_EQ(flatInsert(), 0);
        EXPECT_EQ(flat(end), 0);
        EXPECT_EQ(admin_.Value("select count(*) from " + T("item") + " where id > " + std::to_string(from)),
                  std::string(end) == "commit" ? "3" : "0");
    }
}

// The lines of an order without a unique key walked on from the record
// (GT, or LT from the order's end) after every backend of the program was
// ended while it sat idle (as an outage ends them), then Begin, Reread (and
// a Delete or a Save) and Abort: each line of the order is met once, none
// passed over, none repeated, and the rolled-back change leaves every row
// as it was.
TEST_F(OrdinaryShop, AnOrdersLinesWalkedOnceAfterTheProgramsBackendsEnded) {
    const std::string table = schema_ + ".ob";
    admin_.Exec("create table " + table + " (order_no int not null, line int not null, qty int not null)");
    admin_.Exec("insert into " + table +
                " select o, g, 0 from generate_series(6, 8) o, generate_series(1, 300) g order by (o * 7919 + g * 104729) % 1009");
    admin_.Exec("create index on " + table + " (order_no)");
    WriteInt("ob", {"NUMBER_DF_FIELDS 3", "INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 1"});
    // The program logs in as a role of its own, so that its backends (all
    // of them, as an outage ends them) are known from the server's view.
    const std::string role = UniqueName("kvx_owe_app_");
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    admin_.Exec("grant usage on schema " + schema_ + " to " + role);
    admin_.Exec("grant select, insert, update, delete on " + table + " to " + role);
    StartSession();
    s().Login(host_ + "//" + database_, role, "pw_" + role);
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().CallDriver(0, 93, schema_, std::nullopt, 1);
    s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    s().runtime().SetOpenPath(ints_.string());
    const int32_t h = s().Open("ob");
    ASSERT_NE(h, 0) << s().LastErrorText();
    const auto field = [&](int32_t k) { return std::atoi(s().GetField(h, k).c_str()); };
    const auto endBackend = [&] {
        admin_.Value("select count(pg_terminate_backend(pid, 5000)) from pg_stat_activity where usename = '" + role +
                     "'");
    };
    struct Case {
        const char* name;
        FindMode first, next;
        int change;  // 0 reread only, 1 delete, 2 save
    };
    const Case cases[] = {{"GT, reread", FindMode::EQ, FindMode::GT, 0},  {"GT, delete", FindMode::EQ, FindMode::GT, 1},
                          {"GT, save", FindMode::EQ, FindMode::GT, 2},    {"LT, reread", FindMode::LE, FindMode::LT, 0},
                          {"LT, delete", FindMode::LE, FindMode::LT, 1},  {"LT, save", FindMode::LE, FindMode::LT, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s().Clear(h);
        s().PutField(h, 1, "7");
        s().Find(h, 1, c.first);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        std::map<int, int> met;
        std::string failure;
        // At most 400 steps: a walk that comes round again
        // stops there.
        for (int n = 1; s().LastError() == 0 && field(1) == 7 && n <= 400; ++n) {
            ++met[field(2)];
            if (n % 3 == 0) endBackend();
            s().Begin();
            s().calls().FileReread(h);
            if (s().LastError() == 0 && c.change == 1) s().Delete(h);
            if (s().LastError() == 0 && c.change == 2) {
                s().PutField(h, 3, "9");
                s().Save(h);
            }
            s().Abort();
            s().ClearErrors();
            s().Find(h, 1, c.next);
            if (s().LastError() != 0 && failure.empty()) failure = s().LastErrorText();
        }
        int repeated = 0;
        for (const auto& [line, times] : met) repeated += times > 1;
        // Every line once, or a refusal with an error where the walk's
        // order was lost with its session: never a line passed over.
        if (failure.empty())
            EXPECT_EQ(met.size(), 300u) << "the walk stopped at " << field(1) << "/" << field(2);
        EXPECT_EQ(repeated, 0);
        EXPECT_EQ(admin_.Value("select count(*) || ',' || sum(qty) from " + table), "900,0");
    }
    s().Close(h);
    s().Logout(host_);
    admin_.Exec("drop owned by " + role);
    admin_.Exec("drop role " + role);
}

}  // namespace

namespace {

// Orders made in SQL, keyed by their number, with a plain index over the
// NOT NULL customer column named in the ".int": a program finds an order
// by its number, then the customer's orders by the plain index from the
// record it holds and from a cleared buffer (EQ: the customer's first
// order, LE: its last; the order itself when it is the customer's), as a
// program moves from one screen to the next. Each answer is the one the
// server gives for the key.
TEST_F(OrdinaryShop, OrdersOfACustomerFoundByAPlainIndexAfterFindsByTheOrderNumber) {
    admin_.Exec("create table " + T("orders") +
                " (order_no int primary key, customer int not null, amount numeric(12,2) not null)");
    admin_.Exec("create index orders_customer on " + T("orders") + " (customer)");
    admin_.Exec("insert into " + T("orders") + " select o, o % 17, o * 1.25 from generate_series(1, 300) o");
    WriteInt("orders", {"NUMBER_DF_FIELDS 3", "", "FIELD_NUMBER 1", "FIELD_INDEX 1", "", "FIELD_NUMBER 2",
                        "FIELD_INDEX 2", "", "INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 1", "",
                        "INDEX_NUMBER 2", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 2"});
    StartProgram();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t h = s().Open("orders");
    ASSERT_NE(h, 0) << s().LastErrorText();
    const auto server = [this](const char* which, int customer) {
        return std::atoi(admin_.Value(std::string("select ") + which + "(order_no) from " + T("orders") +
                                      " where customer = " + std::to_string(customer)).c_str());
    };
    for (int round = 0; round < 40; ++round) {
        // Customer 0 moved into a cleared buffer would be no key at all.
        const int order = 1 + (round * 37) % 300, customer = 1 + (round * 5 + 3) % 16;
        SCOPED_TRACE("order " + std::to_string(order) + ", customer " + std::to_string(customer));
        s().Clear(h);
        s().PutField(h, 1, std::to_string(order));
        s().Find(h, 1, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        // The customer moved into the order found, then into a cleared buffer.
        for (const bool cleared : {false, true}) {
            for (const FindMode mode : {FindMode::EQ, FindMode::LE}) {
                if (cleared) s().Clear(h);
                s().PutField(h, 2, std::to_string(customer));
                s().Find(h, 2, mode);
                ASSERT_EQ(s().LastError(), 0) << s().LastErrorText() << (cleared ? " cleared" : " from the order");
                // The order's own customer is the order's own key.
                const bool own = !cleared && customer == order % 17;
                EXPECT_EQ(Int(h, 1), own ? order : server(mode == FindMode::EQ ? "min" : "max", customer))
                    << (cleared ? "cleared " : "from the order ") << (mode == FindMode::EQ ? "EQ" : "LE");
                EXPECT_EQ(Int(h, 2), customer);
                // Back to the order by its number.
                s().Clear(h);
                s().PutField(h, 1, std::to_string(order));
                s().Find(h, 1, FindMode::EQ);
            }
        }
    }
    s().Close(h);
}

}  // namespace
