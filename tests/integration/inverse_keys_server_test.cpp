// Inverse-key values computed by the driver against the server's FINVERSE_*
// functions: the structure edit fills inverse-key columns on the server,
// saves fill them on the client, and a find compares the two, so for every
// value both must give the same key, and ascending order on the keys must
// be descending order on the values.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::UniqueName;

// A separate libpq connection that asks the server for reference keys and checks orderings. An
// empty conninfo makes libpq take its settings from the PG environment variables and defaults. The
// notice processor drops server notices.
class Server {
public:
    Server() : conn_(PQconnectdb("")) { PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr); }
    ~Server() { PQfinish(conn_); }
    bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    // Both command and query results count as success. Any other status fails the current test
    // with the statement and the connection's error text, but the result is still cleared and
    // false returned, so callers choose whether to stop.
    bool Run(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        EXPECT_TRUE(ok) << sql << "\n" << PQerrorMessage(conn_);
        PQclear(result);
        return ok;
    }
    // Rows of a statement with text parameters; none when the server refuses
    // it.
    std::optional<std::vector<std::vector<std::string>>> Rows(const std::string& sql,
                                                              const std::vector<std::string>& parameters = {}) {
        std::vector<const char*> values;
        for (const std::string& p : parameters) values.push_back(p.c_str());
        // Parameter types go as null, so the server infers each from its use, which is why the SQL
        // casts $1 and $2 explicitly. All values go as text, and the final 0 asks for text
        // results.
        PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                        nullptr, nullptr, 0);
        std::optional<std::vector<std::vector<std::string>>> rows;
        // Only a row-returning result fills the optional: a statement returning no rows gives an
        // empty vector, and a refused one gives nullopt. A NULL column comes back from PQgetvalue
        // as an empty string.
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            rows.emplace();
            for (int r = 0; r < PQntuples(result); ++r) {
                rows->emplace_back();
                for (int c = 0; c < PQnfields(result); ++c) rows->back().push_back(PQgetvalue(result, r, c));
            }
        }
        PQclear(result);
        return rows;
    }
    std::optional<std::string> Value(const std::string& sql, const std::vector<std::string>& parameters = {}) {
        auto rows = Rows(sql, parameters);
        // Anything but exactly one row, a refusal included, is nullopt; otherwise the value is
        // that row's first column.
        if (!rows || rows->size() != 1) return std::nullopt;
        return (*rows)[0][0];
    }

private:
    PGconn* conn_;
};

// Field numbers start at 1. Slot 0 of the fields array is allocated and initialised but gets no
// shape, and kFieldCount equals the last field number, 5.
enum Fields { kName = 1, kSmall, kAmount, kBorn, kStamp, kFieldCount = kStamp };

class InverseKeysServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(server_.Ok());
        g_LoaderGlobals = kvxhost::Runtime::Table();
        // A fresh schema per test holds the FINVERSE_* functions. The driver setting is pointed at
        // it for the install and put back from savedTools_ in TearDown.
        tools_ = UniqueName("kvx_m5_keys_");
        ASSERT_TRUE(server_.Run("create schema " + tools_));
        savedTools_ = g_DriverSettings.m_ToolsSchema;
        g_DriverSettings.m_ToolsSchema = tools_;
        ASSERT_TRUE(kvx_test::LoginTestServer(api_))
            << api_.m_ErrorText;
        ASSERT_TRUE(api_.InstallInverseKeyFunctions()) << api_.m_ErrorText;
        BuildFile();
    }
    void TearDown() override {
        FreeDriverFile(file_);
        api_.Logout(true);
        g_DriverSettings.m_ToolsSchema = savedTools_;
        g_LoaderGlobals = nullptr;
        // SetUp can stop before naming the schema, so an empty name means there is nothing to
        // drop; cascade removes the installed functions with the schema.
        if (!tools_.empty()) server_.Run("drop schema if exists " + tools_ + " cascade");
    }

    // Text with case-insensitive, descending and both columns; an int2 and
    // a numeric(22,8) number, a date and a timestamptz, each descending.
    void BuildFile() {
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
        file_->numFields = kFieldCount;
        // kFieldCount + 1 entries let fields be indexed by field number directly, and calloc
        // zeroes every member not set below.
        file_->fields = static_cast<CDriverField*>(std::calloc(kFieldCount + 1, sizeof(CDriverField)));
        struct Shape {
            int32_t dataType, typeOid, length, scale;
        };
        const Shape shapes[] = {{kDfAscii, kPgVarchar, 40, 0},     {kDfNumeric, kPgInt2, 6, 0},
                              {kDfNumeric, kPgNumeric, 22, 8},   {kDfDate, kPgDate, 6, 0},
                              {kDfDateTime, kPgTimestampTz, 23, 0}};
        for (int32_t k = 0; k <= kFieldCount; ++k) {
            CDriverField& f = file_->fields[k];
            f.fieldNum = k;
            // -1 means no inverse-key column of that kind; AddKey overwrites it for the fields
            // that get one.
            f.inverseKeyField = f.inverseKeyC = f.inverseKeyD = f.inverseKeyB = -1;
            if (k == 0) continue;
            const Shape& s = shapes[k - 1];
            f.dataType = s.dataType;
            f.nativeDataType = s.typeOid;
            f.fieldLength = f.dfPrecision = s.length;
            f.dfScale = s.scale;
            f.bufferLength = 200;
            // One byte more than bufferLength, zeroed, so even a value filling all 200 bytes is
            // followed by a zero byte.
            f.value = static_cast<char*>(std::calloc(201, 1));
        }
        // kName gets three columns, one per kind 0, 1 and 2; each other field gets a single kind-1
        // column. Dates key as int8 and timestamps as numeric, matching the day number and the
        // day.seconds form the date test checks.
        AddKey(kName, 0, kPgVarchar);
        AddKey(kName, 1, kPgVarchar);
        AddKey(kName, 2, kPgVarchar);
        AddKey(kSmall, 1, kPgInt2);
        AddKey(kAmount, 1, kPgNumeric);
        AddKey(kBorn, 1, kPgInt8);
        AddKey(kStamp, 1, kPgNumeric);
    }
    void AddKey(int32_t k, int32_t kind, int32_t typeOid) {
        // Entries are appended in call order, so the returned index is the column's position.
        // realloc grows the array by one per call, and the new entry is zeroed before it is
        // filled.
        int32_t entry = file_->numInvKFields++;
        file_->inverseKeyColumns = static_cast<CInverseKeyColumn*>(
            std::realloc(file_->inverseKeyColumns, sizeof(CInverseKeyColumn) * static_cast<size_t>(entry + 1)));
        CInverseKeyColumn& c = file_->inverseKeyColumns[entry];
        std::memset(&c, 0, sizeof c);
        c.value = static_cast<char*>(std::calloc(41, 1));
        c.bufferLength = 40;
        c.nativeDataType = typeOid;
        c.invFromFieldNum = k;
        CDriverField& f = file_->fields[k];
        // inverseKeyField keeps the last entry added for the field; for kName that is the kind-2
        // column.
        f.inverseKeyField = entry;
        (kind == 0 ? f.inverseKeyC : kind == 1 ? f.inverseKeyD : f.inverseKeyB) = entry;
    }
    std::string Key(int32_t k, int32_t kind, const std::string& value) {
        // Fills the inverse-key columns derived from field k from the given bytes. The chosen
        // column's key is then taken by valueLength, not up to a terminator.
        ComputeInverseKeyValues(file_, value.c_str(), static_cast<int32_t>(value.size()), k, 0);
        const CDriverField& f = file_->fields[k];
        const CInverseKeyColumn& c =
            file_->inverseKeyColumns[kind == 0 ? f.inverseKeyC : kind == 1 ? f.inverseKeyD : f.inverseKeyB];
        return std::string(c.value, static_cast<size_t>(c.valueLength));
    }
    // Both parts are double-quoted so the server does not fold the upper-case function names to
    // lower case.
    std::string Function(const char* name) const { return "\"" + tools_ + "\".\"" + name + "\""; }

    Server server_;
    std::string tools_, savedTools_;
    CPgSqlApi api_;
    kvxhost::Runtime runtime_;
    CDriverFile* file_ = nullptr;
};

// Encodes each code from first to last as UTF-8: one byte below 0x80, otherwise two bytes, which
// covers the codes up to 255 used here. For example, 0xE9 becomes 0xC3 0xA9.
std::string Latin1Codes(uint32_t first, uint32_t last) {
    std::string text;
    for (uint32_t code = first; code <= last; ++code) {
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}

TEST_F(InverseKeysServer, TextKeysEqualFinverseKeyAscii) {
    const std::vector<std::string> values = {
        "AbC", "M\xC3\xBCller", "stra\xC3\x9F" "e", "\xC3\x80\xC3\x89\xC3\x8E\xC3\xB5\xC3\xBC\xC3\xBF",
        "\xC3\xA7\xC3\xA0\xC2\xA0x", "a b-c_9~", "\x7F\x01", "\xC2\xA1\xC2\xBF\xC3\xB1\xC3\x91",
        // Every code the server can invert, and the same with its trailing
        // blank cut as the field buffers hold values.
        Latin1Codes(1, 255), "x" + Latin1Codes(33, 255) + Latin1Codes(1, 31), " "};
    for (const std::string& value : values) {
        for (int32_t kind : {0, 1, 2}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ": " + value);
            // Value and kind go as text parameters and are cast in the SQL, because Rows leaves
            // their types for the server to infer.
            std::optional<std::string> expected =
                server_.Value("select " + Function("FINVERSE_KEY_ASCII") + "($1::varchar, $2::integer)",
                              {value, std::to_string(kind)});
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(Key(kName, kind, value), *expected);
        }
    }
    // An empty field is stored as one blank; its key is the blank's key.
    EXPECT_EQ(Key(kName, 1, ""), server_.Value("select " + Function("FINVERSE_KEY_ASCII") + "(' ', 1)"));

    // Beyond code 255 the server has no inverse (CHR(256 - code) fails); the
    // driver's key is then the lowest code, still a text the server takes.
    const std::string euro = "A\xE2\x82\xAC";
    // nullopt here means the server refused the statement, not that it returned NULL.
    EXPECT_FALSE(server_.Value("select " + Function("FINVERSE_KEY_ASCII") + "($1::varchar, 1)", {euro}).has_value());
    EXPECT_EQ(Key(kName, 0, euro), server_.Value("select " + Function("FINVERSE_KEY_ASCII") + "($1::varchar, 0)", {euro}));
    // The comparison runs on the server as text, so the driver's key bytes must be a text the
    // server accepts as well as equal the expected one.
    EXPECT_EQ(server_.Value("select $1::text = $2", {Key(kName, 1, euro), "\xC2\xBF\x01"}), "t");
}

TEST_F(InverseKeysServer, DayNumbersEqualFinverseKeyDate) {
    // Century and leap-year edges, the calendar reform, the ends of the
    // range, and a sample of every 97th day in between.
    const std::vector<std::pair<const char*, const char*>> windows = {
        {"0001-01-01", "0001-03-31"}, {"0099-12-01", "0101-03-31"}, {"0399-12-01", "0401-03-31"},
        {"1582-10-01", "1582-10-31"}, {"1699-12-01", "1701-03-31"}, {"1899-12-01", "1901-03-31"},
        {"1999-12-01", "2001-03-31"}, {"2099-12-01", "2101-03-31"}, {"9999-12-01", "9999-12-31"}};
    // Each row pairs a date as text with the server's key for it. The windows and the 97-day
    // sample are joined with union all, so days that overlap are checked twice rather than
    // dropped.
    std::string days = "select d::date::text, " + Function("FINVERSE_KEY_DATE") + "(d::date)::text from (";
    for (const auto& [from, to] : windows)
        days += "select generate_series('" + std::string(from) + "'::date, '" + to + "'::date, '1 day') as d union all ";
    days += "select generate_series('0001-01-01'::date, '9999-12-31'::date, '97 days')) as s";
    auto rows = server_.Rows(days);
    ASSERT_TRUE(rows.has_value());
    // The lower bound catches a series that came back empty or cut short; the 97-day sample over
    // years 1 to 9999 alone gives about 37650 rows.
    ASSERT_GT(rows->size(), 37000u);
    int mismatches = 0;
    for (const auto& row : *rows) {
        std::string key = Key(kBorn, 1, row[0]);
        // Every mismatch is counted, but only the first ten are reported, so a systematic
        // difference does not flood the output.
        if (key != row[1] && ++mismatches <= 10) ADD_FAILURE() << row[0] << ": driver " << key << ", server " << row[1];
    }
    EXPECT_EQ(mismatches, 0);

    // A date-time's key is its day's key with the seconds of the day as five
    // decimals; an offset of either sign is no part of the time.
    std::string day = *server_.Value("select " + Function("FINVERSE_KEY_DATE") + "('2023-01-05')");
    // 10:20:30 is 10*3600 + 20*60 + 30 = 37230 seconds. The -08 offset here, and the +05:30 offset
    // and .25 fraction on the next line, leave that number unchanged.
    EXPECT_EQ(Key(kStamp, 1, "2023-01-05 10:20:30-08"), day + ".37230");
    EXPECT_EQ(Key(kStamp, 1, "2023-01-05 10:20:30.25+05:30"), day + ".37230");
    // Seven seconds pad to .00007, so the seconds part always has five digits.
    EXPECT_EQ(Key(kStamp, 1, "2023-01-05 00:00:07"), day + ".00007");
}

TEST_F(InverseKeysServer, NumberKeysEqualFinverseKeyNum) {
    for (const char* value : {"12.50", "-3", "0.00000001", "-0.00000001", "99999999999999.99999999",
                              "-12345678901234.12345678", "0"}) {
        SCOPED_TRACE(value);
        std::string key = Key(kAmount, 1, value);
        // Compared as numeric on the server, so a key that differs only in trailing zeros or
        // written form still matches.
        EXPECT_EQ(server_.Value("select " + Function("FINVERSE_KEY_NUM") + "($1::numeric) = $2::numeric", {value, key}),
                  "t")
            << key;
    }
    for (const char* value : {"32767", "-32767", "15", "0"}) {
        SCOPED_TRACE(value);
        std::string key = Key(kSmall, 1, value);
        // Both sides are cast to int2 before comparing, as the int2 field stores them.
        EXPECT_EQ(server_.Value("select " + Function("FINVERSE_KEY_NUM") + "($1::numeric)::int2 = $2::int2", {value, key}),
                  "t")
            << key;
    }
    // The negation of int2's smallest value is no int2: the server cannot
    // store it; the driver's key is the largest value.
    EXPECT_FALSE(server_.Value("select " + Function("FINVERSE_KEY_NUM") + "(-32768)::int2").has_value());
    // 32768 is out of int2's range (largest 32767), so the driver's key for -32768 is 32767.
    EXPECT_EQ(Key(kSmall, 1, "-32768"), "32767");
}

TEST_F(InverseKeysServer, AscendingKeysAreDescendingValues) {
    // pg_temp makes the table local to this connection's session; the process id keeps the name
    // distinct per process.
    std::string table = "pg_temp.keys_" + std::to_string(getpid());
    // tkey uses the C collation so text keys sort byte by byte; nkey holds the numeric keys of the
    // other kinds.
    ASSERT_TRUE(server_.Run("create table " + table +
                            " (kind text, value text, tkey varchar collate \"C\", nkey numeric)"));
    auto add = [&](const char* kind, const std::string& value, const std::string& key, bool numeric) {
        // Text keys go into tkey with nkey set to 0, and numeric keys into nkey with tkey empty.
        // "returning 1" makes the insert yield rows, so Rows has a value only when the server took
        // the row.
        EXPECT_TRUE(server_.Rows("insert into " + table + " values ($1, $2, $3, $4) returning 1",
                                 {kind, value, numeric ? "" : key, numeric ? key : "0"}))
            << value << " -> " << key;
    };
    // Texts of one length (a descending key orders by character, so a value
    // and its own prefix are no pair for it).
    for (const char* text : {"Ab", "AB", "ab", "Zz", "\xC3\xA9" "a", "\xC3\xBF" "0", "~~", "a\xC3\xA0", "0A"})
        add("text", text, Key(kName, 1, text), false);
    for (const char* number : {"-12.5", "0.00000001", "3", "-99999999999999.99999999", "0", "12.49999999"})
        add("number", number, Key(kAmount, 1, number), true);
    for (const char* date : {"1999-12-31", "2000-01-01", "0001-01-02", "9999-12-31", "1900-02-28", "1900-03-01"})
        add("date", date, Key(kBorn, 1, date), true);
    for (const char* stamp : {"2000-01-01 00:00:09", "2000-01-01 00:00:10", "2000-01-01 23:59:59", "2000-01-02 00:00:00",
                              "1999-12-31 12:00:00"})
        add("stamp", stamp, Key(kStamp, 1, stamp), true);

    // Each kind's values in descending natural order; the text order also uses the C collation, so
    // it compares bytes just as the keys do.
    const std::vector<std::pair<std::string, std::string>> orders = {
        {"text", "value collate \"C\" desc"},       {"number", "value::numeric desc"},
        {"date", "value::date desc"},               {"stamp", "value::timestamp desc"}};
    for (const auto& [kind, order] : orders) {
        SCOPED_TRACE(kind);
        // Ascending by key must give the same list as descending by value; the key column is tkey
        // for text and nkey for every other kind.
        auto byKey = server_.Rows("select value from " + table + " where kind = $1 order by " +
                                      (kind == "text" ? "tkey" : "nkey"),
                                  {kind});
        auto byValue = server_.Rows("select value from " + table + " where kind = $1 order by " + order, {kind});
        ASSERT_TRUE(byKey && byValue);
        // Requiring at least five rows stops a kind whose inserts failed from passing with two
        // equal, near-empty lists.
        EXPECT_GE(byKey->size(), 5u);
        EXPECT_EQ(*byKey, *byValue);
    }
}

}  // namespace
