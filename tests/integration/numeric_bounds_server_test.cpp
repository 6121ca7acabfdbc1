// Numbers stored into fields against the server's own reading of them: a
// number the driver takes must be one the column's type takes, and the
// driver must see a change exactly where the server sees different numbers.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/field_value_buffer.h"
#include "model/field_values.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/driver_state.h"
#include "support/pg_env.h"

namespace {

// Gives the tests the server's own reading of a value, on a connection of its own.
class Server {
public:
    // An empty conninfo takes host, database and user from libpq's environment variables and
    // defaults; the notice processor drops the server's notices.
    Server() : conn_(PQconnectdb("")) { PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr); }
    ~Server() { PQfinish(conn_); }
    bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    // The one value of a statement with text parameters; none when the
    // server refuses it.
    std::optional<std::string> Value(const char* sql, const std::vector<std::string>& parameters) {
        std::vector<const char*> values;
        for (const std::string& p : parameters) values.push_back(p.c_str());
        PGresult* result = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                        nullptr, 0);
        std::optional<std::string> value;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) value = PQgetvalue(result, 0, 0);
        PQclear(result);
        return value;
    }

private:
    PGconn* conn_;
};

class NumericBoundsServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(server_.Ok());
        // Driver calls need the runtime table in g_LoaderGlobals; TearDown clears it again.
        g_LoaderGlobals = kvxhost::Runtime::Table();
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
    }
    void TearDown() override {
        FreeDriverFile(file_);
        g_LoaderGlobals = nullptr;
    }

    // One numeric field on a column of the type, holding "1".
    void Field(int32_t typeOid, int32_t length, int32_t scale) {
        // Frees any earlier fields first, since one test calls Field once per type.
        FreeFieldArray(file_);
        file_->numFields = 1;
        // Two field slots: field 0 a placeholder, the numeric field at 1.
        file_->fields = static_cast<CDriverField*>(std::calloc(2, sizeof(CDriverField)));
        for (CDriverField* f : {&file_->fields[0], &file_->fields[1]})
            f->inverseKeyField = f->inverseKeyC = f->inverseKeyD = f->inverseKeyB = -1;
        CDriverField& f = file_->fields[1];
        f.fieldNum = 1;
        f.fieldName = strdup("N");
        f.dataType = kDfNumeric;
        f.nativeDataType = typeOid;
        // Length doubles as precision, e.g. int2 gets 6 and int4 11.
        f.fieldLength = f.dfPrecision = length;
        f.dfScale = scale;
        f.bufferLength = 60;
        // 61 bytes: the 60 of bufferLength and a terminating NUL.
        f.value = static_cast<char*>(std::calloc(61, 1));
        Hold("1");
    }
    // Makes text the field's current, set, not-null value, marked unchanged, so the next Put is
    // judged against it.
    void Hold(const std::string& text) {
        CDriverField& f = file_->fields[1];
        std::strcpy(f.value, text.c_str());
        f.valueLength = static_cast<int32_t>(text.size());
        f.valueState = kValueSet;
        f.notNull = 1;
        f.changed = 0;
    }
    // The tests read PutFieldValue's 1 as taken and changed, 0 as equal to the held value.
    int32_t Put(const std::string& text) {
        return PutFieldValue(file_, 1, text.c_str(), static_cast<int32_t>(text.size()));
    }

    Server server_;
    kvxhost::Runtime runtime_;
    CPgSqlApi api_;
    CDriverFile* file_ = nullptr;
};

TEST_F(NumericBoundsServer, IntegerColumnsTakeWhatTheServerCastTakes) {
    struct Type {
        int32_t oid;
        const char* name;
        int32_t length;
        std::vector<std::string> texts;
    };
    const std::vector<Type> types = {
        {kPgInt2, "int2", 6, {"32767", "32768", "-32768", "-32769", "0", "99999", "-000032768", "0032767"}},
        {kPgInt4, "int4", 11, {"2147483647", "2147483648", "-2147483648", "-2147483649", "9999999999", "12345"}},
        {kPgInt8, "int8", 14,
         {"9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
          "12345678901234567", "99999999999999999999", "-1"}},
    };
    for (const Type& type : types) {
        Field(type.oid, type.length, 0);
        for (const std::string& text : type.texts) {
            SCOPED_TRACE(std::string(type.name) + " " + text);
            Hold("1");
            runtime_.ClearErrorLog();
            // The server's cast decides: "32768" fails as int2, so Put must not return 1 and must
            // log an error, while "-000032768" is taken.
            bool serverTakes = server_.Value((std::string("select $1::") + type.name).c_str(), {text}).has_value();
            EXPECT_EQ(Put(text) == 1, serverTakes);
            EXPECT_EQ(runtime_.Errors().empty(), serverTakes) << "error 11 for what the server refuses";
        }
    }
}

TEST_F(NumericBoundsServer, Float4ValuesTheDriverTakesStayExact) {
    Field(kPgFloat4, 6, 0);
    for (const char* text : {"999999", "-999999", "123457", "1000000", "-1000000", "16777217", "2147483647"}) {
        SCOPED_TRACE(text);
        Hold("1");
        bool taken = Put(text) == 1;
        // A refused statement gives no value, which compares unequal to "t".
        bool exact = server_.Value("select $1::float4::float8::numeric = $1::numeric", {text}) == "t";
        // Within +-999999 every whole number is held exactly; beyond, some are
        // not, and the driver refuses them all.
        EXPECT_EQ(taken, std::abs(std::atol(text)) <= 999999);
        if (taken) {
            EXPECT_TRUE(exact);
        }
    }
    // The server finds 16777217 not exact in float4, so refusing past 999999 refuses numbers that
    // would change.
    EXPECT_NE(server_.Value("select $1::float4::float8::numeric = $1::numeric", {"16777217"}), "t");
}

TEST_F(NumericBoundsServer, ChangesAreWhereTheServerSeesDifferentNumbers) {
    // numeric(22,8): 14 integer digits and 8 decimals.
    Field(kPgNumeric, 22, 8);
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"1.5", "1.50000000"},
        {"12345678901234.12345678", "12345678901234.12345679"},
        {"12345678901234.1234567", "12345678901234.12345670"},
        {"99999999999999.99999999", "99999999999999.99999998"},
        {"0.1", "0.10000000"},
        {"0", "-0"},
        {"-5", "-5.00000001"},
        {"00012.5", "12.5"},
        {"0.00000001", "0.00000000"},
        {"-0.00000001", "0.00000001"},
        {"1234567890123.45678901", "1234567890123.45678902"},
    };
    for (const auto& [current, text] : pairs) {
        SCOPED_TRACE(current + " <- " + text);
        Hold(current);
        std::optional<std::string> equal = server_.Value("select $1::numeric = $2::numeric", {current, text});
        ASSERT_TRUE(equal.has_value());
        // Numbers the server finds equal, such as "0" and "-0" or "12345678901234.1234567" and
        // "12345678901234.12345670", must give 0, no change; all others 1.
        EXPECT_EQ(Put(text), *equal == "t" ? 0 : 1);
    }
}

}  // namespace
