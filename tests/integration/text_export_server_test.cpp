// CALL_DRIVER 11 through the loaded driver: records of one of the runtime's
// own data files (the test host's engine) written as CSV or fixed-width text
// with the columns of a server table. The CSV file is loaded back with the
// server's COPY and compared value by value; the fixed-width file byte by
// byte; then batching, record ranges and the state errors.
#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/data_files.h"
#include "lib/day_numbers.h"
#include "lib/session.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using kvx_test::Env;
using kvxhost::DataFileBuilder;
using Text = std::optional<std::string>;

constexpr int32_t kExport = 11;
constexpr int32_t kSource = 50;  // the handle the program names; the start opens the file into it
constexpr int32_t kDecimalSeparator = 6;

class TextExport : public kvx_test::SessionSchemaTest {
protected:
    TextExport() : SessionSchemaTest("kvx_tx_", "kvx_tx_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("KVX_ASSERT_FILE", (root_ / "assert.tra").c_str(), 1);
        const std::string columns =
            ", name varchar(30) not null default '', city varchar(20), amount numeric(8,2),"
            " qty numeric(6,0) not null default 0, born date, note text, seen timestamp, data bytea,"
            " made date not null default current_date, ticket int8 not null default nextval('" + schema_ +
            ".people_dfseq')";
        CreateRecnumTable("people", columns);
        admin_.Exec("create table " + schema_ + ".people_back (\"RECNUM\" int8" + columns + ")");

        DataFileBuilder b("people");
        b.Field("name", kvxhost::kFieldAscii, 30)
            .Field("city", kvxhost::kFieldAscii, 20)
            .Field("amount", kvxhost::kFieldNumeric, 8, 2)
            .Field("qty", kvxhost::kFieldNumeric, 6)
            .Field("born", kvxhost::kFieldDate, 6)
            .Field("note", kvxhost::kFieldText, 200)
            .Field("seen", kvxhost::kFieldDateTime, 23)
            .Field("data", kvxhost::kFieldBinary, 10)
            .Field("made", kvxhost::kFieldDate, 6)
            .Field("ticket", kvxhost::kFieldNumeric, 10)
            .Index({{1}});
        b.Record({"Müller \"Max\"", "Köln", "12.5", "0", "2000-02-29", "line1\r\nline2", "2001-02-03 04:05:06",
                  "\x01\xAB"});
        b.Record({"Smith", "", "0", "7"});
        for (int i = 3; i <= 230; ++i) b.Record({"p" + std::to_string(i), "c", std::to_string(i), "1", "99-12-31"});

        StartSession();
        s().runtime().dataFiles().Define(b);
        s().Login(Env("PGHOST", "localhost") + "//" + database_, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        table_ = s().Open("//" + Env("PGHOST", "localhost") + "/" + database_ + "*" + schema_ + "*people=10");
        ASSERT_NE(table_, 0) << s().LastErrorText();
        path_ = root_ / "export.txt";
    }

    void TearDown() override {
        unsetenv("KVX_ASSERT_FILE");
        SessionSchemaTest::TearDown();
    }

    int32_t Call(int64_t number, Text string1 = std::nullopt, Text string2 = std::nullopt) {
        return s().CallDriver(kSource, kExport, string1, string2, number).result;
    }
    // Start, write with mode until a call writes nothing, stop: the counts.
    std::vector<int32_t> Export(int64_t mode) {
        EXPECT_EQ(Call(0, "people", path_.string()), 0) << s().LastErrorText();
        std::vector<int32_t> counts;
        for (int32_t n = -1; n != 0 && counts.size() < 10;) {
            n = Call(mode, std::to_string(table_));
            counts.push_back(n);
            if (n < 0) break;
        }
        EXPECT_EQ(Call(5), 0);
        return counts;
    }
    std::string FileBytes() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // The CSV file's lines: "\r\n" outside double quotes ends one.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string bytes = FileBytes();
        bool quoted = false;
        size_t start = 0;
        for (size_t at = 0; at < bytes.size(); ++at) {
            if (bytes[at] == '"') quoted = !quoted;
            if (!quoted && bytes.compare(at, 2, "\r\n") == 0) {
                lines.push_back(bytes.substr(start, at - start));
                start = ++at + 1;
            }
        }
        return lines;
    }
    // The file through COPY ... CSV into people_back: the server's message, empty on success.
    std::string CopyBack() {
        PGconn* conn = admin_.Raw();
        PGresult* r = PQexec(conn, ("copy " + schema_ + ".people_back from stdin csv").c_str());
        const bool started = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!started) return PQerrorMessage(conn);
        const std::string bytes = FileBytes();
        PQputCopyData(conn, bytes.data(), static_cast<int>(bytes.size()));
        PQputCopyEnd(conn, nullptr);
        std::string error;
        while ((r = PQgetResult(conn))) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
            PQclear(r);
        }
        return error;
    }

    int32_t table_ = 0;
    std::filesystem::path path_;
};

// The test that matters most: what the server reads back is what the file held.
TEST_F(TextExport, CsvWithRecnumLoadsBackThroughCopyWithEqualValues) {
    EXPECT_EQ(Export(2), (std::vector<int32_t>{100, 100, 30, 0}));  // at most 100 records per call
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 230u);
    // Whole lines, byte for byte: quoting, NULLs, defaults, binary, date-time and two-digit years;
    // empty values as the record save stores them.
    EXPECT_EQ(lines[0],
              "1,\"Müller \"\"Max\"\"\",\"Köln\",12.5,0,2000-02-29,\"line1\r\nline2\",2001-02-03 04:05:06,"
              "\"\\x01AB\",0001-01-01,0");
    EXPECT_EQ(lines[1], "2,\"Smith\",,0,7,,,,\"\\x\",0001-01-01,0");
    EXPECT_EQ(lines[2], "3,\"p3\",\"c\",3,1,1999-12-31,,,\"\\x\",0001-01-01,0");
    ASSERT_EQ(CopyBack(), "");

    struct Expected {
        const char* column;
        std::optional<std::string> first, second;
    };
    const std::vector<Expected> cases = {
        {"name", "Müller \"Max\"", "Smith"},
        {"city", "Köln", std::nullopt},              // nullable ASCII, empty: NULL
        {"amount", "12.50", "0.00"},                 // nullable number 0: 0
        {"qty", "0", "7"},                           // not nullable 0: 0
        {"born", "2000-02-29", std::nullopt},        // a true leap day kept; no date: NULL
        {"note", "line1\r\nline2", std::nullopt},
        {"seen", "2001-02-03 04:05:06", std::nullopt},  // the date-time's time part
        {"data", "\\x01ab", "\\x"},
        // Server-computed defaults are no values: the type's empty value stands in.
        {"made", "0001-01-01", "0001-01-01"},
        {"ticket", "0", "0"},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.column);
        auto value = [&](int recnum) -> std::optional<std::string> {
            auto row = admin_.OneRow(std::string("select ") + c.column + "::text from " + schema_ +
                                     ".people_back where \"RECNUM\" = " + std::to_string(recnum));
            return row ? (*row)[0] : std::optional<std::string>("<no row>");
        };
        EXPECT_EQ(value(1), c.first);
        EXPECT_EQ(value(2), c.second);
    }
    // A two-digit-year day number is a date of the 1900s.
    EXPECT_EQ(admin_.Value("select born::text from " + schema_ + ".people_back where \"RECNUM\" = 3"), "1999-12-31");
    EXPECT_EQ(s().runtime().Attribute(DF_DATE_FORMAT), kvxhost::kDateMdy);  // the program's date format is back
}

TEST_F(TextExport, ASourcesZeroIsExportedAsZeroNotAsTheColumnsDefault) {
    admin_.Exec("alter table " + schema_ + ".people alter qty set default 5");
    admin_.Exec("alter table " + schema_ + ".people_back alter qty set default 5");
    s().Close(table_);
    table_ = s().Open("//" + Env("PGHOST", "localhost") + "/" + database_ + "*" + schema_ + "*people=10");
    ASSERT_NE(table_, 0) << s().LastErrorText();
    Export(2);
    ASSERT_EQ(CopyBack(), "");
    EXPECT_EQ(admin_.Value("select qty::text from " + schema_ + ".people_back where \"RECNUM\" = 1"), "0");
}

TEST_F(TextExport, CsvNumbersFollowTheRuntimesDecimalSeparator) {
    struct Case {
        int32_t separator;
        std::string line;
    };
    for (const Case& c : {Case{'.', "\"Müller \"\"Max\"\"\",\"Köln\",12.5,0,"},
                          Case{',', "\"Müller \"\"Max\"\"\",\"Köln\",\"12.5\",0,"}}) {
        SCOPED_TRACE(c.separator);
        s().runtime().SetAttribute(kDecimalSeparator, c.separator);
        EXPECT_EQ(s().CallDriver(0, 43, std::nullopt, std::nullopt, 1).result, 0);  // last record 1
        Export(1);
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
        EXPECT_EQ(lines[0].substr(c.line.size(), 11), "2000-02-29,");
    }
}

TEST_F(TextExport, FixedWidthAlignsNumbersAndWritesOemText) {
    EXPECT_EQ(s().CallDriver(0, 43, std::nullopt, std::nullopt, 1).result, 0);
    EXPECT_EQ(Export(4), (std::vector<int32_t>{1, 0}));
    auto pad = [](std::string text, size_t n) { return text.resize(n, ' '), text; };
    const std::string expected = std::string(9, ' ') + "1 " + " " +          // RECNUM: 10 digits, no point
                                 pad("M\x81ller \"Max\"", 30) + " " +         // "ü" in code page 437
                                 pad("K\x94ln", 20) + " " + "    12.5 " + " " +  // 6 before the point, 2 after
                                 "     0 " + " " + "2000/02/29" + " " + pad("line1  line2", 200) + " " +
                                 "2001/02/03" + " " + pad("\x01\xAB", 10) + " " + "01/01/0001" + " " +
                                 std::string(9, ' ') + "0 ";
    EXPECT_EQ(FileBytes(), expected + "\r\n");
    EXPECT_EQ(Export(3).front(), 1);  // without RECNUM: the line starts with the name
    EXPECT_EQ(FileBytes(), expected.substr(12) + "\r\n");
}

// A text kept in segments (TEXT_NUMBER_SEGMENTS in the table's ".int")
// gets the room of the table's field in a fixed-width line, as it gets an
// empty value in a CSV line.
TEST_F(TextExport, FixedWidthGivesATextKeptInSegmentsTheRoomOfTheTablesField) {
    const std::filesystem::path ints = root_ / "ints";
    std::filesystem::create_directories(ints);
    admin_.Exec("create table " + schema_ + ".people_seg (like " + schema_ + ".people including defaults)");
    admin_.Exec("alter table " + schema_ + ".people_seg alter note type varchar(8)");
    std::ofstream(ints / "people_seg.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << Env("PGHOST", "localhost")
                                           << "\nDB_NAME " << database_ << "\nSCHEMA_NAME " << schema_
                                           << "\nPG_NAMESPACE " << schema_
                                           << "\nTABLE_NAME people_seg\n\nFIELD_NUMBER 6\nCOLUMN_TYPE 5\n"
                                              "TEXT_NUMBER_SEGMENTS 2\n";
    s().runtime().SetOpenPath(ints.string());
    s().Close(table_);
    table_ = s().Open("people_seg");
    ASSERT_NE(table_, 0) << s().LastErrorText();
    EXPECT_EQ(s().CallDriver(0, 43, std::nullopt, std::nullopt, 1).result, 0);
    EXPECT_EQ(Export(3).front(), 1);
    const std::string line = FileBytes();
    const size_t note = line.find("line1  line2");
    ASSERT_NE(note, std::string::npos) << line;
    // The table's field (varchar(8)) has room for 36 bytes: the value padded
    // to the data file's 200 is cut there, and the next column follows.
    std::string room = "line1  line2";
    room.resize(36, ' ');
    EXPECT_EQ(line.substr(note, 36 + 11), room + " 2001/02/03");
    EXPECT_EQ(Export(1).front(), 1);
    EXPECT_EQ(Lines()[0].find("line1"), std::string::npos) << Lines()[0];
}

TEST_F(TextExport, RecordRangeAndStateErrors) {
    // The range: after the first (42) up to the last (43).
    struct Range {
        int64_t first, last;
        std::vector<std::string> recnums;
    };
    for (const Range& r : {Range{0, 10, {"1", "10"}}, Range{5, 8, {"6", "8"}}}) {
        if (r.first) {
            EXPECT_EQ(s().CallDriver(0, 42, std::nullopt, std::nullopt, r.first).result, 0);
        }
        EXPECT_EQ(s().CallDriver(0, 43, std::nullopt, std::nullopt, r.last).result, 0);
        Export(2);
        const std::vector<std::string> lines = Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().substr(0, lines.front().find(',')), r.recnums[0]);
        EXPECT_EQ(lines.back().substr(0, lines.back().find(',')), r.recnums[1]);
        EXPECT_EQ(static_cast<int64_t>(lines.size()), r.last - r.first);
    }

    // A second start ends the first file whole before it opens the next.
    const std::filesystem::path second = root_ / "second.txt";
    EXPECT_EQ(s().CallDriver(0, 43, std::nullopt, std::nullopt, 230).result, 0);
    EXPECT_EQ(Call(0, "people", path_.string()), 0);
    EXPECT_EQ(Call(2, std::to_string(table_)), 100);
    EXPECT_EQ(Call(0, "people", second.string()), 0);
    EXPECT_EQ(Lines().size(), 100u);
    EXPECT_EQ(Call(5), 0);

    // A write or stop after the stop, and a start on a file that does not open.
    for (int64_t mode : {1, 5}) {
        EXPECT_EQ(Call(mode, std::to_string(table_)), -1);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_EQ(s().LastErrorText(), "Text Generation was not initialized");
    }
    EXPECT_EQ(s().CallDriver(kSource + 1, kExport, "nosuchfile", path_.string(), 0).result, -1);
    EXPECT_EQ(s().LastErrorText(), "File not open");
    // A table handle of no open table refuses the write and keeps the export.
    EXPECT_EQ(Call(0, "people", path_.string()), 0);
    EXPECT_EQ(Call(1, "4000"), -1);
    EXPECT_EQ(s().LastError(), 72);
    EXPECT_EQ(Call(5), 0);
}

// The runtime's open reaches the driver's tables too: by the "KVX_PG:"
// prefix, and by an ".int" file along DF_OPEN_PATH; records then go through
// the runtime's slots to the server, as a data copy sends them.
TEST_F(TextExport, RuntimeOpenRoutesDriverTablesToTheDriver) {
    const std::filesystem::path ints = root_ / "ints";
    std::filesystem::create_directories(ints);
    std::ofstream(ints / "people_sql.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << Env("PGHOST", "localhost")
                                           << "\nDB_NAME " << database_ << "\nSCHEMA_NAME " << schema_
                                           << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME people\n";
    s().runtime().SetOpenPath("/nonexistent_kvx;" + ints.string());
    LoaderGlobals* g = kvxhost::Runtime::Table();
    const std::string direct = "KVX_PG://" + Env("PGHOST", "localhost") + "/" + database_ + "*" + schema_ + "*people=10";
    for (const std::string& name : {direct, std::string("people_sql")}) {
        SCOPED_TRACE(name);
        int32_t h = 0;
        s().ClearErrors();
        g->FileOpen(name.c_str(), 0, &h);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(s().runtime().FileDriver(h), "KVX_PG");
        g->FileClear(h);
        g->FieldPutString(h, 1, "Zoë", 0, 4, 0);
        g->RecordSave(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        g->FileClose(h);
        EXPECT_FALSE(s().runtime().IsHandleInUse(h));
    }
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".people where name = 'Zoë'"), "2");
}

}  // namespace
