// How the embedded-SQL object model writes VARIANTs and parameters into the
// trace: type names, by-reference values, cut texts, timestamps without
// trailing zeros, arrays, and parameter lines.
#include <string>

#include <gtest/gtest.h>

#include "esql/esql_dates.h"
#include "esql/esql_trace.h"
#include "esql/pgxx_value.h"
#include "support/variant_holder.h"

namespace {

using kvx_test::Variant;

// Builds an OLE date from calendar parts: the conversion is given zero milliseconds, and the
// wanted milliseconds are then added as a fraction of a day, e.g. 5 ms adds 5 / 86400000 day.
DATE OleDate(int y, int mo, int d, int h, int mi, int s, double milliseconds) {
    SYSTEMTIME t{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d),
                 static_cast<WORD>(h), static_cast<WORD>(mi), static_cast<WORD>(s), 0};
    DATE date = 0;
    SystemTimeToVariantTime(&t, &date);
    return date + milliseconds / 86400000.0;
}

TEST(ESqlTrace, VariantTextsByType) {
    Variant i4;
    i4.v.vt = VT_I4;
    i4.v.lVal = -12;
    EXPECT_EQ(VariantTraceText(&i4.v), "Type=int32, Value=-12");

    LONG number = 5;
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_I4 | VT_BYREF;
    byRef.plVal = &number;
    EXPECT_EQ(VariantTraceText(&byRef), "Type=int32(byref), Value=5");

    Variant yes;
    yes.v.vt = VT_BOOL;
    yes.v.boolVal = VARIANT_TRUE;
    // VARIANT_TRUE is shown as its number, -1, not as a word.
    EXPECT_EQ(VariantTraceText(&yes.v), "Type=bool, Value=-1");

    Variant text;
    text.v.vt = VT_BSTR;
    text.v.bstrVal = SysAllocString(std::u16string(300, u'x').c_str());
    // Length reports all 300 characters while the value is cut to 253 and marked with three dots,
    // 256 characters in all.
    EXPECT_EQ(VariantTraceText(&text.v), "Type=string, Length=300, Value=" + std::string(253, 'x') + "...");

    Variant date;
    date.v.vt = VT_DATE;
    date.v.date = OleDate(2024, 3, 5, 12, 0, 10, 5);
    // Milliseconds print as three digits after the seconds; at 0 the fraction is left out
    // entirely, as the next check shows.
    EXPECT_EQ(VariantTraceText(&date.v), "Type=date, Value=2024-03-05 12:00:10.005");
    date.v.date = OleDate(2024, 3, 5, 12, 0, 10, 0);
    EXPECT_EQ(VariantTraceText(&date.v), "Type=date, Value=2024-03-05 12:00:10");

    Variant bytes;
    bytes.v.vt = VT_ARRAY | VT_UI1;
    bytes.v.parray = SafeArrayCreateVector(VT_UI1, 0, 10);
    EXPECT_EQ(VariantTraceText(&bytes.v), "Type=array<ubyte>, Length=10");

    Variant real;
    real.v.vt = VT_R8;
    real.v.dblVal = 2.5;
    EXPECT_EQ(VariantTraceText(&real.v), "Type=double, Value=2.500000");

    Variant empty;
    // A holder as constructed traces as empty; VT_ERROR has no name of its own and falls to
    // unknown.
    EXPECT_EQ(VariantTraceText(&empty.v), "Type=empty");
    Variant error;
    error.v.vt = VT_ERROR;
    EXPECT_EQ(VariantTraceText(&error.v), "Type=unknown");
    // For a missing VARIANT the value part alone is returned, keeping the leading comma and space
    // of a value part.
    EXPECT_EQ(VariantValueTraceText(nullptr), ", Value=null");
}

TEST(ESqlTrace, ParameterLines) {
    auto connection = std::make_shared<pgxx::Connection>([] { return nullptr; });
    pgxx::Value number(connection, pgxx::oid::kInt4);
    number.SetText("42", false);
    EXPECT_EQ(ParameterTraceLine(number, 2, u"", ESqlTraceDirection::In), "-> Param[2]: Type=INTEGER, Value=42");
    number.SetNull();
    // A name, when given, replaces the index in the brackets; a null value is written as null, and
    // Out turns the arrow the other way.
    EXPECT_EQ(ParameterTraceLine(number, 1, u"RETVAL", ESqlTraceDirection::Out),
              "<- Param[RETVAL]: Type=INTEGER, Value=null");
    pgxx::Value stamp(connection, pgxx::oid::kTimestamp);
    stamp.SetText("2024-03-05 12:00:10.25", false);
    EXPECT_EQ(ParameterTraceLine(stamp, 1, u"at", ESqlTraceDirection::In),
              "-> Param[at]: Type=TIMESTAMP, Value=2024-03-05 12:00:10.25");
    pgxx::Value cursor(connection, pgxx::oid::kRefcursor);
    EXPECT_EQ(ParameterTraceLine(cursor, 3, u"", ESqlTraceDirection::Out), "<- Param[3]: Type=REFCURSOR");
    pgxx::Value other(connection, 1186);
    other.SetText("1 day", false);
    // This line adds the text length, 5 for "1 day", before the value, which the INTEGER and
    // TIMESTAMP lines do not.
    EXPECT_EQ(ParameterTraceLine(other, 1, u"", ESqlTraceDirection::In),
              "-> Param[1]: Type=INTERVAL, Length=5, Value=1 day");
}

TEST(ESqlDates, OleDatesKeepTheirMilliseconds) {
    ESqlTimestamp t{};
    ASSERT_TRUE(pgxx::OADateToDateParts(OleDate(2024, 3, 5, 12, 0, 0, 250), t));
    // The text has six fraction digits: 250 ms prints as .250000, and 999 ms stays in the same
    // second rather than rounding up.
    EXPECT_EQ(pgxx::FormatTimestampText(t), "2024-03-05 12:00:00.250000");
    ASSERT_TRUE(pgxx::OADateToDateParts(OleDate(2024, 3, 5, 23, 59, 59, 999), t));
    EXPECT_EQ(pgxx::FormatTimestampText(t), "2024-03-05 23:59:59.999000");
    // Before day 0 an OLE date is negative while its time fraction still counts forward:
    // 1899-12-29 06:00 is -1.25, not -0.75.
    ASSERT_TRUE(pgxx::OADateToDateParts(OleDate(1899, 12, 29, 6, 0, 0, 0), t));  // before day 0
    EXPECT_EQ(pgxx::FormatTimestampText(t), "1899-12-29 06:00:00.000000");
}

}  // namespace
