// Values as programs write them (sums of amounts, quotients, floats of 7 to
// 17 digits), read through fields of 0, 2, 4 and 8 decimals on every road a
// program takes, against the server's own text; and values the fields
// cannot hold whole (long texts and bytea, tsvectors, days outside the
// runtime's calendar, numbers past the field's decimals) read, put back as
// read and saved: the server keeps them as they were.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "data_copy_fixture.h"
#include "lib/data_files.h"
#include "lib/host_number.h"
#include "lib/session.h"

namespace {

using namespace data_copy_test;
using kvxhost::FindMode;

// The numeric columns, one field each after RECNUM; w is the field a save
// changes.
struct NumberColumn {
    const char* name;
    const char* type;
    const char* cast;  // how a value goes into it
};
const NumberColumn kNumberColumns[] = {
    {"n0", "numeric(30,0)", "::numeric(30,0)"}, {"n2", "numeric(30,2)", "::numeric(30,2)"},
    {"n4", "numeric(30,4)", "::numeric(30,4)"}, {"n8", "numeric(30,8)", "::numeric(30,8)"},
    {"n10", "numeric(30,10)", "::numeric(30,10)"}, {"nu", "numeric", "::numeric"},
    {"r", "real", "::real"},                        {"d", "double precision", "::float8"},
};
constexpr int32_t kNumberFields = static_cast<int32_t>(std::size(kNumberColumns));
constexpr int32_t kChangedField = kNumberFields + 1;
constexpr int32_t kOddNumberFields = 3;

// What programs write every day, as SQL expressions.
const char* const kNumberValues[] = {
    "0.1::float8 + 0.2::float8",
    "0.1::float8 + 0.7::float8",
    "1 / 3.0",
    "-1 / 3.0",
    "100 / 7.0",
    "19.99 * 3",
    "(select avg(x) from (values (1), (2), (2)) v(x))",
    "12.34 + 56.78 + 0.01 + 1999.99",
    "12345.67",
    "99999.99",
    "1234567",
    "1234567.89",
    "9999999.99",
    "123456789012345.6",
    "1.0837654321",
    "0.1::real",
    "1e-10",
    "-2.5",
    "0",
};

class ValueRoads : public DataCopy {
protected:
    void FindRecnum(int32_t h, const std::string& recnum) {
        s().Clear(h);
        s().PutField(h, 0, recnum);
        s().Find(h, 0, FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    }

    // The whole row as the server holds it.
    std::string ServerRow(const std::string& table, const std::string& columns, const std::string& recnum) {
        return admin_.Value("select concat_ws('|', " + columns + ") from " + Q(table) + " where \"RECNUM\" = " + recnum);
    }

    void MakeNumberTable() {
        std::string columns, names, values;
        for (const NumberColumn& c : kNumberColumns) {
            columns += std::string(", ") + c.name + " " + c.type;
            names += std::string(names.empty() ? "" : ", ") + c.name;
            values += std::string(values.empty() ? "" : ", ") + "x" + c.cast;
        }
        CreateRecnumTable("nv", columns + ", w int");
        for (const NumberColumn& c : kNumberColumns)
            admin_.Exec(std::string("create index on ") + Q("nv") + " (" + c.name + ")");
        for (const char* value : kNumberValues)
            admin_.Exec("insert into " + Q("nv") + " (" + names + ") select " + values + " from (select " + value +
                        " as x) s");
        numberNames_ = names;
    }

    // The number the runtime's field shows of column c of a row: the
    // server's text cut to the field's decimals, as the server computes it.
    std::string ServerNumberAtScale(const char* column, const std::string& recnum, int32_t scale) {
        return admin_.Value(std::string("select trim_scale(trunc((") + column + "::text)::numeric, " +
                            std::to_string(scale) + ")) from " + Q("nv") + " where \"RECNUM\" = " + recnum);
    }

    // The number of the index whose only segment is field k.
    int32_t IndexOfField(int32_t h, int32_t k) {
        const kvxhost::Session::FileShape shape = s().ReadStructure(h);
        for (size_t i = 1; i < shape.indexes.size(); ++i)
            if (shape.indexes[i].size() == 1 && shape.indexes[i][0].field == k) return static_cast<int32_t>(i);
        ADD_FAILURE() << "no index on field " << k;
        return 0;
    }

    // Numbers other programs store that no field carries whole, one row
    // per line: d float8, r real, nu numeric; w after them.
    void MakeOddNumberTable() {
        CreateRecnumTable("nx", ", d float8, r real, nu numeric, w int");
        admin_.Exec("insert into " + Q("nx") + " (d, r, nu) values"
                    " ('NaN', 'NaN', 'NaN'),"
                    " ('Infinity', '-Infinity', 'Infinity'),"
                    " ('-Infinity', 'Infinity', '-Infinity'),"
                    " (1e+300, 3.4e+38, 1e30),"
                    " (1.7976931348623157e+308, 16777216, -1e30),"
                    " (9007199254740992, 1e+20, 123456789012345678901234567890.123456789),"
                    " (-1e-05, -1e-05, 1e-10),"
                    " (1e+20, 3.4028235e+38, 1 / 3.0)");
    }

    // The runtime's number road: a read into a variable that held 42, and a
    // put of what the variable then holds.
    void PutBackNumber(int32_t h, int32_t k) {
        HostNumber value{};
        kvxhost::ParseNumber("42", &value);
        s().ClearErrors();
        s().calls().FieldGetBCD(h, k, &value);
        s().ClearErrors();
        s().calls().FieldPutBCD(h, k, &value);
    }

    // The reads of NumbersReadAsTheServerHoldsThemAtTheFieldsDecimals.
    void ReadNumbersOnEveryRoad();

    std::string numberNames_;
};

// Walk, find by the column's index, and the text and number roads: a field
// reads the server's value at its decimals, without an error; a float reads
// as the server's shortest text says, never rounded to fewer digits, also
// for a login whose settings print floats rounded (extra_float_digits 0).
TEST_F(ValueRoads, NumbersReadAsTheServerHoldsThemAtTheFieldsDecimals) {
    MakeNumberTable();
    const std::string role = "kvx_vr_r_" + std::to_string(getpid());
    admin_.Exec("drop role if exists " + role);
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    admin_.Exec("alter role " + role + " set extra_float_digits = 0");
    admin_.Exec("grant usage on schema " + schema_ + " to " + role);
    admin_.Exec("grant select on " + Q("nv") + " to " + role);
    for (const bool rounding : {false, true}) {
        SCOPED_TRACE(rounding ? "a login whose floats print rounded" : "the test's login");
        if (rounding) {
            s().Logout("");
            StartSession();
            s().Login(Env("PGHOST", "localhost") + "//" + database_, role, "pw_" + role);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
        ReadNumbersOnEveryRoad();
    }
    s().Logout("");
    admin_.Exec("drop owned by " + role);
    admin_.Exec("drop role " + role);
}

void ValueRoads::ReadNumbersOnEveryRoad() {
    const int32_t h = s().Open(TableName("nv", kChangedField));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const kvxhost::Session::FileShape shape = s().ReadStructure(h);
    ASSERT_EQ(static_cast<int32_t>(shape.fields.size()), kChangedField + 1);
    // The fields' decimals: those of the column, 8 at most (also for a
    // numeric without scale and a double; a real has 6).
    const std::map<std::string, int32_t> decimals = {{"n0", 0}, {"n2", 2}, {"n4", 4}, {"n8", 8},
                                                     {"n10", 8}, {"nu", 8}, {"r", 6}, {"d", 8}};
    for (int32_t k = 1; k <= kNumberFields; ++k)
        EXPECT_EQ(shape.fields[static_cast<size_t>(k)].precision, decimals.at(kNumberColumns[k - 1].name))
            << kNumberColumns[k - 1].name;

    s().Clear(h);
    int32_t rows = 0;
    for (;;) {
        s().ClearErrors();
        s().Find(h, 0, FindMode::GT);
        if (s().LastError() != 0) break;
        ++rows;
        const std::string recnum = s().GetField(h, 0);
        for (int32_t k = 1; k <= kNumberFields; ++k) {
            const NumberColumn& c = kNumberColumns[k - 1];
            const std::string server = admin_.Value(std::string("select ") + c.name + "::text from " + Q("nv") +
                                                    " where \"RECNUM\" = " + recnum);
            SCOPED_TRACE(std::string(c.name) + " = " + server);
            s().ClearErrors();
            EXPECT_EQ(s().GetNumber(h, k), ServerNumberAtScale(c.name, recnum, decimals.at(c.name)));
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            std::string text = s().GetField(h, k);
            text.erase(0, text.find_first_not_of(' '));
            EXPECT_EQ(text, server);
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
    }
    EXPECT_EQ(rows, static_cast<int32_t>(std::size(kNumberValues)));

    // By the column's index: the number read finds its row (EQ where the
    // field holds the value whole, GE from the cut value of a positive one).
    const auto recnums = admin_.Rows("select \"RECNUM\"::text from " + Q("nv") + " order by 1");
    ASSERT_TRUE(recnums.has_value());
    for (const auto& row : *recnums) {
        const std::string recnum = *row[0];
        for (int32_t k = 1; k <= kNumberFields; ++k) {
            const NumberColumn& c = kNumberColumns[k - 1];
            SCOPED_TRACE(std::string(c.name) + " of " + recnum);
            ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
            const std::string number = s().GetNumber(h, k);
            const bool whole = admin_.Value(std::string("select trunc((") + c.name + "::text)::numeric, " +
                                            std::to_string(decimals.at(c.name)) + ") = (" + c.name +
                                            "::text)::numeric from " + Q("nv") + " where \"RECNUM\" = " + recnum) == "t";
            if (!whole && number[0] == '-') continue;
            s().Clear(h);
            s().ClearErrors();
            ASSERT_TRUE(s().PutNumber(h, k, number));
            // More integer digits than the field's length takes are no key
            // a program can put (11): nothing to find by.
            if (s().LastError() == 11) continue;
            s().Find(h, IndexOfField(h, k), whole ? FindMode::EQ : FindMode::GE);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(s().GetNumber(h, k), number);
        }
    }
    s().Close(h);
}

// A save that changed another field, and a save after every field was put
// back as read (number road and text road, under a runtime that writes
// numbers with "." and one that writes them with ","), leave the server's
// values as they were: the everyday values, and the numbers no field
// carries whole (NaN, the infinities, floats and numerics past the
// runtime's number or the field's bounds, exponent forms).
TEST_F(ValueRoads, NumbersPutBackAsReadKeepTheServersValue) {
    MakeNumberTable();
    MakeOddNumberTable();
    const struct {
        const char* table;
        int32_t fields;  // the number fields; the one after them is w
        std::string columns;
    } tables[] = {{"nv", kNumberFields, numberNames_}, {"nx", kOddNumberFields, "d::text, r::text, nu::text"}};
    int32_t round = 0;
    for (const auto& table : tables) {
        const int32_t h = s().Open(TableName(table.table, table.fields + 1));
        ASSERT_NE(h, 0) << s().LastErrorText();
        const auto recnums = admin_.Rows("select \"RECNUM\"::text from " + Q(table.table) + " order by 1");
        ASSERT_TRUE(recnums.has_value());
        for (const char separator : {'.', ','}) {
            s().runtime().SetAttribute(DF_DECIMAL_SEPARATOR, separator);
            for (const char* road : {"untouched", "number road", "text road"}) {
                for (const auto& row : *recnums) {
                    const std::string recnum = *row[0];
                    const std::string before = ServerRow(table.table, table.columns, recnum);
                    SCOPED_TRACE(std::string(table.table) + " with '" + separator + "', " + road + ": " + before);
                    ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
                    for (int32_t k = 1; k <= table.fields; ++k) {
                        SCOPED_TRACE(k);
                        if (std::string(road) == "number road") {
                            PutBackNumber(h, k);
                        } else if (std::string(road) == "text road") {
                            s().PutField(h, k, s().GetField(h, k));
                        }
                        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                    }
                    s().PutField(h, table.fields + 1, std::to_string(++round));
                    s().Save(h);
                    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                    EXPECT_EQ(ServerRow(table.table, table.columns, recnum), before);
                    EXPECT_EQ(admin_.Value("select w from " + Q(table.table) + " where \"RECNUM\" = " + recnum),
                              std::to_string(round));
                }
            }
        }
        s().runtime().SetAttribute(DF_DECIMAL_SEPARATOR, '.');
        s().Close(h);
    }
    // A put of another number is a change: it is stored.
    const int32_t h = s().Open(TableName("nv", kChangedField));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const auto recnums = admin_.Rows("select \"RECNUM\"::text from " + Q("nv") + " order by 1");
    ASSERT_TRUE(recnums.has_value());
    ASSERT_NO_FATAL_FAILURE(FindRecnum(h, *(*recnums)[2][0]));
    ASSERT_TRUE(s().PutNumber(h, 4, "0.33333334"));
    s().PutField(h, 8, "0.5");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select concat_ws('|', n8, d) from " + Q("nv") + " where \"RECNUM\" = " + *(*recnums)[2][0]),
              "0.33333334|0.5");
    s().Close(h);
}

// Numbers no field carries whole read on the text road as the server's own
// text, without an error; on the number road as the server's value, or,
// where the runtime's number cannot hold it, as error 11 that names the
// field and gives 0. A text the field cannot store (NaN, an infinity, an
// exponent past the floats') is refused with 11 naming the field, never
// stored as 0. A 0 put into a field whose value the runtime cannot hold is
// what the number road read: no change; a program clears such a value by
// putting another number first.
TEST_F(ValueRoads, NumbersNoFieldCarriesReadAsTheServerHoldsThemOrRaise) {
    MakeOddNumberTable();
    const int32_t h = s().Open(TableName("nx", kOddNumberFields + 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const kvxhost::Session::FileShape shape = s().ReadStructure(h);
    const auto recnums = admin_.Rows("select \"RECNUM\"::text from " + Q("nx") + " order by 1");
    ASSERT_TRUE(recnums.has_value());
    const char* const columns[] = {"d", "r", "nu"};
    for (const auto& row : *recnums) {
        const std::string recnum = *row[0];
        ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
        for (int32_t k = 1; k <= kOddNumberFields; ++k) {
            const char* column = columns[k - 1];
            const std::string where = " from " + Q("nx") + " where \"RECNUM\" = " + recnum;
            const std::string server = admin_.Value(std::string("select ") + column + "::text" + where);
            SCOPED_TRACE(std::string(column) + " = " + server);
            s().ClearErrors();
            EXPECT_EQ(s().GetField(h, k), server);
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            // The server's value at the field's decimals, where the
            // runtime's number (30 integer digits) holds it.
            const std::string number = admin_.Value(
                std::string("select case when ") + column + "::text ~ '^-?[0-9.e+-]+$' and abs((" + column +
                "::text)::numeric) < 1e30 then trim_scale(trunc((" + column + "::text)::numeric, " +
                std::to_string(shape.fields[static_cast<size_t>(k)].precision) + "))::text else '' end" + where);
            HostNumber value{};
            kvxhost::ParseNumber("42", &value);
            s().ClearErrors();
            s().calls().FieldGetBCD(h, k, &value);
            if (number.empty()) {
                EXPECT_EQ(s().LastError(), 11);
                EXPECT_NE(s().LastErrorText().find(shape.fields[static_cast<size_t>(k)].name), std::string::npos)
                    << s().LastErrorText();
                EXPECT_EQ(kvxhost::FormatNumber(value), "0") << "the read gives no number";
            } else {
                EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                EXPECT_EQ(kvxhost::FormatNumber(value), number);
            }
        }
    }

    // Texts the field cannot store: refused by the field's name, on a field
    // holding an ordinary value and on one holding NaN.
    const std::string row = "select concat_ws('|', d, r, nu) from " + Q("nx") + " where \"RECNUM\" = ";
    for (const char* recnum : {"1", "6"}) {
        for (const char* text : {"NaN", "-Infinity", "inf", "1e999", "-1e400"}) {
            for (int32_t k : {1, 3}) {
                SCOPED_TRACE(std::string(recnum) + ": " + text + " into " + columns[k - 1]);
                const std::string before = admin_.Value(row + recnum);
                if (admin_.Value(std::string("select ") + columns[k - 1] + "::text from " + Q("nx") +
                                 " where \"RECNUM\" = " + recnum) == text)
                    continue;  // the field's own text: no change
                ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
                s().ClearErrors();
                s().PutField(h, k, text);
                EXPECT_EQ(s().LastError(), 11);
                EXPECT_NE(s().LastErrorText().find(shape.fields[static_cast<size_t>(k)].name), std::string::npos)
                    << s().LastErrorText();
                s().PutField(h, kOddNumberFields + 1, "7");
                s().Save(h);
                EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                EXPECT_EQ(admin_.Value(row + recnum), before);
            }
        }
    }
    // A 0 put into a value that reads 0 but is not (NaN, a numeric 1e-10)
    // is what the number road read: no change. Another number put first
    // makes the 0 a change.
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "another number first" : "0 alone");
        ASSERT_NO_FATAL_FAILURE(FindRecnum(h, "1"));
        if (first) ASSERT_TRUE(s().PutNumber(h, 1, "1"));
        ASSERT_TRUE(s().PutNumber(h, 1, "0"));
        if (first) s().PutField(h, 2, "1");
        s().PutField(h, 2, "0");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value(row + "1"), first ? "0|0|NaN" : "NaN|NaN|NaN");
        ASSERT_NO_FATAL_FAILURE(FindRecnum(h, "7"));
        if (first) ASSERT_TRUE(s().PutNumber(h, 3, "1"));
        ASSERT_TRUE(s().PutNumber(h, 3, "0"));
        s().PutField(h, kOddNumberFields + 1, first ? "8" : "9");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value(row + "7"), first ? "-1e-05|-1e-05|0.00000000" : "-1e-05|-1e-05|0.0000000001");
    }
    s().Close(h);
}

// Values no field holds whole: texts, a tsvector and bytea longer than
// their fields, days outside the runtime's calendar (also the first day
// before Christ, which shares its digits with the empty day). Their reads raise (16;
// 4525 and 4523 for days); put back as read, on the text road or the number
// road, and saved with another field changed, they stay as the server holds
// them. A bytea longer than its field is never read cut in silence.
TEST_F(ValueRoads, ValuesLongerThanTheirFieldsPutBackAsReadStayWhole) {
    CreateRecnumTable("lv", ", t text, v varchar, b bytea, tv tsvector, d date, ts timestamp, tz timestamptz, w int");
    const std::string bytes =
        "(select decode(string_agg(lpad(to_hex(i % 251), 2, '0'), ''), 'hex') from generate_series(1, 21000) i)";
    admin_.Exec("insert into " + Q("lv") + " (t, v, b, tv, d, ts, tz) values (repeat('x', 20000), repeat('é', 17000), " +
                bytes + ", (select string_agg('w' || i, ' ') from generate_series(1, 3000) i)::tsvector, 'infinity',"
                " '-infinity', '10000-01-01 10:00'), ('short', 'é', '\\x00ff', 'a b', '0044-03-15 BC',"
                " '12000-06-01 10:00', 'infinity'), ('third', 'é', '\\x00ff', 'a b', '0001-01-01 BC',"
                " '0001-01-01 10:00 BC', '0001-01-01 00:00+00 BC')");
    const std::string columns = "md5(t), md5(v), md5(b), length(tv), md5(tv::text), d, ts, tz";
    const int32_t fields = 8;
    const int32_t h = s().Open(TableName("lv", fields));
    ASSERT_NE(h, 0) << s().LastErrorText();
    int32_t round = 0;
    for (const char* road : {"text road", "number road"}) {
        for (const std::string recnum : {"1", "2", "3"}) {
            const std::string before = ServerRow("lv", columns, recnum);
            SCOPED_TRACE(std::string(road) + " row " + recnum + ": " + before);
            ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
            for (int32_t k = 1; k < fields; ++k) {
                SCOPED_TRACE(k);
                const bool date = k >= 5;
                s().ClearErrors();
                if (std::string(road) == "text road" || !date) {
                    const std::string value = s().GetField(h, k);
                    const uint16_t read = s().LastError();
                    if (date || recnum == "1") EXPECT_NE(read, 0) << "read " << value.size() << " bytes";
                    if (k == 3 && recnum == "1") {
                        EXPECT_EQ(read, 16);
                        EXPECT_EQ(value.size(), 21000u);
                    }
                    s().ClearErrors();
                    s().PutField(h, k, value);
                } else {
                    const std::string value = s().GetNumber(h, k);
                    EXPECT_NE(s().LastError(), 0);
                    s().ClearErrors();
                    ASSERT_TRUE(s().PutNumber(h, k, value));
                }
                EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            }
            s().PutField(h, fields, std::to_string(++round));
            s().Save(h);
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(ServerRow("lv", columns, recnum), before);
            EXPECT_EQ(admin_.Value("select w from " + Q("lv") + " where \"RECNUM\" = " + recnum),
                      std::to_string(round));
        }
    }
    // A put of another value is a change, also a cut one of the read's.
    ASSERT_NO_FATAL_FAILURE(FindRecnum(h, "1"));
    s().PutField(h, 1, "y");
    s().PutField(h, 4, "c d");
    s().PutField(h, 5, "");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select concat_ws('|', t, tv, coalesce(d::text, '<null>')) from " + Q("lv") +
                           " where \"RECNUM\" = 1"),
              "y|'c' 'd'|infinity")
        << "an empty date put on a day the read could not give is no change";
    s().Close(h);
}

// The runtime's date formats, with the pattern of the server's to_char
// that writes a date the same way.
struct DateFormat {
    int32_t format;
    char separator;
    const char* pattern;
};
const DateFormat kDateFormats[] = {{0, '/', "MM/DD/YYYY"}, {1, '.', "DD.MM.YYYY"}, {2, '-', "YYYY-MM-DD"}};

std::string WithoutTrailingBlanks(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// Date-times that other tools store to the microsecond (as now() gives
// them) read on the text road to the millisecond, in the runtime's date
// format, as the server's to_char writes them; put back as read, on the
// text road or the number road, under each date format, and saved with
// another field changed, they stay as the server holds them. A put of
// another date-time is a change: the server holds what it makes of it.
TEST_F(ValueRoads, DateTimesPutBackAsReadKeepTheirMicroseconds) {
    CreateRecnumTable("dm", ", ts timestamp, tz timestamptz, w int");
    admin_.Exec("insert into " + Q("dm") + " (ts, tz) values"
                " ('2024-03-05 07:08:09.123456', '2024-03-05 07:08:09.0005+00'),"
                " ('2024-12-31 23:59:59.999999', '2024-12-31 23:59:59.999999+00'),"
                " ('2024-03-05 07:08:09.5', '2024-03-05 07:08:09.1234+00'),"
                " ('2024-03-05 07:08:09', now()), ('2024-03-05 07:08:09.0009', now())");
    const std::string columns = "ts, tz";
    const int32_t fields = 3;
    const int32_t h = s().Open(TableName("dm", fields));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const auto recnums = admin_.Rows("select \"RECNUM\"::text from " + Q("dm") + " order by 1");
    ASSERT_TRUE(recnums.has_value());
    int32_t round = 0;
    for (const DateFormat& f : kDateFormats) {
        s().runtime().SetAttribute(DF_DATE_FORMAT, f.format);
        s().runtime().SetAttribute(DF_DATE_SEPARATOR, f.separator);
        for (const char* road : {"text road", "number road"}) {
            for (const auto& row : *recnums) {
                const std::string recnum = *row[0];
                const std::string before = ServerRow("dm", columns, recnum);
                SCOPED_TRACE(std::string(f.pattern) + ", " + road + ": " + before);
                ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
                s().ClearErrors();
                EXPECT_EQ(WithoutTrailingBlanks(s().GetField(h, 1)),
                          admin_.Value("select regexp_replace(to_char(ts, '" + std::string(f.pattern) +
                                       " HH24:MI:SS.MS'), '\\.000$', '') from " + Q("dm") +
                                       " where \"RECNUM\" = " + recnum));
                for (int32_t k = 1; k < fields; ++k) {
                    SCOPED_TRACE(k);
                    if (std::string(road) == "text road") {
                        s().PutField(h, k, s().GetField(h, k));
                    } else {
                        s().PutNumber(h, k, s().GetNumber(h, k));
                    }
                    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                }
                s().PutField(h, fields, std::to_string(++round));
                s().Save(h);
                EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                EXPECT_EQ(ServerRow("dm", columns, recnum), before);
                EXPECT_EQ(admin_.Value("select w from " + Q("dm") + " where \"RECNUM\" = " + recnum),
                          std::to_string(round));
            }
        }
    }
    // Another date-time, also one the read of another row gives, is a change.
    s().runtime().SetAttribute(DF_DATE_FORMAT, 1);
    s().runtime().SetAttribute(DF_DATE_SEPARATOR, '.');
    ASSERT_NO_FATAL_FAILURE(FindRecnum(h, "3"));
    const std::string other = s().GetField(h, 1);
    ASSERT_NO_FATAL_FAILURE(FindRecnum(h, "1"));
    s().PutField(h, 1, "05.03.2024 07:08:09.124");
    s().PutField(h, 2, other);
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select ts = '2024-03-05 07:08:09.124' and to_char(tz, 'MI:SS.US') = '08:09.500000' from " +
                           Q("dm") + " where \"RECNUM\" = 1"),
              "t")
        << ServerRow("dm", columns, "1");
    s().runtime().SetAttribute(DF_DATE_FORMAT, 0);
    s().runtime().SetAttribute(DF_DATE_SEPARATOR, '/');
    s().Close(h);
}

// Walks by an index on a date-time whose values differ below the
// millisecond, the key put back as read before each step (as programs
// that move every field back do), under each date format: every row once,
// in the index's order, both ways; with a save at every row the values stay
// to the microsecond.
TEST_F(ValueRoads, WalksByADateTimeKeyPutBackAsReadAnswerEveryRowOnce) {
    CreateRecnumTable("tsk", ", ts timestamp, w int");
    admin_.Exec("create index on " + Q("tsk") + " (ts)");
    admin_.Exec("insert into " + Q("tsk") + " (ts) values ('2024-03-05 07:08:09.1231'), ('2024-03-05 07:08:09.1232'),"
                " ('2024-03-05 07:08:09.1233'), ('2024-03-05 07:08:09.5'), ('2024-03-05 07:08:10.0001'),"
                " ('2024-03-05 07:08:10')");
    const std::string values = "select string_agg(ts::text, ',' order by \"RECNUM\") from " + Q("tsk");
    const std::string before = admin_.Value(values);
    const auto ordered = admin_.Rows("select \"RECNUM\"::text from " + Q("tsk") + " order by ts, \"RECNUM\"");
    ASSERT_TRUE(ordered.has_value());
    std::vector<std::string> forward;
    for (const auto& row : *ordered) forward.push_back(*row[0]);
    const std::vector<std::string> backward(forward.rbegin(), forward.rend());
    const int32_t h = s().Open(TableName("tsk", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const int32_t index = IndexOfField(h, 1);
    int32_t round = 0;
    for (const DateFormat& f : kDateFormats) {
        s().runtime().SetAttribute(DF_DATE_FORMAT, f.format);
        s().runtime().SetAttribute(DF_DATE_SEPARATOR, f.separator);
        for (const bool save : {false, true}) {
            for (const FindMode mode : {FindMode::GT, FindMode::LT}) {
                SCOPED_TRACE(std::string(f.pattern) + (save ? ", a save at every row, " : ", ") +
                             (mode == FindMode::GT ? "GT" : "LT"));
                s().Clear(h);
                std::vector<std::string> seen;
                for (size_t step = 0; step < 2 * forward.size(); ++step) {
                    s().ClearErrors();
                    s().Find(h, index, mode);
                    if (s().LastError() != 0) break;
                    seen.push_back(s().GetField(h, 0));
                    s().PutField(h, 1, s().GetField(h, 1));
                    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                    if (!save) continue;
                    s().PutField(h, 2, std::to_string(++round));
                    s().Save(h);
                    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                }
                EXPECT_EQ(seen, mode == FindMode::GT ? forward : backward);
                EXPECT_EQ(admin_.Value(values), before);
            }
        }
    }
    s().runtime().SetAttribute(DF_DATE_FORMAT, 0);
    s().runtime().SetAttribute(DF_DATE_SEPARATOR, '/');
    s().Close(h);
}

// A 0 put over a value the save keeps, on the number road or the text road,
// is no change for the save. Over a value the runtime's number cannot hold
// (NaN, the infinities, 1e+300) a find by the field keys on the 0: EQ, GE
// and LE answer the row that holds 0. A float that reads 0 at the field's
// decimals is put back as read: the find keys on the row's own value, so a
// walk that puts the key back goes on from that row.
TEST_F(ValueRoads, ZeroPutOverAValueTheSaveKeepsIsTheFindsKey) {
    CreateRecnumTable("wk", ", f8 float8, w int");
    admin_.Exec("create index on " + Q("wk") + " (f8)");
    admin_.Exec("insert into " + Q("wk") + " (f8) values ('Infinity'), ('-Infinity'), ('NaN'), (1e+300),"
                " (5.55e-17), (-5.55e-17), (1), (0), (-1)");
    const std::string zeroRow = "8";
    const std::string values = "select string_agg(f8::text, ',' order by \"RECNUM\") from " + Q("wk");
    const std::string before = admin_.Value(values);
    const int32_t h = s().Open(TableName("wk", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const int32_t index = IndexOfField(h, 1);
    for (const char* recnum : {"1", "2", "3", "4", "5", "6"}) {
        const bool readsAsZero = std::string(recnum) == "5" || std::string(recnum) == "6";
        for (const char* road : {"number road", "text road"}) {
            for (const FindMode mode : {FindMode::EQ, FindMode::GE, FindMode::LE}) {
                SCOPED_TRACE(std::string("row ") + recnum + ", " + road + ", find mode " +
                             std::to_string(static_cast<int32_t>(mode)));
                ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
                s().ClearErrors();
                if (std::string(road) == "number road")
                    s().PutNumber(h, 1, "0");
                else
                    s().PutField(h, 1, "0");
                EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                s().Find(h, index, mode);
                EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
                EXPECT_EQ(s().GetField(h, 0), readsAsZero ? recnum : zeroRow);
            }
            // The save keeps the server's value.
            ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
            s().PutNumber(h, 1, "0");
            s().PutField(h, 2, recnum);
            s().Save(h);
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(admin_.Value(values), before);
        }
    }
    s().Close(h);
}

// A find with a value the column's type cannot take (a partial value on an
// enum or inet index, as a lookup list sends it on typed letters) answers a
// DataFlex error naming the field and the value, EQ as not found, and
// leaves the record as it was; in a transaction the program's work goes on.
TEST_F(ValueRoads, FindValuesTheColumnTypeCannotTakeAreRefusedByName) {
    admin_.Exec("create type " + Q("mood") + " as enum ('ok', 'bad', 'so-so')");
    CreateRecnumTable("en", ", m " + Q("mood") + ", ip inet, name varchar(10)");
    admin_.Exec("create index on " + Q("en") + " (m)");
    admin_.Exec("create index on " + Q("en") + " (ip)");
    admin_.Exec("insert into " + Q("en") + " (m, ip, name) values ('ok', '10.0.0.1', 'first'),"
                " ('bad', '192.168.1.1', 'second')");
    const int32_t h = s().Open(TableName("en", 3));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const int32_t byMood = IndexOfField(h, 1), byIp = IndexOfField(h, 2);
    struct Case {
        int32_t field, index;
        const char* value;
        FindMode mode;
        uint16_t error;  // 0: found
    };
    const Case cases[] = {
        {1, byMood, "b", FindMode::GE, 16},     {1, byMood, "b", FindMode::EQ, 25},
        {1, byMood, "x", FindMode::LT, 16},     {1, byMood, "bad", FindMode::EQ, 0},
        {1, byMood, "ok", FindMode::GE, 0},     {2, byIp, "10", FindMode::GE, 16},
        {2, byIp, "10.0.0.1", FindMode::EQ, 0}, {2, byIp, "192.168.1.1/x", FindMode::EQ, 25},
    };
    for (bool transaction : {false, true}) {
        if (transaction) s().Begin();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(transaction ? "in a transaction: " : "") + c.value);
            ASSERT_NO_FATAL_FAILURE(FindRecnum(h, "1"));
            s().PutField(h, c.field, c.value);
            s().ClearErrors();
            s().Find(h, c.index, c.mode);
            EXPECT_EQ(s().LastError(), c.error) << s().LastErrorText();
            if (c.error == 0) continue;
            EXPECT_NE(s().LastErrorText().find(std::string("'") + c.value + "'"), std::string::npos)
                << s().LastErrorText();
            EXPECT_EQ(s().LastErrorText().find("invalid input"), std::string::npos) << s().LastErrorText();
            s().ClearErrors();
            EXPECT_EQ(s().GetField(h, 0), "1") << "the record found before stays";
            EXPECT_EQ(s().GetField(h, 3), "first     ");
        }
        if (transaction) {
            ASSERT_NO_FATAL_FAILURE(FindRecnum(h, "2"));
            s().PutField(h, 3, "changed");
            s().Save(h);
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            s().Commit();
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
            EXPECT_EQ(admin_.Value("select name from " + Q("en") + " where \"RECNUM\" = 2"), "changed");
        }
    }
    s().Close(h);
}

// A NULL read hands the program '' (the text road) or 0 (the number road);
// put back as read, with another field changed and the record saved, the
// column stays NULL in every type (other programs count NULLs), and the
// save lands. A 0 or '' put over a NULL of a cleared record, or a value put
// over the NULL, is a change as before.
TEST_F(ValueRoads, NullsPutBackAsReadStayNull) {
    admin_.Exec("create type " + schema_ + ".mood as enum ('low', 'high')");
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"i", "int"},          {"b", "bigint"},  {"f", "float8"}, {"n", "numeric(10,2)"}, {"v", "varchar(10)"},
        {"c", "char(4)"},      {"t", "boolean"}, {"m", "money"},  {"j", "json"},          {"iv", "interval"},
        {"tm", "time"},        {"tz", "timetz"}, {"u", "uuid"},   {"ip", "inet"},         {"e", schema_ + ".mood"},
        {"d", "date"},         {"ts", "timestamp"}};
    std::string definition, nulls;
    for (const auto& [name, type] : columns) {
        definition += ", " + name + " " + type;
        nulls += std::string(nulls.empty() ? "" : " || ") + "(case when " + name + " is null then '-' else '" + name +
                 "' end)";
    }
    CreateRecnumTable("nn", definition + ", w int");
    admin_.Exec("insert into " + Q("nn") + " (w) values (0)");
    const int32_t fields = static_cast<int32_t>(columns.size());
    const int32_t h = s().Open(TableName("nn", fields + 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const std::string recnum = admin_.Value("select \"RECNUM\"::text from " + Q("nn"));
    const std::string allNull(columns.size(), '-');
    int32_t round = 0;
    for (const char* road : {"text road", "number road"}) {
        SCOPED_TRACE(road);
        ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
        for (int32_t k = 1; k <= fields; ++k) {
            SCOPED_TRACE(columns[static_cast<size_t>(k - 1)].first);
            if (std::string(road) == "number road") {
                PutBackNumber(h, k);
            } else {
                s().ClearErrors();
                s().PutField(h, k, s().GetField(h, k));
            }
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        }
        s().PutField(h, fields + 1, std::to_string(++round));
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        // A letter names each column that no longer holds NULL.
        EXPECT_EQ(admin_.Value("select " + nulls + " from " + Q("nn")), allNull);
        EXPECT_EQ(admin_.Value("select w from " + Q("nn")), std::to_string(round));
    }
    // A number put over the NULL is stored; a 0 put into a new record too.
    ASSERT_NO_FATAL_FAILURE(FindRecnum(h, recnum));
    ASSERT_TRUE(s().PutNumber(h, 1, "7"));
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select i from " + Q("nn") + " where \"RECNUM\" = " + recnum), "7");
    s().Clear(h);
    ASSERT_TRUE(s().PutNumber(h, 1, "0"));
    ASSERT_TRUE(s().PutNumber(h, 2, "0"));
    s().PutField(h, fields + 1, "99");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select concat_ws('|', i, b) from " + Q("nn") + " where w = 99"), "0|0");
    s().Close(h);
}

// A json number past the runtime's numbers (1e400) reads 0 on the number
// road, as a json text does; that 0 put back is no change: the value stays
// as it was.
TEST_F(ValueRoads, AJsonNumberPastTheRuntimesNumbersPutBackOnTheNumberRoadStays) {
    CreateRecnumTable("nj", ", j json, w int");
    admin_.Exec("insert into " + Q("nj") + " (j) values ('1e400'), ('-1e400'), ('\"text\"')");
    const int32_t h = s().Open(TableName("nj", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    const std::string before = admin_.Value("select string_agg(j::text, ',' order by \"RECNUM\") from " + Q("nj"));
    const auto recnums = admin_.Rows("select \"RECNUM\"::text from " + Q("nj") + " order by 1");
    ASSERT_TRUE(recnums.has_value());
    for (const auto& row : *recnums) {
        ASSERT_NO_FATAL_FAILURE(FindRecnum(h, *row[0]));
        PutBackNumber(h, 1);
        s().PutField(h, 2, "1");
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    }
    EXPECT_EQ(admin_.Value("select string_agg(j::text, ',' order by \"RECNUM\") from " + Q("nj")), before);
    s().Close(h);
}

// No text with a length (a program's null pointer) put into a binary field
// is refused with an error naming the field: the found record keeps its
// bytes, a new record is saved without any, and nothing of the driver's own
// memory reaches the row.
TEST_F(ValueRoads, NoTextWithALengthIsRefused) {
    CreateRecnumTable("nb", ", code int, pic bytea");
    admin_.Exec("insert into " + Q("nb") + " (code, pic) values (1, '\\x0102')");
    const int32_t h = s().Open(TableName("nb", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    ASSERT_NO_FATAL_FAILURE(FindRecnum(h, admin_.Value("select \"RECNUM\"::text from " + Q("nb"))));
    s().ClearErrors();
    s().calls().FieldPutString(h, 2, nullptr, 0, 24);
    EXPECT_EQ(s().LastError(), 16);
    EXPECT_NE(s().LastErrorText().find("pic"), std::string::npos) << s().LastErrorText();
    s().PutField(h, 1, "2");
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    // A new record.
    s().Clear(h);
    s().PutField(h, 1, "7");
    s().ClearErrors();
    s().calls().FieldPutString(h, 2, nullptr, 0, 24);
    EXPECT_EQ(s().LastError(), 16);
    s().ClearErrors();
    s().Save(h);
    EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value("select string_agg(code || ':' || coalesce(encode(pic, 'hex'), '-'), ',' order by code) from " +
                           Q("nb")),
              "2:0102,7:-");
    s().Close(h);
}

}  // namespace
