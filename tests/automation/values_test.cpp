// Texts, VARIANT conversions, OLE dates, DECIMAL and CY texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.h"

namespace {

using namespace automation_test;
using kvx::automation::ToUtf16;
using kvx::automation::ToUtf8;

// Allocating from null with a length gives that many zero characters plus a terminator. A null
// BSTR counts as length 0, and freeing null is allowed.
TEST(Bstr, LengthPrefixedWithNullAsEmpty) {
    BSTR zeroed = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(SysStringLen(zeroed), 3u);
    // Byte length is two bytes per UTF-16 unit, so 3 units give 6.
    EXPECT_EQ(SysStringByteLen(zeroed), 6u);
    EXPECT_EQ(zeroed[0], 0);
    EXPECT_EQ(zeroed[3], 0);  // terminated
    SysFreeString(zeroed);

    BSTR embedded = SysAllocStringLen(u"a\0b", 3);  // the length, not the first zero, counts
    EXPECT_EQ(SysStringLen(embedded), 3u);
    // Reallocation reports success as nonzero and leaves a text of length 2.
    EXPECT_TRUE(SysReAllocStringLen(&embedded, u"xy", 2));
    EXPECT_EQ(kvx::automation::View(embedded), u"xy");
    SysFreeString(embedded);

    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // A null source yields a null BSTR, not an empty one.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
}

// Each case is converted both to std::u16string and into a BSTR. A bad byte or a cut-off sequence
// becomes one U+FFFD, code points above U+FFFF become surrogate pairs, and embedded NULs pass
// through because lengths are explicit.
TEST(Bstr, Utf8ConversionReplacesIllFormedInput) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", u"Grüße €"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
        {"a\xFF" "b", u"a\uFFFDb"},           // a byte that starts nothing
        {"\xE2\x82", u"\uFFFD"},              // a cut-off sequence
        {"plain ASCII", u"plain ASCII"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToUtf16(c.utf8), c.utf16) << c.utf8;
        // The string is converted in place: its length is what was written
        // and a terminator follows it.
        BSTR converted = kvx::automation::BstrFromUtf8(c.utf8);
        ASSERT_NE(converted, nullptr);
        EXPECT_EQ(kvx::automation::View(converted), c.utf16) << c.utf8;
        EXPECT_EQ(converted[c.utf16.size()], u'\0') << c.utf8;
        SysFreeString(converted);
    }
    // In the UTF-16 to UTF-8 direction, an unpaired surrogate is likewise replaced rather than
    // passed through.
    EXPECT_EQ(ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");  // a lone surrogate
    BSTR b = kvx::automation::BstrFromUtf8("Grüße");
    EXPECT_EQ(kvx::automation::Utf8FromBstr(b), "Grüße");
    SysFreeString(b);
}

// Texts around the eight-byte steps of the ASCII widening, and texts whose
// first non-ASCII byte lies in a step or in the tail after the last one.
TEST(Bstr, AssignWritesIntoTheOldBlockWhileItHasRoom) {
    const std::string texts[] = {
        "", "a", "seven b", "eight by", "nine byte", "sixteen bytes...", "seventeen bytes..",
        "ascii then \xE2\x82\xAC", "\xE2\x82\xAC then ascii text", "Gr\xC3\xBC\xC3\x9F" "e", "a\xFF" "b",
    };
    // Starts from a 64-unit block. Every text in the list is shorter, so each assign must hand
    // back the same pointer, checked against block.
    BSTR b = kvx::automation::BstrFromUtf8(std::string(64, 'x'));
    BSTR const block = b;
    for (const std::string& utf8 : texts) {
        b = kvx::automation::BstrAssignUtf8(b, utf8);
        // Asserted because once the block moved, every later row would fail for the same reason.
        ASSERT_EQ(b, block) << utf8;
        const std::u16string expected = ToUtf16(utf8);
        EXPECT_EQ(kvx::automation::View(b), expected) << utf8;
        EXPECT_EQ(b[expected.size()], u'\0') << utf8;
    }
    // Without room, or without an old text, a new block.
    b = kvx::automation::BstrAssignUtf8(b, std::string(200, 'y'));
    // 200 units do not fit the 64-unit block, so a different block comes back holding the full
    // text.
    EXPECT_EQ(kvx::automation::View(b), std::u16string(200, u'y'));
    SysFreeString(b);
    // A null old text always yields a fresh allocation.
    b = kvx::automation::BstrAssignUtf8(nullptr, "new");
    EXPECT_EQ(kvx::automation::View(b), u"new");
    SysFreeString(b);
}

// One row of the matrix: a source builder, the target type, the expected HRESULT, the expected
// Show() text on success, and VariantChangeType flags (0 unless a row sets VARIANT_ALPHABOOL).
struct ConversionCase {
    const char* name;
    VARIANT (*make)();
    VARTYPE to;
    HRESULT hr;
    const char* expected;  // Show() of the result
    USHORT flags = 0;
};

// Source builders (a table of lambdas keeps each row on one line).
#define SRC(expr) [] { return (expr); }

// Halves round to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Overflow is judged after
// rounding, so 32767.6 becomes 32768, one past I2's maximum. True is -1 as an integer, and any
// nonzero number becomes true.
TEST(VariantChangeType, ConversionMatrix) {
    const ConversionCase cases[] = {
        // numbers to numbers: range checks and halves rounded to even
        {"I4 255 to UI1", SRC(I4(255)), VT_UI1, S_OK, "UI1:255"},
        {"I4 256 to UI1", SRC(I4(256)), VT_UI1, DISP_E_OVERFLOW, ""},
        {"I4 -1 to UI4", SRC(I4(-1)), VT_UI4, DISP_E_OVERFLOW, ""},
        {"I2 -5 to I4", SRC(I2(-5)), VT_I4, S_OK, "I4:-5"},
        {"I8 2^31 to I4", SRC(I8(2147483648LL)), VT_I4, DISP_E_OVERFLOW, ""},
        {"I8 -2^31 to I4", SRC(I8(-2147483648LL)), VT_I4, S_OK, "I4:-2147483648"},
        {"UI8 2^63 to I8", SRC(UI8(9223372036854775808ULL)), VT_I8, DISP_E_OVERFLOW, ""},
        {"R8 2.5 to I4", SRC(R8(2.5)), VT_I4, S_OK, "I4:2"},
        {"R8 3.5 to I4", SRC(R8(3.5)), VT_I4, S_OK, "I4:4"},
        {"R8 -2.5 to I2", SRC(R8(-2.5)), VT_I2, S_OK, "I2:-2"},
        {"R8 32767.6 to I2", SRC(R8(32767.6)), VT_I2, DISP_E_OVERFLOW, ""},
        {"R8 NaN to I4", SRC(R8(std::nan(""))), VT_I4, DISP_E_OVERFLOW, ""},
        {"R8 1e39 to R4", SRC(R8(1e39)), VT_R4, DISP_E_OVERFLOW, ""},
        {"R4 1.5 to R8", SRC(R4(1.5f)), VT_R8, S_OK, "R8:1.5"},
        {"BOOL true to I4", SRC(Bool(true)), VT_I4, S_OK, "I4:-1"},
        {"I4 7 to BOOL", SRC(I4(7)), VT_BOOL, S_OK, "BOOL:-1"},
        {"EMPTY to I4", SRC(Empty()), VT_I4, S_OK, "I4:0"},
        {"NULL to I4", SRC(Null()), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {"R8 to DATE", SRC(R8(45356.5)), VT_DATE, S_OK, "DATE:2024-03-05 12:00:00"},
        {"R8 3e6 to DATE", SRC(R8(3e6)), VT_DATE, DISP_E_OVERFLOW, ""},
        // DECIMAL and CY
        {"R8 0.1 to DECIMAL", SRC(R8(0.1)), VT_DECIMAL, S_OK, "DEC:0.1/1"},
        {"R8 1/3 to DECIMAL", SRC(R8(1.0 / 3)), VT_DECIMAL, S_OK, "DEC:0.333333333333333/15"},
        {"R8 1e29 to DECIMAL", SRC(R8(1e29)), VT_DECIMAL, DISP_E_OVERFLOW, ""},
        {"DECIMAL 2.5 to I4", SRC(Dec(u"2.5")), VT_I4, S_OK, "I4:2"},
        {"DECIMAL -7.5 to I4", SRC(Dec(u"-7.5")), VT_I4, S_OK, "I4:-8"},
        {"DECIMAL to R8", SRC(Dec(u"1.25")), VT_R8, S_OK, "R8:1.25"},
        {"DECIMAL to CY", SRC(Dec(u"1.23455")), VT_CY, S_OK, "CY:1.2346"},
        {"I8 max to CY", SRC(I8(std::numeric_limits<LONGLONG>::max())), VT_CY, DISP_E_OVERFLOW, ""},
        {"CY to DECIMAL", SRC(Cy(-15000)), VT_DECIMAL, S_OK, "DEC:-1.5/4"},
        {"R8 to CY", SRC(R8(-1.25)), VT_CY, S_OK, "CY:-1.25"},
        // texts to values
        {"text to I4", SRC(Text(" -1,234 ")), VT_I4, S_OK, "I4:-1234"},
        {"exponent text to I4", SRC(Text("1.5e3")), VT_I4, S_OK, "I4:1500"},
        {"half text to I4", SRC(Text("2.5")), VT_I4, S_OK, "I4:2"},
        {"big text to I4", SRC(Text("99999999999")), VT_I4, DISP_E_OVERFLOW, ""},
        {"word to I4", SRC(Text("abc")), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {"empty text to I4", SRC(Text("")), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {"text to R8", SRC(Text("0.1")), VT_R8, S_OK, "R8:0.10000000000000001"},
        {"True to BOOL", SRC(Text("true")), VT_BOOL, S_OK, "BOOL:-1"},
        {"False to BOOL", SRC(Text("False")), VT_BOOL, S_OK, "BOOL:0"},
        {"0 to BOOL", SRC(Text("0")), VT_BOOL, S_OK, "BOOL:0"},
        {"yes to BOOL", SRC(Text("yes")), VT_BOOL, DISP_E_TYPEMISMATCH, ""},
        {"text to DECIMAL", SRC(Text("-12.3450")), VT_DECIMAL, S_OK, "DEC:-12.345/4"},
        {"28 decimals to DECIMAL", SRC(Text("0.1234567890123456789012345678")), VT_DECIMAL, S_OK,
         "DEC:0.1234567890123456789012345678/28"},
        {"2^96 to DECIMAL", SRC(Text("79228162514264337593543950336")), VT_DECIMAL, DISP_E_OVERFLOW, ""},
        {"text to CY rounds half even", SRC(Text("0.00005")), VT_CY, S_OK, "CY:0"},
        {"text to CY", SRC(Text("0.00015")), VT_CY, S_OK, "CY:0.0002"},
        {"ISO text to DATE", SRC(Text("2024-03-05 12:00:10")), VT_DATE, S_OK, "DATE:2024-03-05 12:00:10"},
        {"US text to DATE", SRC(Text("3/5/2024 1:30 PM")), VT_DATE, S_OK, "DATE:2024-03-05 13:30:00"},
        {"bad day to DATE", SRC(Text("2023-02-29")), VT_DATE, DISP_E_TYPEMISMATCH, ""},
        // values to texts
        {"R8 to text", SRC(R8(2.5)), VT_BSTR, S_OK, "BSTR:2.5"},
        {"R8 sum to text", SRC(R8(0.1 + 0.2)), VT_BSTR, S_OK, "BSTR:0.3"},
        {"R8 1e20 to text", SRC(R8(1e20)), VT_BSTR, S_OK, "BSTR:1E+20"},
        {"R4 to text", SRC(R4(1.1f)), VT_BSTR, S_OK, "BSTR:1.1"},
        {"I8 to text", SRC(I8(-9223372036854775807LL - 1)), VT_BSTR, S_OK, "BSTR:-9223372036854775808"},
        {"BOOL to text", SRC(Bool(true)), VT_BSTR, S_OK, "BSTR:-1"},
        {"BOOL to alpha text", SRC(Bool(false)), VT_BSTR, S_OK, "BSTR:False", VARIANT_ALPHABOOL},
        {"CY to text", SRC(Cy(-1)), VT_BSTR, S_OK, "BSTR:-0.0001"},
        {"DECIMAL to text", SRC(Dec(u"-123.4500")), VT_BSTR, S_OK, "BSTR:-123.45"},
        {"DATE to text", SRC(Date(45356.5 + 10.0 / 86400)), VT_BSTR, S_OK, "BSTR:3/5/2024 12:00:10 PM"},
        {"midnight to text", SRC(Date(45356.0)), VT_BSTR, S_OK, "BSTR:3/5/2024"},
        {"time to text", SRC(Date(0.75)), VT_BSTR, S_OK, "BSTR:6:00:00 PM"},
        {"EMPTY to text", SRC(Empty()), VT_BSTR, S_OK, "BSTR:"},
        // pairs that do not convert
        {"I4 to DISPATCH", SRC(I4(1)), VT_DISPATCH, DISP_E_TYPEMISMATCH, ""},
        {"text to ERROR", SRC(Text("1")), VT_ERROR, DISP_E_TYPEMISMATCH, ""},
        {"text to byte array", SRC(Text("\\x01")), VARTYPE(VT_ARRAY | VT_UI1), DISP_E_TYPEMISMATCH, ""},
    };
    // Each row gets a fresh source and an empty destination. Both are cleared afterwards so texts
    // and DECIMALs built by the row are freed.
    for (const ConversionCase& c : cases) {
        // Attaches the row name to any failure in this pass.
        SCOPED_TRACE(c.name);
        VARIANT src = c.make();
        VARIANT dest;
        VariantInit(&dest);
        HRESULT hr = VariantChangeType(&dest, &src, c.flags, c.to);
        EXPECT_EQ(hr, c.hr);
        // On failure the destination must still read VT_EMPTY, as VariantInit left it.
        if (SUCCEEDED(hr)) EXPECT_EQ(Show(dest), c.expected);
        else EXPECT_EQ(dest.vt, VT_EMPTY);  // untouched on failure
        VariantClear(&dest);
        VariantClear(&src);
    }
}

TEST(VariantChangeType, InPlaceAndThroughReferences) {
    VARIANT v = Text("42");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the text is freed, not leaked
    EXPECT_EQ(Show(v), "I4:42");

    LONG target = 7;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &target;
    VARIANT out;
    VariantInit(&out);
    // A VT_BYREF source is read through its pointer, so target's 7 becomes R8:7.
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), S_OK);
    EXPECT_EQ(Show(out), "R8:7");
    ref.plVal = nullptr;
    // A by-reference source with a null pointer is refused with E_INVALIDARG.
    EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), E_INVALIDARG);
}

TEST(Variant, CopiesOwnTheirValuesAndClearFreesThem) {
    VARIANT text = Text("hello");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    // Distinct pointers show the copy allocated its own text, so clearing the original leaves copy
    // intact.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    VariantClear(&text);
    EXPECT_EQ(Show(copy), "BSTR:hello");

    // Copying over a VARIANT frees what it held.
    VARIANT other = Text("other");
    ASSERT_EQ(VariantCopy(&copy, &other), S_OK);
    EXPECT_EQ(Show(copy), "BSTR:other");
    VariantClear(&other);

    // A reference is copied as a reference; VariantCopyInd copies the value.
    BSTR owned = SysAllocString(u"ref");
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &owned;
    ASSERT_EQ(VariantCopy(&copy, &ref), S_OK);
    // The copy points at the caller's BSTR variable, so owned must outlive it.
    EXPECT_EQ(copy.pbstrVal, &owned);
    // VariantCopyInd replaces the reference with an owned copy of the text, so VT_BYREF is gone
    // from copy.vt.
    ASSERT_EQ(VariantCopyInd(&copy, &ref), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, owned);
    VariantClear(&ref);  // owns nothing
    // Freed only now, when no VARIANT refers to the variable any more.
    SysFreeString(owned);
    VariantClear(&copy);

    VARIANT bad;
    VariantInit(&bad);
    // Neither VariantClear nor VariantCopy accepts 0x7F as a type, so both fail with
    // DISP_E_BADVARTYPE.
    bad.vt = 0x7F;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&copy, &bad), DISP_E_BADVARTYPE);
}

// -1.5 is stored as magnitude 15 in Lo64 with scale 1, and the sign sits in its own byte. vt still
// reads VT_DECIMAL because Dec sets it after parsing.
TEST(Variant, DecimalOverlaysTheWholeVariant) {
    VARIANT v = Dec(u"-1.5");
    EXPECT_EQ(v.vt, VT_DECIMAL);
    EXPECT_EQ(v.decVal.scale, 1);
    EXPECT_EQ(v.decVal.sign, DECIMAL_NEG);
    EXPECT_EQ(v.decVal.Lo64, 15u);
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    EXPECT_EQ(Show(copy), "DEC:-1.5/1");
}

// DECIMAL texts drop trailing zeros, and negative zero prints as "0". 1e-30 lies below the
// 28-decimal step and reads as 0. CY is an int64 scaled by 10000, so 12345 prints 1.2345.
TEST(NumberTexts, DecimalAndCurrency) {
    struct DecCase {
        const char16_t* in;
        const char* text;
    };
    const DecCase decs[] = {
        {u"0", "0"}, {u"-0.000", "0"}, {u"100", "100"}, {u"1.50", "1.5"}, {u"-0.001", "-0.001"},
        {u"79228162514264337593543950335", "79228162514264337593543950335"},
        {u"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
        {u"1e-30", "0"},
    };
    for (const DecCase& c : decs) {
        DECIMAL d{};
        ASSERT_EQ(VarDecFromStr(c.in, 0, 0, &d), S_OK) << c.text;
        BSTR t = nullptr;
        // LOCALE_NOUSEROVERRIDE keeps user settings from changing the formatting these texts are
        // compared with.
        ASSERT_EQ(VarBstrFromDec(&d, 0, LOCALE_NOUSEROVERRIDE, &t), S_OK);
        EXPECT_EQ(Utf8FromBstr(t), c.text);
        SysFreeString(t);
    }
    struct CyCase {
        LONGLONG scaled;
        const char* text;
    };
    const CyCase cys[] = {{0, "0"}, {10000, "1"}, {12345, "1.2345"}, {-5000, "-0.5"},
                          {std::numeric_limits<LONGLONG>::min(), "-922337203685477.5808"}};
    for (const CyCase& c : cys) {
        CY cy;
        cy.int64 = c.scaled;
        BSTR t = nullptr;
        ASSERT_EQ(VarBstrFromCy(cy, 0, 0, &t), S_OK);
        EXPECT_EQ(Utf8FromBstr(t), c.text);
        SysFreeString(t);
    }
}

// Formats a DATE as year-month-day and time, or returns "fail" when the conversion refuses it.
std::string Parts(DATE date) {
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(date, &st)) return "fail";
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return text;
}

// DATE counts days from 1899-12-30, with the time as a fraction that always runs forward from the
// day's midnight, so -1.25 is 06:00 on the day before. Seconds round to the nearest one, so a
// day's last half second rolls over into the next day, even before the epoch.
TEST(OleDate, ToPartsWithThePlatformsRules) {
    const double second = 1.0 / 86400;
    struct Case {
        const char* name;
        double date;
        const char* parts;
    };
    const Case cases[] = {
        {"epoch", 0.0, "1899-12-30 00:00:00"},
        {"negative day with its time as the fraction", -1.25, "1899-12-29 06:00:00"},
        {"minus a half is the epoch's noon", -0.5, "1899-12-30 12:00:00"},
        {"half a second rounds up", 2.0 + 0.5 * second, "1900-01-01 00:00:01"},
        {"less than half rounds down", 2.0 + 0.49 * second, "1900-01-01 00:00:00"},
        {"a day's last half second rolls over", 1.0 - 0.4 * second, "1899-12-31 00:00:00"},
        {"rolls over forwards before the epoch too", -1.0 - 86399.6 * second, "1899-12-30 00:00:00"},
        {"a date in 2024", 45356.5 + 10 * second, "2024-03-05 12:00:10"},
        {"first day", -657434.0, "0100-01-01 00:00:00"},
        {"before year 100", -657435.0, "fail"},
        {"last second", 2958465.0 + 86399 * second, "9999-12-31 23:59:59"},
        {"after 9999", 2958466.0, "fail"},
        {"not a number", std::nan(""), "fail"},
    };
    for (const Case& c : cases) EXPECT_EQ(Parts(c.date), c.parts) << c.name;
}

// Month, hour and the year range 100..9999 are checked, and a day is checked against leap years.
// Milliseconds and day of week are ignored.
TEST(OleDate, FromPartsRejectsWhatTheCalendarLacks) {
    struct Case {
        SYSTEMTIME st;
        bool ok;
        double date;
    };
    // SYSTEMTIME fields are year, month, day of week, day, hour, minute, second and millisecond.
    const Case cases[] = {
        {{1899, 12, 0, 29, 6, 0, 0, 0}, true, -1.25},
        {{1899, 12, 0, 30, 0, 0, 0, 0}, true, 0.0},
        {{2024, 3, 0, 5, 12, 0, 0, 999}, true, 45356.5},  // milliseconds ignored
        {{2024, 2, 0, 29, 0, 0, 0, 0}, true, 45351.0},
        {{2023, 2, 0, 29, 0, 0, 0, 0}, false, 0},
        {{99, 12, 0, 31, 0, 0, 0, 0}, false, 0},
        {{10000, 1, 0, 1, 0, 0, 0, 0}, false, 0},
        {{2024, 13, 0, 1, 0, 0, 0, 0}, false, 0},
        {{2024, 1, 0, 1, 24, 0, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        DATE d = -1;
        EXPECT_EQ(SystemTimeToVariantTime(&c.st, &d) != 0, c.ok) << c.st.wYear << "-" << c.st.wMonth;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(d, c.date);
        }
    }
    // Round trip over both sides of the epoch.
    for (double day : {-657434.0, -36522.0, -1.0, 0.0, 1.0, 45356.0, 2958465.0}) {
        SYSTEMTIME st;
        ASSERT_TRUE(VariantTimeToSystemTime(day, &st));
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
        // Exact equality: whole days convert back without rounding error.
        EXPECT_EQ(back, day);
    }
}

// Known codes return the platform's text. E_FAIL and E_POINTER are also checked as signed values,
// since HRESULT is a signed 32-bit type.
TEST(SystemMessage, KnownCodesHaveTheirTexts) {
    EXPECT_EQ(std::u16string(kvx::automation::SystemMessage(E_POINTER)), u"Invalid pointer");
    EXPECT_EQ(std::u16string(kvx::automation::SystemMessage(E_FAIL)), u"Unspecified error");
    EXPECT_EQ(std::u16string(kvx::automation::SystemMessage(DISP_E_BADINDEX)), u"Invalid index.");
    // For a code without a known text the result is null, not empty.
    EXPECT_EQ(kvx::automation::SystemMessage(static_cast<HRESULT>(0x80041234u)), nullptr);
    EXPECT_EQ(E_FAIL, -2147467259);
    EXPECT_EQ(E_POINTER, -2147467261);
}

}  // namespace
