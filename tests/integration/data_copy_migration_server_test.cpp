// Migrations of the runtime's data files into tables where the copy must
// not go wrong quietly: conversions of files with case-insensitive index
// segments (with and without citext), the refused record named whatever
// lines the records before it took, empty values stored by one rule on both
// roads, a copy whose end fails keeping nothing, a copy inside a program
// transaction, and files without record numbers walked by RowID.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "data_copy_fixture.h"
#include "lib/data_files.h"
#include "lib/day_numbers.h"
#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/test_env.h"

namespace {

using namespace data_copy_test;
using kvx_test::Env;
using kvxhost::DataFileBuilder;
using kvxhost::FindMode;
using kvxhost::ProgressLine;

constexpr int32_t kConvert = 32;
constexpr int32_t kReplaceTable = 0x200;

// A data file whose first index has a case-insensitive segment, converted
// into a table (CALL_DRIVER 32): every record arrives and the indexes are
// built, on a database without citext (companion columns) and with it,
// whether the field names are upper or lower case; a second conversion
// over the table (0x200) does it again.
TEST_F(DataCopy, ConvertingACaseInsensitiveIndexCopiesEveryRecord) {
    const std::string citextDb = "kvx_dc_citext_" + std::to_string(getpid());
    admin_.Exec("drop database if exists " + citextDb);
    admin_.Exec("create database " + citextDb);
    {
        kvx_test::Admin db(citextDb);
        db.Exec("create extension citext");
    }
    struct Case {
        std::string database, schema, field;
    };
    const Case cases[] = {{database_, schema_, "name"}, {database_, schema_, "NAME"}, {citextDb, "public", "NAME"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database + " " + c.field);
        s().Logout("");
        StartSession();
        s().Login(Env("PGHOST", "localhost") + "//" + c.database, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        MakeTablesInTestSchema();
        s().CallDriver(0, 93, c.schema, std::nullopt, 1);
        const std::string file = "ci" + std::to_string(++n);
        DataFileBuilder b(file);
        b.Field(c.field, kvxhost::kFieldAscii, 20)
            .Field("amount", kvxhost::kFieldNumeric, 6, 2)
            .Index({{1, true}})
            .Index({{2}, {1, true}});
        b.Record({"Berg", "1"}).Record({"alpha", "2"}).Record({"Zeta", "3"});
        s().runtime().dataFiles().Define(b);
        kvx_test::Admin db(c.database);
        for (int32_t flags : {0, kReplaceTable}) {
            SCOPED_TRACE(flags);
            const int32_t source = OpenDataFile(file);
            s().ClearErrors();
            EXPECT_EQ(s().CallDriver(source, kConvert, " ", std::nullopt, flags, true).result, 0) << s().LastErrorText();
            CloseDataFile(source);
            EXPECT_EQ(db.Value("select count(*) from " + c.schema + "." + file), "3");
            EXPECT_EQ(db.Value("select count(*) from pg_indexes where schemaname = '" + c.schema +
                               "' and tablename = '" + file + "'"),
                      "3");
            // The case-insensitive order: alpha, Berg, Zeta.
            const int32_t h = s().Open(file);
            ASSERT_NE(h, 0) << s().LastErrorText();
            s().Clear(h);
            s().Find(h, 1, FindMode::GE);
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(s().GetField(h, 1).rfind("alpha ", 0), 0u);
            s().Find(h, 1, FindMode::GT);
            EXPECT_EQ(s().GetField(h, 1).rfind("Berg ", 0), 0u);
            s().Close(h);
        }
    }
    RestoreTableMaking();
    s().Logout("");
    s_.reset();
    admin_.Exec("drop database " + citextDb + " with (force)");
}

// The server counts the line breaks inside quoted values as lines: the
// record named is still the refused one, early, far on, or last.
TEST_F(DataCopy, TheRefusedRecordIsNamedWhateverLinesEarlierRecordsTook) {
    admin_.Exec("alter table " + Q() + " add constraint small check (amount < 50)");
    admin_.Exec("create unique index on " + Q() + " (name)");
    struct Case {
        const char* name;
        int records;
        int refused;          // its amount is 99, or (with a row there) its name is a duplicate
        bool duplicate;
    };
    const Case cases[] = {
        {"far on", 3000, 1000, false},
        {"the last", 30, 30, false},
        {"the first, a duplicate", 30, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin_.Exec("truncate " + Q());
        if (c.duplicate) admin_.Exec("insert into " + Q() + " (name) values ('p" + std::to_string(c.refused) + "')");
        std::vector<std::vector<std::string>> records;
        for (int i = 1; i <= c.records; ++i)
            records.push_back({"p" + std::to_string(i), "c", i == c.refused && !c.duplicate ? "99" : "1", "",
                               "two\r\nlines\nand more"});
        s().runtime().dataFiles().Define(People(records));
        s().ClearErrors();
        EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), -1);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_EQ(s().LastErrorText().rfind("RECNUM " + std::to_string(c.refused) + " - Error ", 0), 0u)
            << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select count(*) from " + Q()), c.duplicate ? "1" : "0");
    }
}

// What a program's save of the record stores, the COPY road and the insert
// road store too: every column of one record of empty values compared side
// by side, nullable columns and NOT NULL ones.
TEST_F(DataCopy, BothRoadsStoreEmptyValuesAsASaveDoes) {
    CreateRecnumTable("empties",
                      ", name varchar(30) not null default '', city varchar(20),"
                " amount numeric(8,2), born date, stamp timestamp, note text, kept varchar(10) not null,"
                " count numeric(4) not null, day date not null, at timestamp not null, memo text not null");
    DataFileBuilder b("empties");
    b.Field("name", kvxhost::kFieldAscii, 30)
        .Field("city", kvxhost::kFieldAscii, 20)
        .Field("amount", kvxhost::kFieldNumeric, 8, 2)
        .Field("born", kvxhost::kFieldDate, 6)
        .Field("stamp", kvxhost::kFieldDateTime, 23)
        .Field("note", kvxhost::kFieldText, 200)
        .Field("kept", kvxhost::kFieldAscii, 10)
        .Field("count", kvxhost::kFieldNumeric, 4)
        .Field("day", kvxhost::kFieldDate, 6)
        .Field("at", kvxhost::kFieldDateTime, 23)
        .Field("memo", kvxhost::kFieldText, 100)
        .Index({{1}});
    b.Record({"x"});
    s().runtime().dataFiles().Define(b);
    const std::string table = TableName("empties", 11);
    const std::string row = "select concat_ws('|', name, coalesce('''' || city || '''', '<null>'),"
                            " coalesce(amount::text, '<null>'), coalesce(born::text, '<null>'),"
                            " coalesce(stamp::text, '<null>'), coalesce('''' || note || '''', '<null>'),"
                            " '''' || kept || '''', count, day, at, '''' || memo || '''') from " + Q("empties");
    struct Road {
        const char* name;
        std::function<void()> run;
    };
    const Road roads[] = {
        {"a program's save",
         [&] {
             const int32_t h = s().Open(table);
             s().Clear(h);
             s().PutField(h, 1, "x");
             for (int32_t k = 2; k <= 11; ++k) s().PutField(h, k, "");
             s().Save(h);
             s().Close(h);
         }},
        {"CALL_DRIVER 85", [&] { EXPECT_EQ(CopyByName("empties", "KVX_PG:" + table), 0) << s().LastErrorText(); }},
        {"CALL_DRIVER 21",
         [&] {
             const int32_t source = OpenDataFile("empties");
             const int32_t h = s().Open(table);
             EXPECT_EQ(s().CallDriver(h, kInsertCopy, std::to_string(source), "-5", 0, true).result, 1);
             s().Close(h);
             CloseDataFile(source);
         }},
    };
    std::string saved;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        admin_.Exec("truncate " + Q("empties"));
        s().ClearErrors();
        road.run();
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        const std::string stored = admin_.Value(row);
        if (saved.empty()) saved = stored;
        EXPECT_EQ(stored, saved);
    }
    // Nullable: NULL, except a number's 0; NOT NULL: the type's empty value.
    EXPECT_EQ(saved, "x|<null>|0.00|<null>|<null>|<null>|' '|0|0001-01-01|0001-01-01 00:00:00|' '");
}

// The end of a copy that cannot be carried out (the RECNUM sequence ends
// below the numbers copied) keeps nothing of the copy: the program that
// hears the failure may copy again without loading the rows twice.
TEST_F(DataCopy, ACopyWhoseEndFailsKeepsNothing) {
    admin_.Exec("create sequence " + Q("elsewhere") + " maxvalue 3");
    admin_.Exec("create table " + Q("moved") + " (\"RECNUM\" int8 not null default nextval('" + Q("elsewhere") +
                "')" + kColumns + ")");
    admin_.Exec("create unique index on " + Q("moved") + " (\"RECNUM\")");
    const int32_t source = OpenDataFile("people");
    const int32_t table = s().Open(TableName("moved"));
    const std::string src = std::to_string(source);
    struct Road {
        const char* name;
        std::function<int32_t()> run;
    };
    const Road roads[] = {
        {"CALL_DRIVER 85", [&] { return CopyByName("people", "KVX_PG:" + TableName("moved")); }},
        {"CALL_DRIVER 20 in steps",
         [&] {
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, std::nullopt, 3).result, 0) << s().LastErrorText();
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, "10", 4).result, 4);
             return s().CallDriver(table, kCopyStep, std::nullopt, std::nullopt, 2).result;
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        s().ClearErrors();
        EXPECT_EQ(road.run(), -1);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_EQ(admin_.Value("select count(*) from " + Q("moved")), "0");
        // The login is usable afterwards, outside any transaction.
        s().Clear(table);
        s().PutField(table, 1, "after");
        s().Save(table);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select count(*) from " + Q("moved")), "1");
        admin_.Exec("truncate " + Q("moved"));
    }
    s().Close(table);
    CloseDataFile(source);
}

// Inside the program's transaction a COPY does not start: the program hears
// why, and its transaction goes on with its earlier work in it.
TEST_F(DataCopy, ACopyInsideAProgramTransactionIsRefused) {
    CreateRecnumTable("other", ", name varchar(30)");
    const int32_t other = s().Open(TableName("other", 1));
    const int32_t source = OpenDataFile("people");
    const int32_t table = s().Open(TableName());
    struct Road {
        const char* name;
        std::function<int32_t()> run;
    };
    const Road roads[] = {
        {"CALL_DRIVER 85", [&] { return CopyByName("people", "KVX_PG:" + TableName()); }},
        {"CALL_DRIVER 20", [&] { return s().CallDriver(table, kCopyStep, std::to_string(source), std::nullopt, 3).result; }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        admin_.Exec("truncate " + Q("other"));
        s().ClearErrors();
        s().Begin();
        s().Clear(other);
        s().PutField(other, 1, "saved first");
        s().Save(other);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(road.run(), -1);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_NE(s().LastErrorText().find("transaction"), std::string::npos) << s().LastErrorText();
        s().ClearErrors();
        s().Commit();
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select name from " + Q("other")), "saved first");
        EXPECT_EQ(admin_.Value("select count(*) from " + Q()), "0");
    }
    s().Close(table);
    s().Close(other);
    CloseDataFile(source);
}

// A conversion whose End is refused (inside the program's transaction) or
// fails on the server ends its own edit: the conversions after it work.
TEST_F(DataCopy, AFailedConversionLeavesNoEditBehind) {
    MakeTablesInTestSchema();
    DataFileBuilder b("conv6");
    b.Field("name", kvxhost::kFieldAscii, 20).Index({{1}});
    b.Record({"one"}).Record({"two"});
    s().runtime().dataFiles().Define(b);
    const int32_t source = OpenDataFile("conv6");
    const auto convert = [&](int32_t id) {
        s().ClearErrors();
        return s().CallDriver(source, id, " ", std::nullopt, kReplaceTable).result;
    };
    for (const int32_t id : {kConvert, 30}) {
        SCOPED_TRACE(id);
        admin_.Exec("drop table if exists " + Q("conv6"));
        admin_.Exec("drop sequence if exists " + Q("conv6_dfseq"));
        s().Begin();
        EXPECT_EQ(convert(id), -1);
        EXPECT_NE(s().LastErrorText().find("inside a transaction"), std::string::npos) << s().LastErrorText();
        s().Abort();
        // The server refuses the table: a type holds its name.
        admin_.Exec("create type " + Q("conv6") + " as (x int)");
        EXPECT_EQ(convert(id), -1);
        EXPECT_NE(s().LastErrorText().find("\"conv6\""), std::string::npos) << s().LastErrorText();
        admin_.Exec("drop type " + Q("conv6"));
        EXPECT_EQ(convert(id), 0) << s().LastError() << " " << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select count(*) from " + Q("conv6")), id == kConvert ? "2" : "0");
    }
    CloseDataFile(source);
    RestoreTableMaking();
}

// Every error a conversion raises says what failed, and a conversion that
// fails raises its failure once and nothing beside it: a refused record, two records
// sharing a unique key, a connection lost in the middle, and a conversion
// that works. The 42s are the runtime's own finds meeting the end of the
// data file (the copy clears them); the driver raises none of its own.
TEST_F(DataCopy, EveryErrorAConversionRaisesSaysWhatFailed) {
    MakeTablesInTestSchema();
    struct Case {
        const char* file;
        std::vector<std::string> names;  // one record each
        int killAt;                      // the connection is ended at this many records done (0: never)
        int32_t result;
        int32_t error;                   // the error the program hears last
        const char* inText;
    };
    std::vector<std::string> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back("n" + std::to_string(i));
    const Case cases[] = {
        {"convok", {"a", "b", "c"}, 0, 0, 0, ""},
        {"convbad", {"ok", "bad\xff", "fine"}, 0, -1, 25000, "RECNUM 2 - "},
        {"convdup", {"x", "y", "x"}, 0, -1, 28, "convdup_index01"},
        {"convlost", hundred, 20, -1, 25000, "RECNUM 1 - Error 4245"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DataFileBuilder b(c.file);
        b.Field("name", kvxhost::kFieldAscii, 20).Index({{1}});
        for (const std::string& name : c.names) b.Record({name});
        s().runtime().dataFiles().Define(b);
        const std::string done = std::to_string(c.killAt) + "," + std::to_string(c.names.size());
        s().runtime().WatchProgress([&](const std::string& line) {
            // Only the connection copying into this test's table: others
            // share the database.
            if (c.killAt && line == done)
                admin_.Exec("select pg_terminate_backend(pid) from pg_stat_activity where pid <> pg_backend_pid()"
                            " and query like 'COPY %" + schema_ + "%" + c.file + "%'");
        });
        s().ClearErrors();
        const int32_t source = OpenDataFile(c.file);
        s().ClearErrors();
        EXPECT_EQ(s().CallDriver(source, kConvert, " ", std::nullopt, 0, true).result, c.result);
        s().runtime().WatchProgress(nullptr);
        EXPECT_EQ(s().LastError(), c.error);
        EXPECT_NE(s().LastErrorText().find(c.inText), std::string::npos) << s().LastErrorText();
        int raised = 0;
        for (const kvxhost::RaisedError& error : s().Errors()) {
            if (error.number == kvxhost::kErrorFindPastEnd) continue;
            ++raised;
            EXPECT_FALSE(error.text.empty()) << error.number;
            EXPECT_EQ(error.number == c.error && error.text == s().LastErrorText(), true)
                << "besides the failure: " << error.number << " " << error.text;
        }
        // The program's error handler hears the failure once.
        EXPECT_EQ(raised, c.result == 0 ? 0 : 1);
        CloseDataFile(source);
    }
    RestoreTableMaking();
}

// A file of another driver without record numbers is walked by RowID along
// its primary index, from where the last call stopped: every road copies
// each record once, in the index's order, a call of one record at a time
// as well as the whole file at once.
TEST_F(DataCopy, AFileWithoutRecordNumbersIsWalkedByRowId) {
    s().runtime().OfferRowIdCallbacks(true);
    DataFileBuilder b = People({{"Olsen", "Oslo"}, {"Berg", "Bonn"}, {"Ng", "Zürich"}, {"Adams", "Ayr"}});
    b.WithoutRecordNumbers(1);
    s().runtime().dataFiles().Define(b);
    const std::string order = "Adams|Berg|Ng|Olsen";
    const std::string names = "select string_agg(name, '|' order by \"RECNUM\") from " + Q();
    struct Road {
        const char* name;
        std::function<void()> run;
    };
    const Road roads[] = {
        {"CALL_DRIVER 85", [&] { EXPECT_EQ(CopyByName("people", "KVX_PG:" + TableName()), 0) << s().LastErrorText(); }},
        {"CALL_DRIVER 20 a record at a time",
         [&] {
             const int32_t source = OpenDataFile("people");
             const int32_t table = s().Open(TableName());
             const std::string src = std::to_string(source);
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, std::nullopt, 3).result, 0) << s().LastErrorText();
             for (int i = 0; i < 4; ++i) EXPECT_EQ(s().CallDriver(table, kCopyStep, src, "1", 4).result, 1);
             EXPECT_EQ(s().CallDriver(table, kCopyStep, src, "1", 4).result, 0);
             EXPECT_EQ(s().CallDriver(table, kCopyStep, std::nullopt, std::nullopt, 2).result, 0) << s().LastErrorText();
             s().Close(table);
             CloseDataFile(source);
         }},
        {"CALL_DRIVER 21 a record at a time",
         [&] {
             const int32_t source = OpenDataFile("people");
             const int32_t table = s().Open(TableName());
             const std::string src = std::to_string(source);
             EXPECT_EQ(s().CallDriver(table, kInsertCopy, src, "-1", 0, true).result, 1) << s().LastErrorText();
             for (int i = 0; i < 3; ++i) EXPECT_EQ(s().CallDriver(table, kInsertCopy, src, "1", 0, true).result, 1);
             EXPECT_EQ(s().CallDriver(table, kInsertCopy, src, "1", 0, true).result, 0);
             s().Close(table);
             CloseDataFile(source);
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        admin_.Exec("truncate " + Q());
        s().ClearErrors();
        road.run();
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value(names), order);
    }
}

// A runtime that offers the RowID callbacks reads and writes date-times
// itself, in its own date format; one without them leaves that to the
// driver, in the user's date order. Day and month are told apart by a
// runtime format (day first) other than the user's order (month first).
TEST_F(DataCopy, DateTimesFollowTheRuntimeThatOffersRowIds) {
    CreateRecnumTable("stamps", ", at timestamp");
    kvx_test::ScopedEnv order("KVX_DATE_ORDER", "0");
    s().runtime().SetAttribute(DF_DATE_FORMAT, kvxhost::kDateDmy);
    struct Case {
        bool rowIds;
        std::string stored, read;
    };
    const Case cases[] = {{true, "2020-06-05 10:11:12", "05/06/2020 10:11:12"},
                          {false, "2020-05-06 10:11:12", "05/06/2020 10:11:12"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rowIds);
        s().runtime().OfferRowIdCallbacks(c.rowIds);
        admin_.Exec("truncate " + Q("stamps"));
        const int32_t h = s().Open(TableName("stamps", 1));
        s().Clear(h);
        s().PutField(h, 1, "05/06/2020 10:11:12");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select at::text from " + Q("stamps")), c.stored);
        s().Clear(h);
        s().Find(h, 0, FindMode::GE);
        EXPECT_EQ(s().GetField(h, 1).substr(0, 19), c.read);
        s().Close(h);
    }
    s().runtime().OfferRowIdCallbacks(false);
    s().runtime().SetAttribute(DF_DATE_FORMAT, kvxhost::kDateMdy);
}

}  // namespace
