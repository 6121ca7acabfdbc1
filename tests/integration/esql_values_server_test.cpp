// Embedded-SQL values against the real server: each server type read into
// its automation type, dates and timestamps checked against the server's own
// calendar, bytea in both output forms, program values sent back as texts
// the server reads, and numerics that keep every digit.
#include <libpq-fe.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "esql/esql_dates.h"
#include "esql/esql_results.h"
#include "esql/pgxx.h"
#include "esql/pgxx_value.h"
#include "support/pg_env.h"
#include "support/variant_holder.h"

namespace {

using kvx::automation::ToUtf16;
using kvx::automation::Utf8FromBstr;

using kvx_test::Variant;

// Runs the value conversions on a plain libpq connection wrapped in pgxx::Connection, without the
// embedded-SQL login. The server's output is fixed to ISO dates so its texts can be compared
// directly.
class ESqlValues : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        // An empty conninfo makes libpq take its connection settings from the environment and its
        // defaults.
        conn_ = PQconnectdb("");
        ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
        connection_ = std::make_shared<pgxx::Connection>([this] { return conn_; });
        pgxx::ExecQuery(*connection_, "set datestyle = iso");
    }
    // The pgxx wrapper is released before the raw connection it hands out is finished. conn_ is
    // checked because SetUp may have stopped before connecting.
    void TearDown() override {
        connection_.reset();
        if (conn_) PQfinish(conn_);
    }
    // The first row of a one-column select, as the record set reads it.
    void Read(const std::string& expression, VARIANT* out) {
        // Each call prepares and runs its own statement, then reads column 0 of the first row
        // through the record set. A failing ASSERT only leaves this helper.
        auto statement = pgxx::PreparedStatement::Prepare(connection_, "select " + expression);
        statement->Execute();
        CESqlPgRecordSetPtr rows = MakeRecordSet(statement);
        ASSERT_TRUE(rows);
        rows->MoveFirst();
        rows->GetFieldValue(0, out);
    }
    // What the server makes of a value's text sent as a parameter of that type.
    std::string Sent(pgxx::Value& value, const std::string& cast) {
        // A value with no bytes is reported as "<null>" without a query. Otherwise its bytes go as
        // parameter $1, flagged as binary or text by the value itself. The server casts them to
        // the given type and back to text, which shows how it read them. For example, a float4
        // stored as "0.10000000149011612" reads back as "0.1".
        pgxx::ValueBytes bytes = value.Bytes();
        if (!bytes.present) return "<null>";
        pgxx::QueryParams params(1);
        params.AddBytes(bytes.data, bytes.length, value.IsBinary() ? 1 : 0);
        pgxx::Result result = pgxx::ExecQuery(*connection_, ("select ($1::" + cast + ")::text").c_str(), &params);
        return PQgetvalue(result.get(), 0, 0);
    }
    // The value's stored bytes as they are, or "<null>" when it has none.
    std::string Text(pgxx::Value& value) {
        pgxx::ValueBytes bytes = value.Bytes();
        return bytes.present ? std::string(bytes.data, static_cast<size_t>(bytes.length)) : "<null>";
    }

    PGconn* conn_ = nullptr;
    pgxx::ConnectionPtr connection_;
};

// Turns a pgxx::Exception into its message and a _com_error into "hr " plus its HRESULT in
// decimal. Any other exception passes through.
std::string Thrown(const std::function<void()>& work) {
    try {
        work();
    } catch (const pgxx::Exception& error) {
        return error.what();
    } catch (const _com_error& error) {
        return "hr " + std::to_string(error.Error());
    }
    return "<nothing thrown>";
}

// Each expression must read as the listed VARIANT type, with the listed value.
TEST_F(ESqlValues, EachServerTypeReadsAsItsAutomationType) {
    struct Case {
        const char* expression;
        VARTYPE type;
        std::function<void(const VARIANT&)> check;
    };
    const Case cases[] = {
        {"(-5)::smallint", VT_I2, [](const VARIANT& v) { EXPECT_EQ(v.iVal, -5); }},
        {"(-9223372036854775808)::bigint", VT_I8, [](const VARIANT& v) { EXPECT_EQ(v.llVal, INT64_MIN); }},
        {"2147483647::int", VT_I4, [](const VARIANT& v) { EXPECT_EQ(v.lVal, 2147483647); }},
        {"true", VT_BOOL, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, VARIANT_TRUE); }},
        {"false", VT_BOOL, [](const VARIANT& v) { EXPECT_EQ(v.boolVal, VARIANT_FALSE); }},
        {"1.5::real", VT_R4, [](const VARIANT& v) { EXPECT_EQ(v.fltVal, 1.5f); }},
        {"1e-9::float8", VT_R8, [](const VARIANT& v) { EXPECT_EQ(v.dblVal, 1e-9); }},
        {"4294967295::oid", VT_I4, [](const VARIANT& v) { EXPECT_EQ(v.lVal, -1); }},  // wraps into 32 bits
        {"'Grüße ✓'::text", VT_BSTR, [](const VARIANT& v) { EXPECT_EQ(Utf8FromBstr(v.bstrVal), "Grüße ✓"); }},
        {"'x'::varchar(3)", VT_BSTR, [](const VARIANT& v) { EXPECT_EQ(Utf8FromBstr(v.bstrVal), "x"); }},
        {"null::int", VT_NULL, [](const VARIANT&) {}},
        {"null::text", VT_NULL, [](const VARIANT&) {}},
        {"'12:30'::time", VT_BSTR, [](const VARIANT& v) { EXPECT_EQ(Utf8FromBstr(v.bstrVal), "12:30:00"); }},
    };
    // Each case reads into a fresh Variant first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Variant out;
        Read(c.expression, &out.v);
        ASSERT_EQ(out.v.vt, c.type);
        c.check(out.v);
    }
    // Read one after the other into one VARIANT, as a program's loop does:
    // a text may take over the text it replaces.
    Variant shared;
    // Then all cases read into one reused VARIANT, forward and then backward. Each type is thereby
    // written over a different earlier type, including text over text.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < std::size(cases); ++i) {
            // The second pass walks the cases backward.
            const Case& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
            SCOPED_TRACE(c.expression);
            Read(c.expression, &shared.v);
            ASSERT_EQ(shared.v.vt, c.type);
            c.check(shared.v);
        }
}

TEST_F(ESqlValues, ByteaReadsTheSameBytesFromHexAndEscapeOutput) {
    // The server writes bytea as hex or, in escape form, with octal escapes for bytes such as 0x00
    // and 0xff and a doubled backslash for 0x5c. Both forms must give the same four bytes in a
    // zero-based one-dimensional byte array.
    for (const char* form : {"hex", "escape"}) {
        SCOPED_TRACE(form);
        pgxx::ExecQuery(*connection_, (std::string("set bytea_output = ") + form).c_str());
        Variant out;
        Read("'\\x00ff5c41'::bytea", &out.v);
        ASSERT_EQ(out.v.vt, VT_ARRAY | VT_UI1);
        SAFEARRAY* array = out.v.parray;
        ASSERT_EQ(array->cDims, 1);
        EXPECT_EQ(array->rgsabound[0].lLbound, 0);
        ASSERT_EQ(array->rgsabound[0].cElements, 4u);
        const auto* bytes = static_cast<const unsigned char*>(array->pvData);
        EXPECT_EQ(bytes[0], 0x00);
        EXPECT_EQ(bytes[1], 0xff);
        EXPECT_EQ(bytes[2], 0x5c);
        EXPECT_EQ(bytes[3], 0x41);
    }
    // And sent back binary, the server stores the same bytes.
    Variant out;
    // The byte array is read again and turned back into a bytea value. With hex output the
    // server's text shows exactly the bytes it stored.
    Read("'\\x00ff5c41'::bytea", &out.v);
    pgxx::Value value(connection_, pgxx::oid::kBytea);
    value.FromVariant(out.v);
    pgxx::ExecQuery(*connection_, "set bytea_output = hex");
    EXPECT_EQ(Sent(value, "bytea"), "\\x00ff5c41");
}

// Dates and timestamps against the server's own breakdown of the same value,
// also before 2000, where the microseconds count down from the epoch.
TEST_F(ESqlValues, TimestampPartsMatchTheServersCalendar) {
    // Covers both sides of 2000 and of 1970, the first and last days the record holds, a leap day,
    // a date before the Gregorian switch, and a timestamptz.
    const char* texts[] = {
        "timestamp '1999-12-31 23:59:59.5'", "timestamp '2000-01-01 00:00:00.25'",
        "timestamp '1969-12-31 23:59:59.999999'", "timestamp '0001-01-01 00:00:00'",
        "timestamp '9999-12-31 23:59:59.999999'", "timestamp '1900-02-28 12:00:00.000001'",
        "timestamp '2024-02-29 06:07:08'", "date '1582-10-04'", "date '2024-03-05'",
        "timestamptz '2024-03-05 12:00:00.5+00'",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Variant out;
        Read(text, &out.v);
        // Dates and timestamps alike arrive as a VT_RECORD holding an ESqlTimestamp.
        ASSERT_EQ(out.v.vt, VT_RECORD);
        const auto& t = *static_cast<const ESqlTimestamp*>(out.v.pvRecord);
        // The server gives the date and time to the second, and the microseconds within the
        // second. extract(microseconds) counts the seconds too, so % 1000000 keeps only the
        // fraction. For 23:59:59.5 that is 59500000 % 1000000 = 500000.
        const std::string expected = std::string("select to_char(") + text +
                                     "::timestamp, 'YYYY-MM-DD HH24:MI:SS'), extract(microseconds from " + text +
                                     "::timestamp)::bigint % 1000000";
        pgxx::Result server = pgxx::ExecQuery(*connection_, expected.c_str());
        char mine[64];
        std::snprintf(mine, sizeof mine, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                      t.Second);
        EXPECT_EQ(mine, std::string(PQgetvalue(server.get(), 0, 0)));
        // Fraction is in nanoseconds, so 500000 microseconds must give 500000000.
        EXPECT_EQ(t.Fraction, std::stoul(PQgetvalue(server.get(), 0, 1)) * 1000);
    }
}

TEST_F(ESqlValues, TimestampsOutsideTheRecordRaiseOutOfRange) {
    // Infinite values, a BC date and year 10000 all lie outside the record and must be refused
    // with the same message.
    for (const char* text : {"timestamp 'infinity'", "timestamp '-infinity'", "date '0044-03-15 BC'",
                             "timestamp '10000-01-01 00:00:00'", "date 'infinity'"}) {
        SCOPED_TRACE(text);
        Variant out;
        EXPECT_EQ(Thrown([&] { Read(text, &out.v); }), "Timestamp out of range");
    }
    // Text that is no date at all is refused with the same message.
    EXPECT_EQ(Thrown([] { pgxx::ServerTextToDateParts("not a date"); }), "Timestamp out of range");
}

TEST_F(ESqlValues, ProgramValuesAreSentAsTextsTheServerReadsBack) {
    struct Case {
        std::function<void(VARIANT&)> set;
        const char* cast;
        const char* text;  // as stored
        const char* server;  // as the server reads it back
    };
    // text is what FromVariant stores and server is how the server reads it back. A double stored
    // as "2.500000" reads as "2.5". A VT_UI4 above the int range is cast to bigint. VT_NULL and
    // VT_EMPTY both store no bytes.
    const Case cases[] = {
        {[](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; }, "bool", "t", "true"},
        {[](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_FALSE; }, "bool", "f", "false"},
        {[](VARIANT& v) { v.vt = VT_R8; v.dblVal = 2.5; }, "float8", "2.500000", "2.5"},
        {[](VARIANT& v) { v.vt = VT_R8; v.dblVal = 1e-9; }, "float8", "1e-09", "1e-09"},
        {[](VARIANT& v) { v.vt = VT_R4; v.fltVal = 0.1f; }, "float4", "0.10000000149011612", "0.1"},
        {[](VARIANT& v) { v.vt = VT_I4; v.lVal = -7; }, "int", "-7", "-7"},
        {[](VARIANT& v) { v.vt = VT_UI4; v.ulVal = 4000000000u; }, "bigint", "4000000000", "4000000000"},
        {[](VARIANT& v) { v.vt = VT_I8; v.llVal = INT64_MIN; }, "bigint", "-9223372036854775808",
         "-9223372036854775808"},
        {[](VARIANT& v) { v.vt = VT_BSTR; v.bstrVal = SysAllocString(u"Grüße"); }, "text", "Grüße", "Grüße"},
        {[](VARIANT& v) {
             v.vt = VT_DATE;
             // The fields are year, month, day of week, day, hour, minute, second and
             // milliseconds.
             SYSTEMTIME t{2024, 3, 0, 5, 12, 0, 0, 0};
             SystemTimeToVariantTime(&t, &v.date);
             // Adds a quarter second as a fraction of one day; it is stored with six fraction
             // digits.
             v.date += 0.250 / 86400;
         },
         "timestamp", "2024-03-05 12:00:00.250000", "2024-03-05 12:00:00.25"},
        {[](VARIANT& v) { v.vt = VT_NULL; }, "int", "<null>", "<null>"},
        {[](VARIANT& v) { v.vt = VT_EMPTY; }, "int", "<null>", "<null>"},
    };
    // The cases have no name, so the trace shows their index.
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        Variant in;
        c.set(in.v);
        // Type 0 leaves the stored text to the VARIANT's own type.
        pgxx::Value value(connection_, 0);
        value.FromVariant(in.v);
        EXPECT_EQ(Text(value), c.text);
        EXPECT_EQ(Sent(value, c.cast), c.server);
    }
}

// An OLE date: days since 1899-12-30 with the time of day as the fraction,
// which a day before that epoch carries as the fraction's absolute value.
double OleDate(int64_t y, unsigned m, unsigned d, double secondsOfDay) {
    // Counts civil days with March as the first month, so January and February belong to the year
    // before. 719468 moves the count to 1970-01-01 and 25569 on to the OLE epoch. Tracing
    // 1899-12-30: era 4, yoe 299, doy 304, giving 584388 + 109135 + 74 - 2 + 304 - 719468 + 25569
    // = 0.
    y -= m <= 2;
    // Floor division for negative years, so era stays correct before year 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t day = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468 + 25569;
    const double time = secondsOfDay / 86400;
    // Before the epoch the time is subtracted: 1899-12-29 06:00 is day -1 with 0.25, giving -1.25.
    return day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
}

// Dates at the edges through VT_DATE: the year always has four digits, a
// date before 1899-12-30 keeps its fraction of a second on its own side, and
// what the server cannot hold is refused, never sent as another date.
TEST_F(ESqlValues, OleDatesAtTheEdgesReachTheServerAsTheSameDate) {
    struct Case {
        int y;
        unsigned m, d;
        double seconds;
        const char* cast;
        const char* server;
    };
    // Each OLE date must reach the server as exactly this text under the cast. The dates around
    // 1899-12-29/30 check that a fraction of a second before the epoch stays on its own day.
    const Case cases[] = {
        {1, 1, 1, 0, "timestamp", "0001-01-01 00:00:00"},
        {5, 5, 1, 0, "timestamp", "0005-05-01 00:00:00"},
        {5, 5, 1, 0, "date", "0005-05-01"},
        {99, 6, 15, 0, "timestamp", "0099-06-15 00:00:00"},
        {999, 12, 31, 0, "timestamp", "0999-12-31 00:00:00"},
        {1800, 1, 1, 12 * 3600 + 0.5, "timestamp", "1800-01-01 12:00:00.5"},
        {1899, 12, 29, 6 * 3600 + 0.25, "timestamp", "1899-12-29 06:00:00.25"},
        {1899, 12, 29, 86399.75, "timestamp", "1899-12-29 23:59:59.75"},
        {1899, 12, 29, 0.5, "timestamp", "1899-12-29 00:00:00.5"},
        {1899, 12, 30, 0, "timestamp", "1899-12-30 00:00:00"},
        {1899, 12, 30, 0.5, "timestamp", "1899-12-30 00:00:00.5"},
        {1899, 12, 31, 18 * 3600 + 0.5, "timestamp", "1899-12-31 18:00:00.5"},
        {2024, 3, 5, 12 * 3600 + 0.25, "timestamp", "2024-03-05 12:00:00.25"},
        {9999, 12, 31, 86399, "timestamp", "9999-12-31 23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        Variant in;
        in.v.vt = VT_DATE;
        in.v.date = OleDate(c.y, c.m, c.d, c.seconds);
        pgxx::Value value(connection_, pgxx::oid::kTimestamp);
        value.FromVariant(in.v);
        EXPECT_EQ(Sent(value, c.cast), c.server) << Text(value);
    }

    pgxx::Value value(connection_, pgxx::oid::kTimestamp);
    // Year 0, year 10000 and the last second of 9999 plus a fraction must all be refused with the
    // same message.
    for (double date : {OleDate(0, 12, 31, 0), OleDate(10000, 1, 1, 0), OleDate(9999, 12, 31, 86399.9999)}) {
        Variant in;
        in.v.vt = VT_DATE;
        in.v.date = date;
        EXPECT_EQ(Thrown([&] { value.FromVariant(in.v); }), "Timestamp out of range") << date;
    }
    Variant nan;
    nan.v.vt = VT_DATE;
    nan.v.date = std::nan("");
    // A NaN date is refused with its own message.
    EXPECT_EQ(Thrown([&] { value.FromVariant(nan.v); }), "Error deconstructing OADate value");
    // Record years 0, -1 and 10000 are outside the range as well.
    for (SHORT year : {0, -1, 10000}) {
        ESqlTimestamp parts{year, 1, 1, 0, 0, 0, 0};
        VARIANT record;
        VariantInit(&record);
        record.vt = VT_RECORD;
        record.pvRecord = &parts;
        EXPECT_EQ(Thrown([&] { value.FromVariant(record); }), "Timestamp out of range") << year;
    }
    // One value took every refused date, so it must still have no bytes.
    EXPECT_EQ(Text(value), "<null>");  // nothing refused was kept
}

// After a good 7, a null IDispatch and a by-reference integer are both refused. The value must
// still hold "7".
TEST_F(ESqlValues, RefusedProgramValuesLeaveTheValueAlone) {
    pgxx::Value value(connection_, pgxx::oid::kInt4);
    Variant seven;
    seven.v.vt = VT_I4;
    seven.v.lVal = 7;
    value.FromVariant(seven.v);
    Variant object;
    object.v.vt = VT_DISPATCH;
    object.v.pdispVal = nullptr;
    EXPECT_EQ(Thrown([&] { value.FromVariant(object.v); }), "Unexpected value type");
    LONG number = 3;
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_I4 | VT_BYREF;
    byRef.plVal = &number;
    EXPECT_EQ(Thrown([&] { value.FromVariant(byRef); }), "Unexpected value type");
    EXPECT_EQ(Text(value), "7");
}

// A numeric(20) read and written back keeps every digit; only a numeric
// beyond what a DECIMAL holds goes through a double.
TEST_F(ESqlValues, NumericsKeepTheirDigitsWhileTheyFitADecimal) {
    // The list holds 20 digits, digits on both sides of the point, the smallest fraction with 28
    // places, and the largest 96-bit DECIMAL. Each must read as VT_DECIMAL and write back digit
    // for digit.
    for (const char* number : {"12345678901234567890", "-98765432109876543.21", "0.0000000000000000000000000001",
                               "79228162514264337593543950335"}) {
        SCOPED_TRACE(number);
        Variant out;
        Read(std::string("'") + number + "'::numeric", &out.v);
        ASSERT_EQ(out.v.vt, VT_DECIMAL);
        pgxx::Value back(connection_, pgxx::oid::kNumeric);
        back.FromVariant(out.v);
        EXPECT_EQ(Sent(back, "numeric"), number);
    }
    // Too many digits for a DECIMAL: through a double, so the nearest double.
    Variant longer;
    // Thirty-three significant digits do not fit, so the DECIMAL holds only the nearest double's
    // digits.
    Read("1.23456789012345678901234567890123::numeric", &longer.v);
    ASSERT_EQ(longer.v.vt, VT_DECIMAL);
    double real = 0;
    ASSERT_EQ(VarR8FromDec(&longer.v.decVal, &real), S_OK);
    EXPECT_EQ(real, 1.2345678901234568);
    // Beyond the DECIMAL's range even as a double: the platform's overflow.
    Variant huge;
    // 1e40 exceeds the DECIMAL even through a double; the read fails with the platform's
    // DISP_E_OVERFLOW as an HRESULT.
    EXPECT_EQ(Thrown([&] { Read("1e40::numeric", &huge.v); }), "hr " + std::to_string(DISP_E_OVERFLOW));
}

// -1 must give 23:59:59 on 1969-12-31, which needs floor division, not truncation. -62135596800
// and 253402300799 are the first and last seconds the record holds, and one second past either is
// refused. The 7 passed in must come back unchanged as Fraction.
TEST(ESqlDates, UnixSecondsUseFloorDivisionAndTheWholeRecordRange) {
    struct Case {
        int64_t seconds;
        bool ok;
        int year, month, day, hour, minute, second;
    };
    const Case cases[] = {
        {0, true, 1970, 1, 1, 0, 0, 0},
        {-1, true, 1969, 12, 31, 23, 59, 59},
        {-62135596800, true, 1, 1, 1, 0, 0, 0},
        {-62135596801, false, 0, 0, 0, 0, 0, 0},
        {253402300799, true, 9999, 12, 31, 23, 59, 59},
        {253402300800, false, 0, 0, 0, 0, 0, 0},
        {951782400, true, 2000, 2, 29, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ESqlTimestamp t{};
        ASSERT_EQ(pgxx::UnixTimeToDateParts(c.seconds, 7, t), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(t.Year, c.year);
        EXPECT_EQ(t.Month, c.month);
        EXPECT_EQ(t.Day, c.day);
        EXPECT_EQ(t.Hour, c.hour);
        EXPECT_EQ(t.Minute, c.minute);
        EXPECT_EQ(t.Second, c.second);
        EXPECT_EQ(t.Fraction, 7u);
    }
    // Before 2000 the microseconds count down: .5 before midnight is not .5 after.
    ESqlTimestamp t = pgxx::ServerTextToDateParts("1999-12-31 23:59:59.5");
    EXPECT_EQ(t.Second, 59);
    EXPECT_EQ(t.Fraction, 500000000u);
    // A Fraction of 6000 ns prints as six microsecond digits, ".000006", and year 5 is padded to
    // "0005".
    EXPECT_EQ(pgxx::FormatTimestampText(ESqlTimestamp{5, 1, 2, 3, 4, 5, 6000}), "0005-01-02 03:04:05.000006");
}

}  // namespace
