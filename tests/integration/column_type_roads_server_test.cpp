// Columns whose values the server decides or the runtime cannot hold, on
// every road a value takes: a program's save, the copies of a data file into
// a table (COPY road CALL_DRIVER 20/85, insert road 21) and the text export.
// Domains with defaults store what an insert by psql stores; computed columns
// are the server's on both copy roads.
#include <cstdint>
#include <cstdlib>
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
using kvxhost::FindMode;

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

// Identity numbers are the source's on every copy road (GENERATED ALWAYS
// and BY DEFAULT alike): rows of other tables point at them. The server's
// numbering goes on past the highest.
TEST_F(ColumnTypeRoads, CopiesKeepTheSourcesIdentityNumbers) {
    DataFileBuilder b("ids");
    b.Field("id", kvxhost::kFieldNumeric, 6).Field("name", kvxhost::kFieldAscii, 10).Index({{1}});
    b.Record({"5", "five"});
    b.Record({"6", "six"});
    s().runtime().dataFiles().Define(b);
    for (const char* kind : {"always", "by default"}) {
        admin_.Exec("drop table if exists " + Q("ids"));
        admin_.Exec("create table " + Q("ids") + " (id int generated " + kind +
                    " as identity primary key, name varchar(10))");
        const std::string table = TableName("ids", 2);
        for (const Road& road : CopyRoads("ids", table, 2)) {
            SCOPED_TRACE(std::string(kind) + " " + road.name);
            admin_.Exec("delete from " + Q("ids"));
            s().ClearErrors();
            road.run();
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(admin_.Value("select string_agg(id || ':' || name, ',' order by id) from " + Q("ids")),
                      "5:five,6:six");
            EXPECT_EQ(admin_.Value("insert into " + Q("ids") + " (name) values ('next') returning id"), "7");
        }
    }
    // An identity beside RECNUM: its own sequence goes on past the copied
    // numbers too.
    for (const char* kind : {"always", "by default"}) {
        admin_.Exec("drop table if exists " + Q("rids"));
        admin_.Exec("drop sequence if exists " + Q("rids") + "_dfseq");
        CreateRecnumTable("rids", std::string(", id int generated ") + kind + " as identity, name varchar(10)");
        const std::string table = TableName("rids", 2);
        for (const Road& road : CopyRoads("ids", table, 2)) {
            SCOPED_TRACE(std::string("beside RECNUM, ") + kind + " " + road.name);
            admin_.Exec("delete from " + Q("rids"));
            s().ClearErrors();
            road.run();
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(admin_.Value("select string_agg(id || ':' || name, ',' order by id) from " + Q("rids")),
                      "5:five,6:six");
            EXPECT_EQ(admin_.Value("insert into " + Q("rids") + " (name) values ('next') returning id"), "7");
        }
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

// Values past a field's length in the types kept as text and an unbounded
// varchar: a read gives the whole value or an error, never a cut one; a save
// of another field, or of what the read gave, leaves every value whole.
TEST_F(ColumnTypeRoads, LongValuesAreReadWholeOrRefused) {
    CreateRecnumTable("lv", ", j jsonb, tv tsvector, ia int4[], u varchar, x xml, w int");
    admin_.Exec("insert into " + Q("lv") + " (j, tv, ia, u, x) select jsonb_build_object('a', repeat('j', 20000)),"
                " (select string_agg('w' || g, ' ') from generate_series(1, 3000) g)::tsvector,"
                " array(select generate_series(1, 5000)), repeat('u', 20000), ('<a>' || repeat('x', 20000) || '</a>')::xml");
    const std::string fingerprint = "select concat_ws('|', md5(j::text), md5(tv::text), md5(ia::text), md5(u),"
                                    " md5(x::text), coalesce(w, 0)) from " + Q("lv");
    const std::string before = admin_.Value(fingerprint);
    const int32_t h = s().Open(TableName("lv", 6));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const auto find = [&] {
        s().Clear(h);
        s().PutField(h, 0, "1");
        s().Find(h, 0, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    };
    find();
    const char* columns[] = {"j", "tv", "ia", "u", "x"};
    std::vector<std::optional<std::string>> read;
    for (int32_t k = 1; k <= 5; ++k) {
        SCOPED_TRACE(columns[k - 1]);
        std::string value = s().GetField(h, k);
        value.erase(value.find_last_not_of(' ') + 1);
        const std::string server = admin_.Value(std::string("select ") + columns[k - 1] + "::text from " + Q("lv"));
        if (s().LastError() == 0) {
            EXPECT_EQ(value.size(), server.size()) << "read cut with no error";
            EXPECT_TRUE(value == server);
            read.push_back(value);
        } else {
            read.push_back(std::nullopt);
        }
    }
    s().PutField(h, 6, "5");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    std::string after = before;
    after.back() = '5';
    EXPECT_EQ(admin_.Value(fingerprint), after) << "a save of another field";
    find();
    for (int32_t k = 1; k <= 5; ++k)
        if (read[static_cast<size_t>(k - 1)]) s().PutField(h, k, *read[static_cast<size_t>(k - 1)]);
    s().Save(h);
    EXPECT_EQ(admin_.Value(fingerprint), after) << "a save of what was read";
    s().Close(h);
}

// Dates the runtime's calendar does not hold (infinity, years past 9999, BC,
// also 0001-01-01 BC) read as an error, never as no date or another day; a
// save of another field leaves them as they were. The empty day AD and NULL
// read as no date.
TEST_F(ColumnTypeRoads, DatesTheRuntimeCannotHoldAreNeverChanged) {
    CreateRecnumTable("dt", ", d date, ts timestamp, tz timestamptz, w int");
    admin_.Exec("insert into " + Q("dt") + " (d, ts, tz) values ('infinity', 'infinity', '-infinity'),"
                " ('-infinity', '-infinity', 'infinity'), ('10000-01-01', '10000-01-01 10:00', '12000-06-01 10:00'),"
                " ('0044-03-15 BC', '0044-03-15 10:00:00 BC', '0044-03-15 10:00:00 BC'),"
                " ('0001-01-01 BC', '0001-01-01 00:00:00 BC', '0001-01-01 10:00:00+00 BC'), ('2024-02-29', null, null),"
                " ('0001-01-01', '0001-01-01 00:00:00', null)");
    const std::string row = "select concat_ws('|', d, ts, tz, coalesce(w, 0)) from " + Q("dt") + " where \"RECNUM\" = ";
    const int32_t h = s().Open(TableName("dt", 4));
    ASSERT_NE(h, 0) << s().LastErrorText();
    for (int id = 1; id <= 7; ++id) {
        SCOPED_TRACE(id);
        const std::string before = admin_.Value(row + std::to_string(id));
        s().Clear(h);
        s().PutField(h, 0, std::to_string(id));
        s().Find(h, 0, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        for (int32_t k = 1; k <= 3; ++k) {
            const std::string value = s().GetField(h, k);
            const uint16_t error = s().LastError();
            if (id <= 5) {
                EXPECT_NE(error, 0) << "field " << k << " read " << value;
            } else {
                EXPECT_EQ(error, 0) << s().LastErrorText();
                EXPECT_EQ(value, k == 1 && id == 6 ? "02/29/2024" : "") << "field " << k;
            }
        }
        s().PutField(h, 4, "5");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        std::string after = before;
        after.back() = '5';
        EXPECT_EQ(admin_.Value(row + std::to_string(id)), after);
    }
    // Texts that are no date-time are refused, not stored as another day or
    // as none.
    for (const char* text : {"01/01/10000 10:11:12.345", "3652499 23:59:59.123"}) {
        SCOPED_TRACE(text);
        const std::string before = admin_.Value(row + "6");
        s().Clear(h);
        s().PutField(h, 0, "6");
        s().Find(h, 0, FindMode::EQ);
        s().PutField(h, 2, text);
        const uint16_t put = s().LastError();
        s().Save(h);
        EXPECT_NE(put != 0 ? put : s().LastError(), 0) << "taken";
        EXPECT_EQ(admin_.Value(row + "6"), before);
    }
    s().Close(h);
}

// A date-time on the runtime's empty day in the session's time zone (a
// timestamptz of 0001-01-02 UTC is 0001-01-01 20:29:08-03:30:52 in
// America/St_Johns) reads as no date, without an error; a save that did not
// change it, and the empty date put back on the text and number roads,
// keep it.
TEST_F(ColumnTypeRoads, DateTimesOnTheEmptyDayAreKept) {
    CreateRecnumTable("ed", ", tz timestamptz, w int");
    admin_.Exec("insert into " + Q("ed") + " (tz) values ('0001-01-02 00:00:00+00')");
    setenv("PGTZ", "America/St_Johns", 1);
    s().Logout("");
    StartSession();
    s().Login(Env("PGHOST", "localhost") + "//" + database_, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
    unsetenv("PGTZ");
    ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    const int32_t h = s().Open(TableName("ed", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    int32_t round = 0;
    for (const char* road : {"untouched", "text road", "number road"}) {
        SCOPED_TRACE(road);
        s().Clear(h);
        s().PutField(h, 0, "1");
        s().Find(h, 0, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        if (std::string(road) == "text road") {
            const std::string value = s().GetField(h, 1);
            EXPECT_EQ(value, "");
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            s().PutField(h, 1, value);
        } else if (std::string(road) == "number road") {
            const std::string value = s().GetNumber(h, 1);
            EXPECT_EQ(value, "0");
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            ASSERT_TRUE(s().PutNumber(h, 1, value));
        }
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().PutField(h, 2, std::to_string(++round));
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select concat_ws('|', tz at time zone 'UTC', w) from " + Q("ed")),
                  "0001-01-02 00:00:00|" + std::to_string(round));
    }
    // Another date put first makes the empty date a change.
    s().Clear(h);
    s().PutField(h, 0, "1");
    s().Find(h, 0, FindMode::EQ);
    s().PutField(h, 1, "01/05/2020");
    s().PutField(h, 1, "");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select coalesce(tz::text, '<null>') from " + Q("ed")), "<null>");
    s().Close(h);
}

}  // namespace

namespace {

using kvxhost::FindMode;

class ColumnTypeValues : public data_copy_test::DataCopy {
protected:
    void FindRecord(int32_t h, int id) {
        s().Clear(h);
        s().PutField(h, 0, std::to_string(id));
        s().Find(h, 0, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    }
};

// Numbers with more decimals than the field holds (8 at most) read on the
// number road at the field's decimals, with no error; the text road gives
// them whole. A save that did not touch the field, and one after the number
// read was put back, leave the server's value as it was; a put of another
// number replaces it.
TEST_F(ColumnTypeValues, NumbersPastTheFieldsDecimalsAreNeverStoredCut) {
    CreateRecnumTable("nm", ", n numeric(30,10), f float8, w int");
    struct Case {
        int32_t field;
        const char* stored;   // an SQL literal
        const char* number;   // what the number road gives
    };
    const Case cases[] = {
        {1, "0.0000000001", "0"},
        {1, "123.123456789", "123.12345678"},
        {1, "-0.000000001", "0"},
        {1, "1.5000000000", "1.5"},
        {1, "12345678.12345678", "12345678.12345678"},
        {2, "1e-10", "0"},
        {2, "1.000000001", "1"},
        {2, "0.1::float8 + 0.2::float8", "0.3"},
        {2, "2.5", "2.5"},
    };
    const int32_t h = s().Open(TableName("nm", 3));
    ASSERT_NE(h, 0) << s().LastErrorText();
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const char* column = c.field == 1 ? "n" : "f";
        admin_.Exec(std::string("insert into ") + Q("nm") + " (" + column + ") values (" + c.stored + ")");
        ++id;
        const std::string row =
            "select concat_ws('|', n, f, coalesce(w, 0)) from " + Q("nm") + " where \"RECNUM\" = " + std::to_string(id);
        const std::string before = admin_.Value(row);
        ASSERT_NO_FATAL_FAILURE(FindRecord(h, id));
        s().ClearErrors();
        const std::string number = s().GetNumber(h, c.field);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(number, c.number);
        ASSERT_TRUE(s().PutNumber(h, c.field, number));
        std::string text = s().GetField(h, c.field);
        text.erase(0, text.find_first_not_of(' '));
        EXPECT_EQ(text, admin_.Value(std::string("select ") + column + " from " + Q("nm") +
                                     " where \"RECNUM\" = " + std::to_string(id)));
        s().ClearErrors();
        s().PutField(h, 3, "5");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        std::string after = before;
        after.back() = '5';
        EXPECT_EQ(admin_.Value(row), after) << "a save of another field";
        ASSERT_NO_FATAL_FAILURE(FindRecord(h, id));
        s().PutField(h, c.field, "2.25");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value(std::string("select ") + column + " = 2.25 from " + Q("nm") +
                               " where \"RECNUM\" = " + std::to_string(id)),
                  "t")
            << "a put";
    }
    s().Close(h);
}

// The native type name of a domain column is the domain's, as the server
// names it (qualified where its schema is not on the search path), whatever
// the type under it.
TEST_F(ColumnTypeValues, DomainsKeepTheirNamesAsNativeTypeNames) {
    const std::string d = schema_ + ".";
    admin_.Exec("create type " + d + "mood as enum ('ok', 'bad')");
    const std::pair<const char*, const char*> domains[] = {
        {"dvc", "varchar(10)"}, {"dint", "int"},  {"dnum", "numeric(6,2)"}, {"dday", "date"},
        {"dts", "timestamp"},   {"dtx", "text"},  {"dmood", "mood"},         {"dbit", "varbit"},
        {"djs", "jsonb"},       {"dtm", "time"},
    };
    std::string columns;
    for (const auto& [name, base] : domains) {
        const std::string type = std::string(base) == "mood" ? d + "mood" : base;
        admin_.Exec("create domain " + d + name + " as " + type);
        columns += std::string(", c_") + name + " " + d + name;
    }
    CreateRecnumTable("dn", columns);
    const int32_t h = s().Open(TableName("dn", static_cast<int32_t>(std::size(domains))));
    ASSERT_NE(h, 0) << s().LastErrorText();
    int32_t field = 0;
    for (const auto& [name, base] : domains) {
        SCOPED_TRACE(name);
        ++field;
        const std::string server = admin_.Value("select format_type(atttypid, atttypmod) from pg_attribute where"
                                                " attrelid = '" + Q("dn") + "'::regclass and attname = 'c_" +
                                                name + "'");
        EXPECT_EQ(server, d + name);
        EXPECT_EQ(s().GetAttributeText(711, h, field), server);
    }
    s().Close(h);
}

// An empty bit string is a value, not NULL: it reads so, and a save of the
// record keeps it, also with the empty value put back into the field.
TEST_F(ColumnTypeValues, AnEmptyBitStringIsNoNull) {
    CreateRecnumTable("vb", ", b varbit, w int");
    admin_.Exec("insert into " + Q("vb") + " (b) values (B''), (null), (B'101')");
    const int32_t h = s().Open(TableName("vb", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const std::string row = "select concat_ws('|', coalesce(b::text, '<null>'), coalesce(w, 0)) from " + Q("vb") +
                            " where \"RECNUM\" = ";
    const char* expected[] = {"|", "<null>|", "101|"};
    for (int id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        ASSERT_NO_FATAL_FAILURE(FindRecord(h, id));
        EXPECT_EQ(s().GetAttribute(704, h, 1), id == 2 ? 1 : 0);
        const std::string value = s().GetField(h, 1);
        s().PutField(h, 1, value);
        s().PutField(h, 2, "5");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value(row + std::to_string(id)), std::string(expected[id - 1]) + "5");
    }
    s().Close(h);
}

}  // namespace
