// Data copies between the runtime's own data files (the test host's engine)
// and server tables, through the loaded driver: the COPY road (CALL_DRIVER
// 85 and 20) and the insert road (21) must land the same rows, with record
// numbers kept and the sequence moved past them; a row the server refuses
// fails the copy and names its record; the copy back into a data file
// switches its indexes back and sorts them on every way out.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_copy_fixture.h"
#include "lib/data_files.h"
#include "lib/day_numbers.h"
#include "lib/session.h"
#include "support/flat_sql.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using namespace data_copy_test;
using kvx_test::Env;
using kvxhost::DataFileBuilder;
using kvxhost::ProgressLine;

// The three roads from a data file into a table must land the same rows:
// UTF-8 texts, decimals, dates (a two-digit year by one rule), record
// numbers kept in an empty table and the sequence moved past them.
TEST_F(DataCopy, EveryRoadLandsTheSameRowsWithRecordNumbersKept) {
    // Empty values as a program's save stores them: NULL in nullable
    // columns, except a number's 0.
    const std::vector<std::string> expected = {
        "1|Müller|Köln|12.50|2001-02-03|a \"quoted\" note",
        "2|Smith|<null>|0.00|<null>|<null>",
        "3|Ng|Zürich|99.99|1900-01-15|<null>",
        "4|Olsen|Oslo|-3.25|1999-12-31|line1\nline2",
    };
    struct Road {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Road> roads = {
        {"CALL_DRIVER 85", [&] { EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), 0) << s().LastErrorText(); }},
        {"CALL_DRIVER 20 in steps",
         [&] {
             const int32_t source = OpenDataFile("people");
             const int32_t table = s().Open(TableName());
             const std::string src = std::to_string(source);
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, std::nullopt, 3).result, 0) << s().LastErrorText();
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, "3", 4).result, 3);
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, "3", 4).result, 1);
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, "3", 4).result, 0);
             EXPECT_EQ(s().CallDriver(table, kCopyStep, std::nullopt, std::nullopt, 2).result, 0)
                 << s().LastErrorText();
             s().Close(table);
             CloseDataFile(source);
         }},
        {"CALL_DRIVER 21",
         [&] {
             const int32_t source = OpenDataFile("people");
             const int32_t table = s().Open(TableName());
             const std::string src = std::to_string(source);
             // The runtime's decimal comma is set to a point for the call only.
             s().runtime().SetAttribute(kDecimalSeparator, ',');
             EXPECT_EQ(s().CallDriver(table, kInsertCopy, src, "-3", 0, true).result, 3) << s().LastErrorText();
             EXPECT_EQ(s().CallDriver(table, kInsertCopy, src, "3", 0, true).result, 1) << s().LastErrorText();
             EXPECT_EQ(s().CallDriver(table, kInsertCopy, src, "3", 0, true).result, 0);
             EXPECT_EQ(s().runtime().Attribute(kDecimalSeparator), ',');
             // The program's own saves number rows from the sequence again.
             EXPECT_EQ(s().GetAttribute(184, table), 0);
             s().runtime().SetAttribute(kDecimalSeparator, '.');
             s().Close(table);
             CloseDataFile(source);
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        admin_.Exec("truncate " + Q());
        admin_.Exec("select setval('" + Q() + "_dfseq', 500)");  // a server-numbered copy would start at 501
        s().ClearErrors();
        road.run();
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(Rows(), expected);
        EXPECT_EQ(admin_.Value("select nextval('" + Q() + "_dfseq')"), "5");
    }
}

// A row the server refuses fails the whole COPY: 25000 with the server's
// text and the record it came from (the server gives no error number of its
// own, so the message carries 25000), and nothing of the copy is kept. A
// table whose fields do not match the data file's is refused before.
TEST_F(DataCopy, RefusedCopiesFailAndNameTheRecord) {
    admin_.Exec("alter table " + Q() + " add constraint small check (amount < 50)");
    CreateRecnumTable("wider", kColumns + ", extra int");
    struct Case {
        std::string table;
        std::vector<std::string> inText;
        bool toCallback;  // the record's line also reached the program's callback
    };
    for (const Case& c : {Case{"people", {"RECNUM 3 - Error 25000 : ", "small"}, true}, Case{"wider", {"6 fields", "5"}, false}}) {
        SCOPED_TRACE(c.table);
        s().ClearErrors();
        s().runtime().ClearProgressLines();
        EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName(c.table)), -1);
        EXPECT_EQ(s().LastError(), 25000);
        for (const std::string& part : c.inText)
            EXPECT_NE(s().LastErrorText().find(part), std::string::npos) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select count(*) from " + Q(c.table)), "0");
        EXPECT_EQ(s().runtime().ProgressLines().back(), (ProgressLine{"Copy Data is done", 2}));
        bool named = false;
        for (const ProgressLine& line : s().runtime().ProgressLines())
            named = named || (line.kind == 9 && line.text.find("RECNUM 3") != std::string::npos);
        EXPECT_EQ(named, c.toCallback);
    }
    // Far into a long copy (lines go to the server in blocks, several per
    // batch here) the refused record is still the one named.
    std::vector<std::vector<std::string>> many;
    for (int i = 1; i <= 3000; ++i)
        many.push_back({"p" + std::to_string(i), "c", i == 2999 ? "99" : "1", "", std::string(200, 'n')});
    s().runtime().dataFiles().Define(People(many));
    s().ClearErrors();
    EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), -1);
    EXPECT_NE(s().LastErrorText().find("RECNUM 2999 "), std::string::npos) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "0");
}

// The insert road saves each record on its own: a record the table refuses
// is not saved, the others are, and the call that met it answers -1 with
// 25000 naming the record and the server's reason, as the COPY road names
// the record it failed on. With a callback the call goes on past the record
// (whose line the program was sent too); without one it ends there. Later
// calls go on after it.
TEST_F(DataCopy, TheInsertRoadNamesARecordItDidNotSave) {
    admin_.Exec("alter table " + Q() + " add constraint small check (amount < 50)");
    std::vector<std::vector<std::string>> many;
    for (int i = 1; i <= 40; ++i) many.push_back({"p" + std::to_string(i), "c", i == 25 ? "99" : "1"});
    s().runtime().dataFiles().Define(People(many));
    for (const bool progress : {true, false}) {
        SCOPED_TRACE(progress ? "with a callback" : "without a callback");
        admin_.Exec("truncate " + Q());
        s().ClearErrors();
        s().runtime().ClearProgressLines();
        const int32_t source = OpenDataFile("people");
        const int32_t table = s().Open(TableName());
        const std::string src = std::to_string(source);
        std::vector<int32_t> answers;
        std::vector<std::string> errors;
        for (int call = 0; call < 6 && (answers.empty() || answers.back() != 0); ++call) {
            answers.push_back(s().CallDriver(table, kInsertCopy, src, call == 0 ? "-20" : "20", 0, progress).result);
            errors.push_back(s().LastError() ? std::to_string(s().LastError()) + " " + s().LastErrorText() : "");
            s().ClearErrors();
        }
        EXPECT_EQ(answers, progress ? std::vector<int32_t>({20, -1, 0}) : std::vector<int32_t>({20, -1, 15, 0}));
        ASSERT_GE(errors.size(), 2u);
        EXPECT_EQ(errors[0], "");
        EXPECT_EQ(errors[1].rfind("25000 RECNUM 25 - Error 25000 : ", 0), 0u) << errors[1];
        EXPECT_NE(errors[1].find("small"), std::string::npos) << errors[1];
        for (size_t i = 2; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "39");
        EXPECT_EQ(admin_.Value("select count(*) from " + Q() + " where name = 'p25'"), "0");
        bool named = false;
        for (const ProgressLine& line : s().runtime().ProgressLines())
            named = named || (line.kind == 9 && line.text.find("RECNUM 25") != std::string::npos);
        EXPECT_EQ(named, progress);
        s().Close(table);
        CloseDataFile(source);
    }
}

// A record the table refuses as a duplicate key: the call's refusal keeps
// the server's error number (28) beside the text naming the record.
TEST_F(DataCopy, TheInsertRoadKeepsTheServersErrorNumber) {
    admin_.Exec("create unique index people_name on " + Q() + " (name)");
    std::vector<std::vector<std::string>> many;
    for (int i = 1; i <= 10; ++i) many.push_back({"p" + std::to_string(i == 7 ? 3 : i), "c", "1"});
    s().runtime().dataFiles().Define(People(many));
    const int32_t source = OpenDataFile("people");
    const int32_t table = s().Open(TableName());
    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(table, kInsertCopy, std::to_string(source), "-20", 0, false).result, -1);
    EXPECT_EQ(s().LastError(), 28);
    EXPECT_EQ(s().LastErrorText().rfind("RECNUM 7 - Error 28 : ", 0), 0u) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "6");
    s().Close(table);
    CloseDataFile(source);
}

// A table whose record numbers come from a sequence of another name (a
// bigserial's own): the copy moves that sequence past the kept numbers, and
// a later copy into the filled table numbers its rows from it.
TEST_F(DataCopy, CopyByNameMovesTheRecordNumberColumnsOwnSequence) {
    admin_.Exec("create table " + Q("serial") + " (\"RECNUM\" bigserial not null" + kColumns + ")");
    admin_.Exec("create unique index on " + Q("serial") + " (\"RECNUM\")");
    const std::string sequence = admin_.Value("select pg_get_serial_sequence('" + Q("serial") + "', 'RECNUM')");
    ASSERT_NE(sequence.find("serial_RECNUM_seq"), std::string::npos) << sequence;
    EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName("serial")), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select string_agg(\"RECNUM\"::text, ',' order by 1) from " + Q("serial")), "1,2,3,4");
    s().ClearErrors();
    EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName("serial")), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select string_agg(\"RECNUM\"::text, ',' order by 1) from " + Q("serial")),
              "1,2,3,4,5,6,7,8");
    EXPECT_EQ(admin_.Value("select nextval('" + sequence + "')"), "9");
    // Emptied inside a transaction, the table starts that sequence again.
    const int32_t h = s().Open(TableName("serial"));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().Begin();
    s().calls().FileDeleteAllRecords(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().Commit();
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    s().Close(h);
    EXPECT_EQ(admin_.Value("select count(*) from " + Q("serial")), "0");
    EXPECT_EQ(admin_.Value("select nextval('" + sequence + "')"), "1");
}

// CALL_DRIVER 72 that cannot set the record-number sequence (here another
// program's default names one that does not exist, and the table's own was
// dropped) answers -1 and says why.
TEST_F(DataCopy, ARecordNumberResetThatFailsSaysWhy) {
    admin_.Exec("alter table " + Q() + " alter \"RECNUM\" set default nextval('" + Q() + "_gone'::text)");
    admin_.Exec("drop sequence " + Q() + "_dfseq");
    const int32_t table = s().Open(TableName());
    ASSERT_GT(table, 0) << s().LastErrorText();
    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(table, 72, std::nullopt, std::nullopt, 0).result, -1);
    EXPECT_NE(s().LastError(), 0);
    EXPECT_FALSE(s().LastErrorText().empty());
    s().Close(table);
}

// Batches are a tenth of the records (at least one); progress follows each.
TEST_F(DataCopy, CopyProgressFollowsBatchesOfATenth) {
    struct Case {
        int records;
        std::vector<std::string> progress;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {9, {"1,9", "2,9", "3,9", "4,9", "5,9", "6,9", "7,9", "8,9", "9,9"}},
        {95, {"9,95", "18,95", "27,95", "36,95", "45,95", "54,95", "63,95", "72,95", "81,95", "90,95", "95,95"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        admin_.Exec("truncate " + Q());
        std::vector<std::vector<std::string>> records;
        for (int i = 1; i <= c.records; ++i) records.push_back({"p" + std::to_string(i)});
        s().runtime().dataFiles().Define(People(records));
        s().runtime().ClearProgressLines();
        EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), 0) << s().LastErrorText();
        std::vector<std::string> progress;
        for (const ProgressLine& line : s().runtime().ProgressLines())
            if (line.kind == 20) progress.push_back(line.text);
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(s().runtime().ProgressLines().front(), (ProgressLine{"Copy data from DAT to Table", 7}));
        EXPECT_EQ(s().runtime().ProgressLines().back(), (ProgressLine{"Copy Data is done", 2}));
        EXPECT_EQ(admin_.Value("select count(*) from " + Q()), std::to_string(c.records));
    }
    // Cancelled at the first progress line: as any failed copy, nothing of
    // it stays (rows or the sequence moved past them), and the program
    // hears 25000.
    s().runtime().CancelProgressAt("9,95");
    admin_.Exec("truncate " + Q());
    const std::string sequence = "select last_value from " + Q() + "_dfseq";
    const std::string before = admin_.Value(sequence);
    s().ClearErrors();
    EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), -1);
    EXPECT_EQ(s().LastErrorText(), "Execution has been canceled");
    EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "0");
    EXPECT_EQ(admin_.Value(sequence), before);
    s().runtime().CancelProgressAt("");
    // The table takes the next copy whole.
    s().ClearErrors();
    EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "95");
    // Into a table with rows the copy numbers them from the sequence, which
    // no rollback takes back. Another program draws a number meanwhile, to
    // save its row with it later: the cancelled copy never sets the
    // sequence back below it, or the next row would take it again.
    kvx_test::Admin other(database_);
    std::string drawn;
    s().runtime().WatchProgress([&](const std::string& line) {
        if (line == "9,95") drawn = other.Value("select nextval('" + Q() + "_dfseq')");
    });
    s().runtime().CancelProgressAt("9,95");
    s().ClearErrors();
    EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), -1);
    EXPECT_EQ(s().LastErrorText(), "Execution has been canceled");
    s().runtime().CancelProgressAt("");
    s().runtime().WatchProgress(nullptr);
    other.Exec("insert into " + Q() + " (\"RECNUM\", name) values (" + drawn + ", 'other')");
    EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "96");
    EXPECT_GT(std::atoll(admin_.Value("select nextval('" + Q() + "_dfseq')").c_str()), std::atoll(drawn.c_str()));
}

// From a table back into a data file: values in the runtime's forms, the
// file's online indexes batched and then sorted, and switched back even
// when the copy fails half-way.
TEST_F(DataCopy, TableToDataFileRestoresAndSortsIndexesOnEveryWayOut) {
    admin_.Exec("insert into " + Q() + " (name, city, amount, born, note) values"
                " ('Müller', 'Köln', 12.5, '2001-02-03', 'x'), ('Smith', null, null, null, null),"
                " ('', null, null, null, null)");
    struct Case {
        const char* name;
        bool cancel;
        int32_t result;
        size_t records;
        std::string filter;  // the program's SQL filter on the table (one character: none)
    };
    // The filter is the copy's only: the next copy sees every row again.
    for (const Case& c : {Case{"filtered", false, 0, 1, "amount > 10   "}, Case{"whole", false, 0, 3, "x"},
                          Case{"cancelled", true, -1, 0}}) {
        SCOPED_TRACE(c.name);
        s().runtime().dataFiles().Define(People({}));
        s().runtime().SetAttribute(kDecimalSeparator, ',');
        s().runtime().SetAttribute(DF_DATE_FORMAT, kvxhost::kDateDmy);
        s().runtime().CancelProgressAt(c.cancel ? "1,3" : "");
        s().ClearErrors();
        s().runtime().ClearProgressLines();
        EXPECT_EQ(CopyByName("KVX_PG:" + TableName(), "people", c.filter), c.result) << s().LastErrorText();
        s().runtime().CancelProgressAt("");
        if (c.records == 3) {
            const std::vector<ProgressLine> lines = {
                {"Copy data from Table to DAT", 7}, {"Start Copy Data from KVX_PG:" + TableName() + " to people", 1},
                {"1,3", 20}, {"2,3", 20}, {"3,3", 20}, {"Re-indexing DAT file", 0}, {"Copy Data is done", 2}};
            EXPECT_EQ(s().runtime().ProgressLines(), lines);
        }
        const kvxhost::DataFileState state = s().runtime().dataFiles().State("people");
        ASSERT_EQ(state.records.size(), c.records);
        if (c.records)
            EXPECT_EQ(state.records.at(1), (std::vector<std::string>{"Müller", "Köln", "12.5", "2001-02-03", "x"}));
        if (c.records == 3) EXPECT_EQ(state.records.at(3)[0], "");  // a row of empty values is still a record
        ASSERT_EQ(state.indexes.size(), 3u);
        EXPECT_EQ(state.indexes[0].type, 0);
        EXPECT_EQ(state.indexes[1].type, 0);
        EXPECT_EQ(state.indexes[2].type, 1);
        EXPECT_EQ(state.sortCount, 1);
        EXPECT_EQ(state.lastSortList, "1 2 ");
    }
    s().runtime().SetAttribute(kDecimalSeparator, '.');
    s().runtime().SetAttribute(DF_DATE_FORMAT, kvxhost::kDateMdy);
}

// A row the data file refuses (here a duplicate of its unique index) must
// not pass as copied: the other rows still arrive, the indexes are switched
// back and sorted, and the copy fails with 25000 naming the row (its RECNUM,
// or its place along the primary key of a table without one), whether or
// not the program listens to the callback.
TEST_F(DataCopy, TableToDataFileFailsWhenTheDataFileRefusesARow) {
    admin_.Exec("create table " + Q("keyed") +
                " (name varchar(30) primary key, city varchar(20), amount numeric(8,2), born date, note text)");
    for (const std::string table : {"people", "keyed"})
        admin_.Exec("insert into " + Q(table) +
                    " (name, city) values ('Müller', 'Köln'), ('Smith', 'York'), ('Ng', null)");
    struct Case {
        std::string table;
        bool progress;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"people", true, "RECNUM 2 - Error 28"},
        {"people", false, "RECNUM 2 - Error 28"},
        {"keyed", false, "Row 3 - Error 28"},  // walked by name: Müller, Ng, Smith
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table + (c.progress ? " with a callback" : " without a callback"));
        s().runtime().dataFiles().Define(People({{"Smith", "Leeds"}}));
        s().runtime().ClearProgressLines();
        s().ClearErrors();
        EXPECT_EQ(CopyByName("KVX_PG:" + TableName(c.table), "people", "", c.progress), -1);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_EQ(s().LastErrorText().rfind(c.named, 0), 0u) << s().LastErrorText();
        const kvxhost::DataFileState state = s().runtime().dataFiles().State("people");
        std::set<std::string> names;
        for (const auto& [recnum, values] : state.records) names.insert(values[0] + "|" + values[1]);
        EXPECT_EQ(names, (std::set<std::string>{"Smith|Leeds", "Müller|Köln", "Ng|"}));
        ASSERT_EQ(state.indexes.size(), 3u);
        EXPECT_EQ(state.indexes[0].type, 0);
        EXPECT_EQ(state.indexes[1].type, 0);
        EXPECT_EQ(state.sortCount, 1);
        bool heard = false;
        for (const ProgressLine& line : s().runtime().ProgressLines())
            heard = heard || (line.kind == 9 && line.text.rfind("#Error=28", 0) == 0);
        EXPECT_EQ(heard, c.progress);
    }
}

// CALL_DRIVER 32: the table made from the data file's structure, its
// records by COPY with their record numbers, then its indexes under the
// data file's numbers (an index without segments leaves its number free).
TEST_F(DataCopy, ConvertingADataFileMakesTheTableRecordsAndIndexes) {
    MakeTablesInTestSchema();
    DataFileBuilder b("clients");
    b.Field("name", kvxhost::kFieldAscii, 20)
        .Field("amount", kvxhost::kFieldNumeric, 6, 2)
        .Field("born", kvxhost::kFieldDate, 6)
        .Index({{1}})
        .Index({})
        .Index({{2}, {1}});
    b.Record({"Müller", "12.5", "2001-02-03"}).Record({"Ng", "-1", ""});
    s().runtime().dataFiles().Define(b);
    const int32_t source = OpenDataFile("clients");
    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(source, 32, " ", std::nullopt, 0, true).result, 0) << s().LastErrorText();
    // A table the conversion made itself is nothing to warn of.
    for (const kvxhost::RaisedError& error : s().Errors())
        EXPECT_EQ(error.text.find("already Exists"), std::string::npos) << error.number << " " << error.text;
    EXPECT_EQ(s().runtime().Attribute(DF_DATE_FORMAT), kvxhost::kDateMdy);
    const std::string table = admin_.Value("select relname from pg_class where relkind = 'r' and relnamespace = '" +
                                           schema_ + "'::regnamespace and lower(relname) = 'clients'");
    ASSERT_FALSE(table.empty());
    const std::string q = schema_ + ".\"" + table + "\"";
    EXPECT_EQ(admin_.Value("select string_agg(concat_ws('|', \"RECNUM\", name, amount, born), ';' order by 1) from " + q),
              "1|Müller|12.50|2001-02-03;2|Ng|-1.00");  // no date: NULL
    // Two indexes besides the RECNUM's, and the numbers the data file gave them.
    EXPECT_EQ(admin_.Value("select count(*) from pg_indexes where schemaname = '" + schema_ + "' and tablename = '" +
                           table + "'"),
              "3");
    const int32_t h = s().Open("clients");
    EXPECT_EQ(s().GetAttribute(301, h, 1), 1);
    EXPECT_EQ(s().GetAttribute(301, h, 2), 0);
    EXPECT_EQ(s().GetAttribute(301, h, 3), 2);
    // The sequence goes on after the kept record numbers.
    s().Clear(h);
    s().PutField(h, 1, "new");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select max(\"RECNUM\") from " + q), "3");
    s().Close(h);
    CloseDataFile(source);
    RestoreTableMaking();
}

// A record the server refuses fails the conversion: 25000 naming the
// record, and the table the conversion made is gone again.
TEST_F(DataCopy, ConvertingFailsOnARecordTheServerRefuses) {
    MakeTablesInTestSchema();
    DataFileBuilder b("refused");
    b.Field("name", kvxhost::kFieldAscii, 20).Field("amount", kvxhost::kFieldNumeric, 6, 2).Index({{1}});
    b.Record({"ok", "1"}).Record({"bad\xff", "2"}).Record({"fine", "3"});  // no UTF-8 text
    s().runtime().dataFiles().Define(b);
    const int32_t source = OpenDataFile("refused");
    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(source, 32, " ", std::nullopt, 0, true).result, -1);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_EQ(s().LastErrorText().rfind("RECNUM 2 - ", 0), 0u) << s().LastErrorText();
    EXPECT_EQ(s().runtime().Attribute(DF_DATE_FORMAT), kvxhost::kDateMdy);
    EXPECT_EQ(admin_.Value("select to_regclass('" + schema_ + ".refused') is null"), "t");
    CloseDataFile(source);
    RestoreTableMaking();
}

// A conversion whose index cannot be built (two records share a key of a
// unique index) fails, and leaves no table it made behind: no table of
// rows without indexes, no ".int" naming it. It warns of nothing.
TEST_F(DataCopy, AConversionWhoseIndexFailsLeavesNoTable) {
    MakeTablesInTestSchema();
    DataFileBuilder b("dupes");
    b.Field("name", kvxhost::kFieldAscii, 20).Field("amount", kvxhost::kFieldNumeric, 6, 2).Index({{1}});
    for (int i = 1; i <= 40; ++i) b.Record({i == 40 ? "name 1" : "name " + std::to_string(i), std::to_string(i)});
    s().runtime().dataFiles().Define(b);
    const int32_t source = OpenDataFile("dupes");
    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(source, 32, " ", std::nullopt, 0, true).result, -1);
    EXPECT_NE(s().LastError(), 0);
    EXPECT_EQ(admin_.Value("select count(*) from pg_class where relkind = 'r' and relnamespace = '" + schema_ +
                           "'::regnamespace and lower(relname) = 'dupes'"),
              "0");
    EXPECT_FALSE(std::filesystem::exists(root_ / "ints" / "dupes.int"));
    for (const kvxhost::RaisedError& error : s().Errors())
        EXPECT_EQ(error.text.find("already Exists"), std::string::npos) << error.number << " " << error.text;
    CloseDataFile(source);
    RestoreTableMaking();
}

// A data file of every field type made into a table (CALL_DRIVER 32) and
// copied back into an empty file of its structure (85) must come back
// field by field: UTF-8, empty values, negative decimals, two-digit years,
// bytes no text could carry; an overlap in the structure must not get in
// the way.
TEST_F(DataCopy, ADataFileMigratedAndCopiedBackIsUnchanged) {
    MakeTablesInTestSchema();
    auto structure = [] {
        DataFileBuilder b("ledger");
        b.Field("name", kvxhost::kFieldAscii, 30)
            .Field("code", kvxhost::kFieldAscii, 4)
            .Field("amount", kvxhost::kFieldNumeric, 10, 3)
            .Field("booked", kvxhost::kFieldDate, 6)
            .Field("note", kvxhost::kFieldText, 300)
            .Field("raw", kvxhost::kFieldBinary, 8)
            .Overlap("namecode", 1, 34)
            .Index({{1}, {2}})
            .Index({{4}, {1}, {2}});
        return b;
    };
    DataFileBuilder b = structure();
    // A two-digit year is kept as written and read in the 1900s: it comes
    // back in the four-digit form of the same day.
    const std::vector<std::string> dates = {"2001-02-03", "", "00-01-15", "99-12-31", "1899-12-31", "2024-02-29"};
    const std::map<std::string, std::string> readAs = {{"00-01-15", "1900-01-15"}, {"99-12-31", "1999-12-31"}};
    for (int i = 1; i <= 2000; ++i) {
        const std::string n = std::to_string(i);
        // Name and code together stay unique: both indexes accept every record.
        const std::string name = i % 7 == 0 ? "Müller " + n : i % 11 == 0 ? "" : "name " + n;
        const std::string amount = (i % 3 == 0 ? "-" : "") + std::to_string(i / 7) + "." + std::to_string(i % 1000);
        std::string raw = {char(i & 0xff), char(0xff), char(0x80), '\\', ',', char(i % 5 ? 1 : 0)};
        b.Record({name, i % 13 == 0 && i % 11 ? "" : n, i % 17 == 0 ? "0" : amount,
                  dates[i % dates.size()], i % 4 == 0 ? "" : "note " + n + "\n\"quoted\", tab\there", raw});
    }
    s().runtime().dataFiles().Define(b);
    const kvxhost::DataFileState original = s().runtime().dataFiles().State("ledger");
    ASSERT_EQ(original.records.size(), 2000u);
    ASSERT_EQ(original.records.at(5)[5].substr(0, 6), std::string("\x05\xff\x80\\,\0", 6));

    const int32_t source = OpenDataFile("ledger");
    s().ClearErrors();
    ASSERT_EQ(s().CallDriver(source, 32, " ", std::nullopt, 0, true).result, 0) << s().LastErrorText();
    CloseDataFile(source);
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".ledger"), "2000");

    s().runtime().dataFiles().Define(structure());
    s().ClearErrors();
    ASSERT_EQ(CopyByName("KVX_PG:ledger", "ledger"), 0) << s().LastErrorText();
    const kvxhost::DataFileState copied = s().runtime().dataFiles().State("ledger");
    ASSERT_EQ(copied.records.size(), original.records.size());
    int mismatches = 0;
    for (const auto& [recnum, values] : original.records) {
        const auto it = copied.records.find(recnum);
        ASSERT_NE(it, copied.records.end()) << recnum;
        for (size_t k = 0; k < values.size() && mismatches < 10; ++k) {
            const auto read = k == 3 ? readAs.find(values[k]) : readAs.end();
            const std::string& want = read == readAs.end() ? values[k] : read->second;
            if (it->second.at(k) != want)
                ADD_FAILURE() << "record " << recnum << " field " << k + 1 << ": '" << it->second.at(k)
                              << "' instead of '" << want << "'",
                    ++mismatches;
        }
    }
    RestoreTableMaking();
}

// CALL_DRIVER 30: the table made from a data file's structure only. Field
// types, lengths, decimals and names become columns; a field without length
// becomes an overlap (no column); flag 0x80 makes every column NOT NULL;
// indexes keep their numbers (an index without segments leaves a gap) and
// the first with segments is the primary key, RECNUM when there is none.
TEST_F(DataCopy, StructureCopyMakesTheTableOfTheDataFile) {
    MakeTablesInTestSchema();
    struct Case {
        const char* name;
        int32_t flags;
        bool indexes;
        std::string columns;     // column, type, nullable; in column order (index keys are NOT NULL)
        std::string primaryKey;  // the server's primary-key columns
        int32_t primaryIndex;    // kvx_table_primary_key
        std::vector<int32_t> segments;  // per index number of the opened table
    };
    const std::vector<Case> cases = {
        {"plain", 0, true,
         "RECNUM numeric(18,0) NO; name character varying(20) NO; amount numeric(8,2) NO; born date NO; "
         "note text YES; raw bytea YES",
         "name,amount", 2, {0, 2, 1}},
        {"notnull", 0x80, true,
         "RECNUM numeric(18,0) NO; name character varying(20) NO; amount numeric(8,2) NO; born date NO; "
         "note text NO; raw bytea NO",
         "name,amount", 2, {0, 2, 1}},
        {"noindex", 0, false,
         "RECNUM numeric(18,0) NO; name character varying(20) YES; amount numeric(8,2) YES; born date YES; "
         "note text YES; raw bytea YES",
         "RECNUM", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFileBuilder b(c.name);
        b.Field("name", kvxhost::kFieldAscii, 20)
            .Field("amount", kvxhost::kFieldNumeric, 8, 2)
            .Field("born", kvxhost::kFieldDate, 6)
            .Field("gap", kvxhost::kFieldAscii, 0)
            .Field("note", kvxhost::kFieldText, 200)
            .Field("raw", kvxhost::kFieldBinary, 8);
        if (c.indexes) b.Index({}).Index({{1}, {2}}).Index({{3}});
        s().runtime().dataFiles().Define(b);
        const int32_t source = OpenDataFile(c.name);
        s().ClearErrors();
        s().runtime().ClearProgressLines();
        EXPECT_EQ(s().CallDriver(source, 30, " ", std::nullopt, c.flags, true).result, 0) << s().LastErrorText();
        EXPECT_EQ(s().runtime().ProgressLines(),
                  (std::vector<ProgressLine>{{"Start Table creation", 0}, {"Operation succeed", 0}}));
        const std::string relation = "'" + schema_ + ".\"" + c.name + "\"'::regclass";
        EXPECT_EQ(admin_.Value("select string_agg(attname || ' ' || format_type(atttypid, atttypmod) || ' ' ||"
                               " case when attnotnull then 'NO' else 'YES' end, '; ' order by attnum)"
                               " from pg_attribute where attrelid = " + relation + " and attnum > 0"),
                  c.columns);
        EXPECT_EQ(admin_.Value("select string_agg(a.attname, ',' order by k.n) from pg_index i,"
                               " unnest(i.indkey) with ordinality k(attnum, n), pg_attribute a"
                               " where i.indrelid = " + relation + " and i.indisprimary and a.attrelid = i.indrelid"
                               " and a.attnum = k.attnum"),
                  c.primaryKey);
        const int32_t h = s().Open(c.name);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(s().GetAttribute(202, h, 4), kvxhost::kFieldOverlap);
        EXPECT_EQ(s().GetAttribute(203, h, 4), 0);
        EXPECT_EQ(s().GetAttribute(1604, h), c.primaryIndex);
        std::vector<int32_t> segments;
        for (int32_t x = 1; x <= s().GetAttribute(110, h); ++x) segments.push_back(s().GetAttribute(301, h, x));
        EXPECT_EQ(segments, c.segments);
        s().Close(h);
        CloseDataFile(source);
    }
    RestoreTableMaking();
}

// CALL_DRIVER 30 refusals: a source that cannot be opened, a program that
// cancels at the first message, and a table of that name that exists
// already (replaced only when the program asks with flag 0x200). Nothing
// is created or dropped by a refusal.
TEST_F(DataCopy, StructureCopyRefusals) {
    MakeTablesInTestSchema();
    const int32_t source = OpenDataFile("people");
    const std::string made = schema_ + ".made";
    auto rows = [&] {
        if (admin_.Value("select to_regclass('" + made + "') is null") == "t") return std::string("none");
        return admin_.Value("select count(*) from " + made);
    };
    struct Case {
        const char* name;
        int32_t handle;
        bool exists;
        std::string cancelAt;
        std::vector<ProgressLine> lines;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"closed", 4000, false, "", {{"File not open", 9}}, "File not open"},
        {"cancelled", source, false, "Start Table creation", {{"Start Table creation", 0}},
         "Execution has been canceled"},
        {"exists", source, true, "", {{"Start Table creation", 0}, {"Operation failed", 9}},
         "Warning ! Table \"" + schema_ + "\".\"made\" already Exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exists) admin_.Exec("create table " + made + " (keep int); insert into " + made + " values (1)");
        s().runtime().ClearProgressLines();
        s().runtime().CancelProgressAt(c.cancelAt);
        s().ClearErrors();
        EXPECT_EQ(s().CallDriver(c.handle, 30, "made", std::nullopt, 0, true).result, -1);
        s().runtime().CancelProgressAt("");
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_EQ(s().LastErrorText(), c.error);
        EXPECT_EQ(s().runtime().ProgressLines(), c.lines);
        EXPECT_EQ(rows(), c.exists ? "1" : "none");
    }
    // Asked for, the table is made anew.
    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(source, 30, "made", std::nullopt, 0x200, true).result, 0) << s().LastErrorText();
    EXPECT_EQ(rows(), "0");
    EXPECT_EQ(admin_.Value("select count(*) from information_schema.columns where table_schema = '" + schema_ +
                           "' and table_name = 'made' and column_name = 'name'"),
              "1");
    CloseDataFile(source);
    RestoreTableMaking();
}

TEST_F(DataCopy, CopyByNameRefusals) {
    struct Case {
        std::string string1;
        int32_t error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"people", 4099, ""},
        {"nosuch||KVX_PG:" + TableName(), 25000, "Source File cannot be opened"},
        {"people||KVX_PG:" + TableName("nosuch"), 25000, "Destination File cannot be opened in exclusive mode"},
        {"people||people", 25000, "Source or Destination File must be a SQL Table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.string1);
        s().ClearErrors();
        EXPECT_EQ(s().CallDriver(0, kCopyByName, c.string1, std::nullopt).result, -1);
        EXPECT_EQ(s().LastError(), c.error);
        if (!c.text.empty()) EXPECT_EQ(s().LastErrorText(), c.text);
    }
    // What the refused copy opened it closed again.
    for (int32_t h = 1; h <= 4; ++h) EXPECT_FALSE(s().runtime().IsHandleInUse(h)) << h;
}

}  // namespace

// A copy into a table inside a transaction the program began with its own
// SQL statements is refused as inside a driver transaction: the copy's own
// commit would end the program's transaction with it, keeping work the
// program then rolls back.
TEST_F(DataCopy, ACopyInsideTheProgramsSqlTransactionIsRefused) {
    admin_.Exec("create table " + Q("marks") + " (id int)");
    const int32_t source = OpenDataFile("people");
    const int32_t table = s().Open(TableName());
    ASSERT_NE(table, 0) << s().LastErrorText();
    ASSERT_EQ(kvx_test::FlatSql(s(), "begin"), 0);
    ASSERT_EQ(kvx_test::FlatSql(s(), "insert into " + Q("marks") + " values (1)"), 0);
    EXPECT_EQ(s().CallDriver(table, kCopyStep, std::to_string(source), std::nullopt, 3).result, -1);
    EXPECT_NE(s().LastErrorText().find("inside a transaction"), std::string::npos) << s().LastErrorText();
    EXPECT_EQ(kvx_test::FlatSql(s(), "rollback"), 0);
    EXPECT_EQ(admin_.Value("select count(*) from " + Q("marks")), "0");
    EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "0");
    s().Close(table);
    CloseDataFile(source);
}
