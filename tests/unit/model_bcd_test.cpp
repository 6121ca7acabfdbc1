// DataFlex packed decimal in both directions: the byte layout, odd
// precisions, the date's day-number form, and numbers that do not fit.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/loader_globals.h"
#include "model/bcd.h"
#include "model/driver_field.h"
#include "model/field_value_buffer.h"
#include "runtime/driver_state.h"

namespace {

// Collects the error numbers passed to ReportError. The member is static because the globals hold
// a plain function pointer with no object to carry.
struct Errors {
    static inline std::vector<int32_t> raised;
    static void Report(int32_t number, const char*) { raised.push_back(number); }
};

class BcdTest : public ::testing::Test {
protected:
    // Swaps g_LoaderGlobals for one whose ReportError records. TearDown puts the previous pointer
    // back rather than leaving it null.
    void SetUp() override {
        Errors::raised.clear();
        globals_.ReportError = &Errors::Report;
        saved_ = g_LoaderGlobals;
        g_LoaderGlobals = &globals_;
    }
    void TearDown() override { g_LoaderGlobals = saved_; }

    // Prints bytes as upper-case pairs with one blank between them and none in front, so {0x10,
    // 0x07} reads "10 07" and compares directly with the case tables.
    static std::string Hex(const uint8_t* bytes, int32_t n) {
        std::string text;
        char cell[4];
        for (int32_t i = 0; i < n; ++i) {
            std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
            text += cell;
        }
        return text;
    }
    // A zero-initialized field with only the type, precision and scale set.
    static CDriverField Field(int32_t dataType, int32_t precision, int32_t scale) {
        CDriverField field{};
        field.dataType = dataType;
        field.dfPrecision = precision;
        field.dfScale = scale;
        return field;
    }
    static std::string Text(const uint8_t* bytes, int32_t n, const CDriverField& field, int32_t startFlag = 1) {
        char out[64];
        return BCDToDecimalText(bytes, out, &field, n, startFlag, sizeof out) < 0 ? "<none>" : out;
    }

    LoaderGlobals globals_{};
    LoaderGlobals* saved_ = nullptr;
};

TEST_F(BcdTest, NumbersPackAsLaidOutAndReadBack) {
    struct Case {
        const char* text;
        int32_t dataType, precision, scale;
        const char* bytes;
        const char* readBack;
    };
    // In these rows BcdByteCount(precision) is (precision + 1) / 2 with integer division, so 14
    // gives 7 and 9 gives 5. The top nibble is 1 for 0 or more and 0 for a negative number; when
    // the digits outnumber the nibbles left after it, it also takes the leading digit. So 9999 at
    // precision 4 gives A9 99 (1 + 9 = A) and 12.34 gives 22 34.
    const std::vector<Case> cases = {
        {"12.34", kDfNumeric, 14, 2, "10 00 00 00 00 12 34", "12.34"},
        {"-12.34", kDfNumeric, 14, 2, "00 00 00 00 00 12 34", "-12.34"},
        {"0", kDfNumeric, 14, 2, "10 00 00 00 00 00 00", "0.00"},
        {"-0.00", kDfNumeric, 4, 2, "10 00", "0.00"},
        {"7", kDfNumeric, 4, 0, "10 07", "7"},
        {"1.5", kDfNumeric, 8, 3, "10 00 15 00", "1.500"},
        // The sign nibble of a number of 0 or more carries its leading digit,
        // so the full precision is usable; a negative number has one less.
        {"9999", kDfNumeric, 4, 0, "A9 99", "9999"},
        {"-999", kDfNumeric, 4, 0, "09 99", "-999"},
        {"12.34", kDfNumeric, 4, 2, "22 34", "12.34"},
        // Odd precisions take a whole byte more: numeric(9,2) holds its
        // largest values both ways.
        {"1234567.89", kDfNumeric, 9, 2, "11 23 45 67 89", "1234567.89"},
        {"-9999999.99", kDfNumeric, 9, 2, "09 99 99 99 99", "-9999999.99"},
        {"0.5", kDfNumeric, 3, 3, "15 00", "0.500"},
        {"-5", kDfNumeric, 1, 0, "05", "-5"},
        // 22 digits, beyond what a double holds exactly.
        {"12345678901234.12345678", kDfNumeric, 22, 8, "22 34 56 78 90 12 34 12 34 56 78",
         "12345678901234.12345678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.precision) + "," + std::to_string(c.scale));
        uint8_t out[32];
        // 0xEE marks bytes never written, so out[n] still holding it shows the packer stopped at
        // the field's byte count.
        std::memset(out, 0xEE, sizeof out);
        int32_t n = DecimalNumberToBCD(c.text, c.precision, c.scale, out);
        EXPECT_EQ(n, BcdByteCount(c.precision));
        EXPECT_EQ(Hex(out, n), c.bytes);
        EXPECT_EQ(out[n], 0xEE) << "nothing written past the field's bytes";
        EXPECT_EQ(Text(out, n, Field(c.dataType, c.precision, c.scale)), c.readBack);
    }
    EXPECT_TRUE(Errors::raised.empty());
}

TEST_F(BcdTest, DigitsWithLeadAsTheCallersPassThem) {
    uint8_t out[8] = {};
    // The last argument chooses the sign nibble. 0 gives the 0x10 top byte of a number of 0 or
    // more and 1 gives 0x00, with the same digits behind it.
    ASSERT_EQ(DecimalTextToBCD("1234", out, 4, 10, 0), 7);
    EXPECT_EQ(Hex(out, 7), "10 00 00 00 00 12 34");
    ASSERT_EQ(DecimalTextToBCD("1234", out, 4, 10, 1), 7);
    EXPECT_EQ(Hex(out, 7), "00 00 00 00 00 12 34");
    // Leading zeros take no room.
    ASSERT_EQ(DecimalTextToBCD("000042", out, 6, -2, 0), 2);
    EXPECT_EQ(Hex(out, 2), "10 42");
}

// kDateBcdPrecision packs into 3 bytes. 730500 gives 83 05 00, its leading 7 added into the sign
// nibble as 1 + 7 = 8.
TEST_F(BcdTest, DatesAreTheirDayNumbersInSixDigits) {
    CDriverField date = Field(kDfDate, 0, 0);
    for (const auto& [day, bytes] : std::vector<std::pair<const char*, const char*>>{
             {"730500", "83 05 00"}, {"367", "10 03 67"}, {"0", "10 00 00"}, {"999999", "A9 99 99"}}) {
        uint8_t out[4] = {0, 0, 0, 0xEE};
        ASSERT_EQ(DecimalNumberToBCD(day, kDateBcdPrecision, 0, out), 3) << day;
        EXPECT_EQ(Hex(out, 3), bytes);
        EXPECT_EQ(out[3], 0xEE);
        EXPECT_EQ(Text(out, 3, date), day);
    }
}

TEST_F(BcdTest, TooManyDigitsIsErrorElevenAndWritesNothing) {
    struct Case {
        const char* text;
        int32_t precision, scale;
    };
    // Every row overflows or is not a number. -1000 needs the fourth digit that a negative number
    // at precision 4 lacks, 100.00 has five digits for precision 4, and 12a has a letter. Each
    // reports error 11 once and returns 0 with out[0] untouched.
    for (const Case& c : std::vector<Case>{{"10000", 4, 0},
                                           {"-1000", 4, 0},
                                           {"100.00", 4, 2},
                                           {"1000000", kDateBcdPrecision, 0},
                                           {"12345678901", 9, 0},
                                           {"-1234567890", 9, 0},
                                           {"12a", 6, 0}}) {
        SCOPED_TRACE(c.text);
        Errors::raised.clear();
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(DecimalNumberToBCD(c.text, c.precision, c.scale, out), 0);
        EXPECT_EQ(Errors::raised, std::vector<int32_t>{11});
        EXPECT_EQ(out[0], 0xEE);
    }
}

TEST_F(BcdTest, PartsOfAFieldAndShortOutput) {
    CDriverField field = Field(kDfNumeric, 8, 2);
    const uint8_t first[] = {0x10, 0x12};
    // With startFlag 1 the two bytes are the start of a four-byte numeric(8,2) and the missing
    // bytes count as zeros, so 10 12 reads as 1200.00.
    EXPECT_EQ(Text(first, 2, field, 1), "1200.00") << "the first bytes, the rest zeros";
    const uint8_t last[] = {0x34, 0x56};
    EXPECT_EQ(Text(last, 2, field, 0), "34.56") << "the last bytes of a positive number";

    // The 00 top byte makes this -12.34, which needs 6 characters plus the terminator. A 6-byte
    // buffer therefore returns -1 with an empty string, and a 7-byte one returns 6.
    const uint8_t bytes[] = {0x00, 0x00, 0x12, 0x34};
    char small[6];
    EXPECT_EQ(BCDToDecimalText(bytes, small, &field, 4, 1, sizeof small), -1);
    EXPECT_STREQ(small, "");
    char room[7];
    EXPECT_EQ(BCDToDecimalText(bytes, room, &field, 4, 1, sizeof room), 6);
    EXPECT_STREQ(room, "-12.34");
}

}  // namespace
