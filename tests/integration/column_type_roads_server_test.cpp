// Columns whose values the server decides or the runtime cannot hold, on
// every road a value takes: a program's save, the copies of a data file into
// a table (COPY road CALL_DRIVER 20/85, insert road 21) and the text export.
// Domains with defaults store what an insert by psql stores; computed columns
// are the server's on both copy roads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_copy_fixture.h"
#include "lib/data_files.h"
#include "lib/session.h"

namespace {

using namespace data_copy_test;
using kvxhost::DataFileBuilder;

class ColumnTypeRoads : public DataCopy {
protected:
    // The copy roads of a data file into a table, each run alone on an
    // empty table; their answers are checked inside.
    struct Road {
        const char* name;
        std::function<void()> run;
    };
    std::vector<Road> CopyRoads(const std::string& file, const std::string& table, int32_t records) {
        return {
            {"CALL_DRIVER 85", [=, this] { EXPECT_EQ(CopyByName(file, "KVX_PG:" + table), 0) << s().LastErrorText(); }},
            {"CALL_DRIVER 20",
             [=, this] {
                 const int32_t source = OpenDataFile(file);
                 const int32_t h = s().Open(table);
                 const std::string src = std::to_string(source);
                 EXPECT_EQ(s().CallDriver(h, kCopyStep, src, std::nullopt, 3).result, 0) << s().LastErrorText();
                 EXPECT_EQ(s().CallDriver(h, kCopyStep, src, "100", 4).result, records) << s().LastErrorText();
                 EXPECT_EQ(s().CallDriver(h, kCopyStep, std::nullopt, std::nullopt, 2).result, 0)
                     << s().LastErrorText();
                 s().Close(h);
                 CloseDataFile(source);
             }},
            {"CALL_DRIVER 21",
             [=, this] {
                 const int32_t source = OpenDataFile(file);
                 const int32_t h = s().Open(table);
                 EXPECT_EQ(s().CallDriver(h, kInsertCopy, std::to_string(source), "-100", 0, true).result, records)
                     << s().LastErrorText();
                 s().Close(h);
                 CloseDataFile(source);
             }},
        };
    }
};

// A domain's default is the column's when the column has none of its own
// (also through a domain over a domain, the nearest default first): a new
// record that leaves the fields untouched stores what psql's insert stores,
// and a copy of empty values the default a value may be written as.
TEST_F(ColumnTypeRoads, DomainDefaultsAreTheColumnsDefaults) {
    const std::string d = schema_ + ".";
    admin_.Exec("create domain " + d + "dint42 as int not null default 42");
    admin_.Exec("create domain " + d + "dday as date not null default '2020-02-02'");
    admin_.Exec("create type " + d + "m4 as enum ('ok', 'bad')");
    admin_.Exec("create domain " + d + "dm4 as " + d + "m4 not null default 'ok'");
    admin_.Exec("create domain " + d + "dvc as varchar(10) not null default 'dv'");
    admin_.Exec("create domain " + d + "dnul as int default 7");
    admin_.Exec("create domain " + d + "dinner as " + d + "dint42");
    admin_.Exec("create domain " + d + "douter as " + d + "dint42 default 9");
    CreateRecnumTable("dd", ", k varchar(5), a " + d + "dint42, c " + d + "dday, m " + d + "dm4, v " + d +
                                "dvc, n " + d + "dnul, i " + d + "dinner, o " + d + "douter, own " + d +
                                "dint42 default 5");
    const std::string row = "select concat_ws('|', a, c, m, v, coalesce(n::text, '<null>'), i, o, own) from " +
                            Q("dd") + " where k = ";
    admin_.Exec("insert into " + Q("dd") + " (k) values ('psql')");
    const std::string psql = admin_.Value(row + "'psql'");
    ASSERT_EQ(psql, "42|2020-02-02|ok|dv|7|42|9|5");

    const std::string table = TableName("dd", 9);
    const int32_t h = s().Open(table);
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().Clear(h);
    s().PutField(h, 1, "prog");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value(row + "'prog'"), psql) << "a save of untouched fields";
    s().Close(h);

    DataFileBuilder b("dd");
    b.Field("k", kvxhost::kFieldAscii, 5)
        .Field("a", kvxhost::kFieldNumeric, 6)
        .Field("c", kvxhost::kFieldDate, 6)
        .Field("m", kvxhost::kFieldAscii, 10)
        .Field("v", kvxhost::kFieldAscii, 10)
        .Field("n", kvxhost::kFieldNumeric, 6)
        .Field("i", kvxhost::kFieldNumeric, 6)
        .Field("o", kvxhost::kFieldNumeric, 6)
        .Field("own", kvxhost::kFieldNumeric, 6)
        .Index({{1}});
    b.Record({"mig"});
    s().runtime().dataFiles().Define(b);
    for (const Road& road : CopyRoads("dd", table, 1)) {
        SCOPED_TRACE(road.name);
        admin_.Exec("delete from " + Q("dd") + " where k = 'mig'");
        s().ClearErrors();
        road.run();
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        // A number's 0 is the source's value; an empty date or text is none.
        EXPECT_EQ(admin_.Value(row + "'mig'"), "0|2020-02-02|ok|dv|0|0|0|0");
    }
}

// A computed column takes no value: both copy roads leave it to the server,
// which computes it for every record.
TEST_F(ColumnTypeRoads, CopiesLeaveComputedColumnsToTheServer) {
    CreateRecnumTable("gx", ", id int, v int, g int generated always as (v * 2) stored, w int");
    DataFileBuilder b("gx");
    b.Field("id", kvxhost::kFieldNumeric, 6)
        .Field("v", kvxhost::kFieldNumeric, 6)
        .Field("g", kvxhost::kFieldNumeric, 6)
        .Field("w", kvxhost::kFieldNumeric, 6)
        .Index({{1}});
    b.Record({"1", "10", "0", "5"}).Record({"2", "20", "99", "6"});
    s().runtime().dataFiles().Define(b);
    for (const Road& road : CopyRoads("gx", TableName("gx", 4), 2)) {
        SCOPED_TRACE(road.name);
        admin_.Exec("truncate " + Q("gx"));
        s().ClearErrors();
        road.run();
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select string_agg(concat_ws(':', id, v, g, w), ',' order by id) from " + Q("gx")),
                  "1:10:20:5,2:20:40:6");
    }
}

}  // namespace
