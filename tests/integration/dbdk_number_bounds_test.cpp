// Numbers at and past the bounds of every numeric column type, through the
// field entry points of the loaded driver and checked against the server
// with a connection of its own: a number is never cut. A write the field or
// its column cannot take raises 11 and leaves the field as it was; a read
// gives the whole value as text, and as the runtime's number either that
// very number or error 11.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/host_number.h"
#include "lib/session.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using kvx_test::Admin;
using kvx_test::Env;

constexpr uint16_t kNumberTooLarge = 11;

// Field numbers follow the columns after RECNUM.
struct Column {
    const char* name;
    const char* type;
    int32_t field;
};
const Column kI2{"i2", "int2", 1}, kI4{"i4", "int4", 2}, kI8{"i8", "int8", 3}, kN0{"n0", "numeric(20,0)", 4},
    kN2{"n2", "numeric(12,2)", 5}, kNu{"nu", "numeric", 6}, kF4{"f4", "float4", 7}, kF8{"f8", "float8", 8};
const Column kColumns[] = {kI2, kI4, kI8, kN0, kN2, kNu, kF4, kF8};

class NumberBounds : public kvx_test::SessionSchemaTest {
protected:
    NumberBounds() : SessionSchemaTest("kvx_nb_", "kvx_nb_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        std::string columns;
        for (const Column& c : kColumns) columns += std::string(", ") + c.name + " " + c.type;
        CreateRecnumTable("nums", columns);

        StartSession();
        s_->Login(Env("PGHOST", "localhost") + "//" + database_, Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
        ASSERT_EQ(s_->LastError(), 0) << s_->LastErrorText();
        h_ = s_->Open("//" + Env("PGHOST", "localhost") + "/" + database_ + "*" + schema_ + "*nums=8");
        ASSERT_NE(h_, 0) << s_->LastErrorText();
    }

    // The one value of the query; none for NULL or no row.
    std::optional<std::string> Cell(const std::string& sql) {
        std::optional<Admin::Row> row = admin_.OneRow(sql);
        return row ? (*row)[0] : std::nullopt;
    }
    std::optional<std::string> ServerText(const Column& c, const std::string& recnum, const char* cast = "text") {
        return Cell(std::string("select ") + c.name + "::" + cast + " from " + schema_ +
                    ".nums where \"RECNUM\" = " + recnum);
    }
    bool Has(uint16_t error) const {
        for (const kvxhost::RaisedError& e : s_->Errors())
            if (e.number == error) return true;
        return false;
    }
    void FindRecnum(const std::string& recnum) {
        s().Clear(h_);
        s().PutField(h_, 0, recnum);
        s().Find(h_, 0, kvxhost::FindMode::EQ);
        ASSERT_EQ(s().LastError(), 0) << "find " << recnum << ": " << s().LastErrorText();
    }

    int32_t h_ = 0;
};

struct WriteCase {
    Column column;
    std::string text;
    bool fits;  // the field and its column take it
};

// Each number is put as text and as the runtime's number into a new record
// that holds 7 in the field; a number that fits is saved whole, one that
// does not raises 11 and the 7 is saved.
TEST_F(NumberBounds, WritesStoreTheWholeNumberOrRaise11) {
    const std::vector<WriteCase> cases = {
        {kI2, "32767", true},
        {kI2, "-32768", true},
        {kI2, "32768", false},
        {kI2, "-32769", false},
        {kI4, "2147483647", true},
        {kI4, "-2147483648", true},
        {kI4, "2147483648", false},
        {kI8, "1234567890123456", true},
        {kI8, "9223372036854775807", true},
        {kI8, "-9223372036854775808", true},
        {kI8, "-123456789012345678", true},
        {kI8, "9223372036854775808", false},
        {kI8, "-9223372036854775809", false},
        {kI8, "123456789012345678901234567890123", false},  // beyond the runtime's number too
        {kN0, "99999999999999", true},                       // the field's 14 digits
        {kN0, "123456789012345", false},
        {kN2, "9999999999.99", true},
        {kN2, "-9999999999.99", true},
        {kN2, "10000000000", false},
        {kNu, "-99999999999999.99999999", true},
        {kNu, "123456789012345", false},
        {kF4, "999999", true},
        {kF4, "-999999", true},
        {kF4, "1000000", false},
        {kF8, "999999999999999", true},
        {kF8, "-999999999999999", true},
        {kF8, "1000000000000000", false},
        // Numbers the server reads that no field holds, never stored as 0.
        {kF8, "NaN", false},
        {kF4, "-Infinity", false},
        {kNu, "inf", false},
        {kF8, "1e999", false},
    };
    for (const bool asNumber : {false, true}) {
        for (const WriteCase& c : cases) {
            SCOPED_TRACE(std::string(asNumber ? "FieldPutBCD " : "FieldPutString ") + c.column.name + " " + c.text);
            s().Clear(h_);
            s().PutField(h_, c.column.field, "7");
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            s().ClearErrors();
            if (asNumber) {
                // A number the runtime cannot hold never reaches the driver.
                if (!s().PutNumber(h_, c.column.field, c.text)) continue;
            } else {
                s().PutField(h_, c.column.field, c.text);
            }
            EXPECT_EQ(Has(kNumberTooLarge), !c.fits) << s().LastErrorText();
            const std::string kept = s().GetField(h_, c.column.field);
            s().Save(h_);
            ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
            const std::string recnum = s().GetField(h_, 0);
            const std::string expected = c.fits ? c.text : "7";
            EXPECT_EQ(Cell("select " + std::string(c.column.name) + " = '" + expected + "'::numeric from " +
                           schema_ + ".nums where \"RECNUM\" = " + recnum),
                      "t")
                << "server holds " << ServerText(c.column, recnum).value_or("NULL") << ", field read " << kept;
        }
    }
}

// Values other programs stored, read through a find: the text is the
// server's whole text; the number is the runtime's form of it at the
// field's decimals (a float's as its shortest text says), or 11 when the
// runtime's number cannot hold it.
TEST_F(NumberBounds, ReadsGiveTheWholeValueOrRaise11) {
    const std::vector<std::pair<Column, std::string>> cases = {
        {kI2, "-32768"},
        {kI2, "32767"},
        {kI4, "-2147483648"},
        {kI8, "-123456789012345678"},
        {kI8, "9223372036854775807"},
        {kI8, "-9223372036854775808"},
        {kN0, "99999999999999999999"},
        {kN0, "-12345678901234567890"},
        {kN2, "-9999999999.99"},
        {kNu, "1234567890123456789012345678.12345678"},
        {kNu, "-1234567890123456789012345678901234.5"},  // 34 digits: beyond the runtime's number
        {kNu, "0.123456789"},  // a ninth decimal: read at the field's 8
        {kNu, "0.12345678"},
        {kNu, "-0.000000001"},  // below the field's last decimal: 0
        {kF4, "12345.67"},
        {kF4, "99999.99"},
        {kF4, "1234567"},
        {kF8, "123456789012345.6"},
        {kF8, "0.30000000000000004"},
        {kF4, "-3.4028235e+38"},
        {kF4, "999999"},
        {kF8, "1e-05"},
        {kF8, "1e+20"},
        {kF8, "-999999999999999"},
        {kF8, "1.7976931348623157e+308"},
        {kF8, "NaN"},
    };
    for (const auto& [column, text] : cases) {
        SCOPED_TRACE(std::string(column.name) + " " + text);
        const std::optional<std::string> recnum = Cell("insert into " + schema_ + ".nums (" + column.name +
                                                         ") values ('" + text + "') returning \"RECNUM\"");
        ASSERT_TRUE(recnum.has_value());
        const std::optional<std::string> serverText = ServerText(column, *recnum);
        ASSERT_TRUE(serverText.has_value());
        // The runtime's number of the value: the server's text as a decimal
        // cut to the field's decimals, as the server computes it; none when
        // the runtime's number cannot hold it (too many digits, NaN).
        std::optional<std::string> number;
        HostNumber parsed{};
        const int32_t decimals = s().ReadStructure(h_).fields[static_cast<size_t>(column.field)].precision;
        const std::optional<std::string> decimal =
            text == "NaN" ? std::nullopt
                          : Cell(std::string("select trim_scale(trunc((") + column.name + "::text)::numeric, " +
                                 std::to_string(decimals) + ")) from " + schema_ + ".nums where \"RECNUM\" = " +
                                 *recnum);
        if (decimal && kvxhost::ParseNumber(*decimal, &parsed) && kvxhost::FormatNumber(parsed) == *decimal)
            number = *decimal;

        ASSERT_NO_FATAL_FAILURE(FindRecnum(*recnum));
        s().ClearErrors();
        EXPECT_EQ(s().GetField(h_, column.field), *serverText);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        const std::string read = s().GetNumber(h_, column.field);
        if (number) {
            EXPECT_EQ(read, *number);
            EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        } else {
            EXPECT_EQ(s().LastError(), kNumberTooLarge) << "read as " << read;
        }
    }
}

}  // namespace
