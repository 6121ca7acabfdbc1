// The ".int" reader and writer: line rules, the header, the field, index and table
// lines over a field array built from server columns, the errors of bad
// files, the process-wide stream with its scopes, and written files read back.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/field_read.h"
#include "dbdk/int_reader.h"
#include "dbdk/int_writer.h"
#include "dbdk/int_writer_seam.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/charset.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
#include "support/driver_file_builder.h"
#include "support/runtime_test_support.h"

namespace {

using kvx_test::BuildRuntime;
using Error = kvx_test::ReportedError;

// Binary mode writes the text byte for byte, so "\r\n" line ends and NUL bytes reach the reader as
// given.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class IntReaderTest : public kvx_test::DriverFileTest {
protected:
    void SetUp() override {
        kvx_test::DriverFileTest::SetUp();
        FreshFile();
    }
    // A new record over a new table definition, with what the open sets
    // before the ".int" is read.
    void FreshFile() {
        // table_ takes the new definition only after NewFile has used it, so the previous
        // definition stays alive until the new file exists.
        auto table = std::make_unique<CTableDefinition>();
        NewFile(table.get());
        table_ = std::move(table);
        // The values an open sets before reading: maxRows 10 and rowCaching 1, with -1 in epochDay
        // and primaryKey meaning unset; the table-line tests compare against these.
        file_->maxRows = 10;
        file_->rowCaching = 1;
        file_->epochDay = -1;
        file_->primaryKey = -1;
        // The recorded errors are static and would otherwise carry over from the previous file.
        BuildRuntime::errors.clear();
        BuildRuntime::pending = 0;
    }

    // The customer table: DataFlex fields 1 to 6, then the inverse-key
    // columns that the ".int" takes out of the field array.
    void BuildCustomer() {
        // Eleven columns give ten fields: RECNUM becomes field 0, whose length 11 is checked in a
        // later test, and the other ten become fields 1 to 10.
        const std::vector<kvx_test::ColumnShape> columns = {
            {"RECNUM", kPgInt4, 11, 0},    {"NAME", kPgVarchar, 30, 0},    {"CITY", kPgVarchar, 20, 0},
            {"AMOUNT", kPgNumeric, 10, 2}, {"BIRTH", kPgDate, 4, 0},       {"NOTES", kPgText, 16384, 0},
            {"AB", kPgVarchar, 5, 0},      {"NAME_INVD", kPgVarchar, 30, 0}, {"NAME_INVB", kPgVarchar, 30, 0},
            {"NAME_INVC", kPgVarchar, 30, 0}, {"CITY_INV", kPgVarchar, 20, 0},
        };
        kvx_test::AddColumns(*table_, columns);
        BuildFields();
        ASSERT_EQ(file_->numFields, 10);
    }

    // header is ParseIntHeader's result; fields is ParseIntFields' result, or 65535 when the
    // header failed and the field stage did not run.
    struct Outcome {
        int32_t header;
        uint16_t fields;
    };
    // Both stages over the text as a file, as the open runs them.
    Outcome Read(const std::string& text) {
        // The scope makes this file the stream both stages read from, and closes it when Read
        // returns.
        std::string path = dir_.File("customer.int");
        WriteFile(path, text);
        IntFileScope scope;
        EXPECT_TRUE(scope.Open(path.c_str()));
        ClearIntFileHeader(&header_);
        // The result is the number of the first line that is not a header line (21 for
        // FIELD_NUMBER, 0 for a word without a number, 65535 at end of file); that line stays in
        // pendingKeyword and pendingValue, so the field stage starts with the line the header
        // stopped at.
        int32_t result = ParseIntHeader(&header_);
        // A negative header result stops the open, and the field stage is not run.
        if (result < 0) return {result, 65535};
        return {result, ParseIntFields(file_, header_.pendingKeyword, header_.pendingValue,
                                       static_cast<uint16_t>(result))};
    }
    // The header stage alone.
    int32_t ReadHeader(const std::string& text) {
        std::string path = dir_.File("header.int");
        WriteFile(path, text);
        IntFileScope scope;
        EXPECT_TRUE(scope.Open(path.c_str()));
        ClearIntFileHeader(&header_);
        return ParseIntHeader(&header_);
    }
    // A body after a minimal header.
    Outcome ReadBody(const std::string& body) { return Read("DRIVER_NAME KVX_PG\nTABLE_NAME customer\n" + body); }

    // Fields and indexes are numbered from 1; field slot 0 holds RECNUM.
    const CDriverField& Field(int32_t k) const { return file_->fields[k]; }
    const CDriverIndex& Index(int32_t k) const { return file_->indexes[k]; }

    runtime_test::TempDir dir_;
    std::unique_ptr<CTableDefinition> table_;
    IntFileHeader header_{};
};

// ---- lines ----

TEST_F(IntReaderTest, LinesAreCutIntoKeywordAndValue) {
    // "TABLE_NAME " is 11 bytes, so 68 more make 79, the longest line taken.
    const std::string seventyNine = "TABLE_NAME " + std::string(68, 't');
    std::string text;
    text += "  FIELD_NAME   CUSTOMER  \n";         // leading blanks of the value stay
    text += "X\n\n   \n";                          // too short or empty: skipped
    text += "SERVER_NAME pg1\r\n";                 // the line end goes
    text += "TABLE_NAME caf\xc3\xa9\n";            // a UTF-8 name keeps its last bytes
    text += "driver_name KVX_PG\n";                // keywords keep their case
    text += "FIELD_OVERLAP_START 2\t \n";          // a keyword of the field stage's list
    text += seventyNine + "   \t  \n";             // 79 bytes, then only blanks
    text += "INDEX_NUMBER 1";                      // the last line has no line end
    struct Expected {
        uint16_t number;
        const char* keyword;
        std::string value;
    };
    // ReadIntLine returns the keyword's number: 19 FIELD_NAME, 4 SERVER_NAME, 3 TABLE_NAME, 28
    // INDEX_NUMBER, 0 for a word it has no number for, and 65535 once the file is done. One blank
    // between keyword and value goes, further leading blanks stay, trailing blanks and tabs go.
    const std::vector<Expected> expected = {
        {19, "FIELD_NAME", "  CUSTOMER"},  {4, "SERVER_NAME", "pg1"},
        {3, "TABLE_NAME", "caf\xc3\xa9"},  {0, "driver_name", "KVX_PG"},
        {0, "FIELD_OVERLAP_START", "2"},  {3, "TABLE_NAME", std::string(68, 't')},
        {28, "INDEX_NUMBER", "1"},         {65535, "", ""},
    };
    std::string path = dir_.File("lines.int");
    WriteFile(path, text);
    IntFileScope scope;
    ASSERT_TRUE(scope.Open(path.c_str()));
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.keyword);
        char keyword[kIntLineSize], value[kIntLineSize];
        // The fault starts at kTooLong so the check shows ReadIntLine writes kNone for a good
        // line.
        IntLineFault fault = IntLineFault::kTooLong;
        EXPECT_EQ(ReadIntLine(keyword, sizeof keyword, value, sizeof value, &fault), e.number);
        EXPECT_EQ(fault, IntLineFault::kNone);
        EXPECT_STREQ(keyword, e.keyword);
        EXPECT_EQ(value, e.value);
    }
}

TEST_F(IntReaderTest, LinesThatCannotBeTakenSayWhy) {
    std::string text;
    text += "TABLE_NAME " + std::string(69, 'x') + "\n";  // 80 bytes: one too many
    text += "FIELD_NUMBER 1\n";
    text += "TABLE_NAME\n";                                // no value
    text += std::string("FIELD_NAME A\0B\n", 15);          // a NUL byte
    text += "FIELD_NUMBER 2\n";
    struct Expected {
        IntLineFault fault;
        const char* keyword;
        std::string value;
        uint16_t number;
    };
    // A faulty line returns 65535 but still fills what it read: the long line gives its first 68
    // value bytes and its remainder is skipped, and a NUL byte cuts the value there.
    const std::vector<Expected> expected = {
        {IntLineFault::kTooLong, "TABLE_NAME", std::string(68, 'x'), 65535},
        {IntLineFault::kNone, "FIELD_NUMBER", "1", 21},  // the rest of the long line is not a line
        {IntLineFault::kNoValue, "TABLE_NAME", "", 65535},
        {IntLineFault::kNulByte, "FIELD_NAME", "A", 65535},
        {IntLineFault::kNone, "FIELD_NUMBER", "2", 21},
    };
    std::string path = dir_.File("faults.int");
    WriteFile(path, text);
    IntFileScope scope;
    ASSERT_TRUE(scope.Open(path.c_str()));
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.keyword);
        char keyword[kIntLineSize], value[kIntLineSize];
        IntLineFault fault = IntLineFault::kNone;
        EXPECT_EQ(ReadIntLine(keyword, sizeof keyword, value, sizeof value, &fault), e.number);
        EXPECT_EQ(fault, e.fault);
        EXPECT_STREQ(keyword, e.keyword);
        EXPECT_EQ(value, e.value);
    }
}

// ---- header ----

TEST_F(IntReaderTest, HeaderFillsTheNamesAndStopsAtTheFirstOtherLine) {
    // SCHEMA_NAME fills ownerName, SYSTEM_FILE YES reads as 1, DISABLE_HINTS 0 turns hints on, and
    // the blank line is skipped; 21 is FIELD_NUMBER's number, the line kept as pending.
    ASSERT_EQ(ReadHeader("DRIVER_NAME kvx_pg\n"
                   "SERVER_NAME pg1\n"
                   "DB_NAME sales\n"
                   "SCHEMA_NAME acct\n"
                   "PG_NAMESPACE ns\n"
                   "TABLE_NAME customer\n"
                   "SYSTEM_FILE YES\n"
                   "NUMBER_DF_FIELDS 5\n"
                   "DISABLE_HINTS 0\n"
                   "OPTIMIZE_SCHEME ANY\n"
                   "LOCAL_DICTIONARY 2\n"
                   "ENCODING_ID 6\n"
                   "\n"
                   "FIELD_NUMBER 1\n"),
              21);
    EXPECT_STREQ(header_.serverName, "pg1");
    EXPECT_STREQ(header_.databaseName, "sales");
    EXPECT_STREQ(header_.ownerName, "acct");
    EXPECT_STREQ(header_.pgNamespace, "ns");
    EXPECT_STREQ(header_.tableName, "customer");
    EXPECT_EQ(header_.systemFile, 1);
    EXPECT_EQ(header_.numberOfDfFields, 5);
    EXPECT_EQ(header_.hintsEnabled, 1);
    EXPECT_EQ(header_.localDictionary, 2);
    EXPECT_EQ(header_.encodingId, 6);
    EXPECT_STREQ(header_.pendingKeyword, "FIELD_NUMBER");
    EXPECT_STREQ(header_.pendingValue, "1");
    EXPECT_TRUE(BuildRuntime::errors.empty());

    // The other names of the same lines; a file that ends in the header.
    ASSERT_EQ(ReadHeader("DATABASE_NAME orders\nDATABASE_SPACE_NAME db2\nNAME_SPACE ns2\nDISABLE_HINTS 1\n"), 65535);
    // DATABASE_NAME sets the table's name, not the database's; DATABASE_SPACE_NAME fills the
    // database name and NAME_SPACE the namespace.
    EXPECT_STREQ(header_.tableName, "orders");
    EXPECT_STREQ(header_.databaseName, "db2");
    EXPECT_STREQ(header_.pgNamespace, "ns2");
    EXPECT_EQ(header_.hintsEnabled, 0);
    // An ENCODING_ID never given stays -1, and a header that reaches the end of file keeps no
    // pending line.
    EXPECT_EQ(header_.encodingId, -1);
    EXPECT_STREQ(header_.pendingKeyword, "");
    EXPECT_TRUE(BuildRuntime::errors.empty());
}

TEST_F(IntReaderTest, BadHeaderLinesRaiseTheirErrors) {
    // 111 bytes, past the 79-byte limit: only the first 68 value bytes are read, and the error
    // names them.
    const std::string tooLong = "TABLE_NAME " + std::string(100, 'n');
    // 64 bytes, a two-byte character across the 63rd.
    const std::string name64 = std::string(62, 'n') + "\xC3\xA9";
    // Added to the error after the name; 62 letters and a two-byte character make 64 bytes, and
    // dropping one letter gives the 63-byte names of the last case, which pass without error.
    const std::string tooLongFor = " (64 bytes, PostgreSQL names hold at most 63)";
    struct Case {
        std::string text;
        int32_t result;
        std::vector<Error> errors;
    };
    // A different driver name or a line that cannot be taken returns -1 and stops the open; an
    // error in a known line's value is raised and reading goes on, to 21 at the next field line or
    // 65535 at the end. SYSTEM_FILE MAYBE raises 4278 with the value; bad numbers raise 25000.
    const std::vector<Case> cases = {
        {"DRIVER_NAME OTHER_DRV\nTABLE_NAME t\n", -1, {{4103, "OTHER_DRV"}}},
        {"SYSTEM_FILE MAYBE\nFIELD_NUMBER 1\n", 21, {{4278, "MAYBE"}}},
        {"NUMBER_DF_FIELDS 0\n", 65535, {{25000, "Invalid INT File Value : 0"}}},
        {"NUMBER_DF_FIELDS five\n", 65535, {{25000, "Invalid INT File Value : five"}}},
        {"ENCODING_ID -2\n", 65535, {{25000, "Invalid INT File Value : -2"}}},
        {"DISABLE_HINTS 99999999999\n", 65535, {{25000, "Invalid INT File Value : 99999999999"}}},
        // Missing values, over-long lines and NUL bytes end the header with
        // an error instead of ending the file in silence or cutting a name.
        {"TABLE_NAME\nFIELD_NUMBER 1\n", -1, {{25000, "Invalid INT File Value : TABLE_NAME"}}},
        {"CUSTOMER\n", -1, {{25000, "Invalid INT file Key word : CUSTOMER"}}},
        {tooLong + "\nFIELD_NUMBER 1\n", -1, {{25000, "Invalid INT File Value : " + std::string(68, 'n')}}},
        {std::string("TABLE_NAME cust\0omer\n", 21), -1, {{25000, "Invalid INT File Value : cust"}}},
        // A name the server would cut to 63 bytes, the name of another
        // object, is refused as the setters refuse it.
        {"TABLE_NAME " + name64 + "\n", 65535, {{25000, "Invalid INT File Value : " + name64 + tooLongFor}}},
        {"DATABASE_NAME " + name64 + "\n", 65535, {{25000, "Invalid INT File Value : " + name64 + tooLongFor}}},
        {"DB_NAME " + name64 + "\n", 65535, {{25000, "Invalid INT File Value : " + name64 + tooLongFor}}},
        {"PG_NAMESPACE " + name64 + "\n", 65535, {{25000, "Invalid INT File Value : " + name64 + tooLongFor}}},
        {"NAME_SPACE " + name64 + "\n", 65535, {{25000, "Invalid INT File Value : " + name64 + tooLongFor}}},
        {"TABLE_NAME " + name64.substr(1) + "\nDB_NAME " + name64.substr(1) + "\nPG_NAMESPACE " +
             name64.substr(1) + "\n",
         65535, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // ReadHeader does not clear the recorded errors, so each case starts empty.
        BuildRuntime::errors.clear();
        BuildRuntime::pending = 0;
        EXPECT_EQ(ReadHeader(c.text), c.result);
        EXPECT_EQ(BuildRuntime::errors, c.errors);
    }
    // A keyword in the wrong case is no header keyword: it ends the header,
    // and the field stage refuses it.
    FreshFile();
    BuildCustomer();
    // The header returns 0, the number of an unknown word, and the field stage refuses it with
    // 25000 and 65535.
    Outcome outcome = Read("driver_name KVX_PG\n");
    EXPECT_EQ(outcome.header, 0);
    EXPECT_EQ(outcome.fields, 65535);
    EXPECT_EQ(BuildRuntime::errors, (std::vector<Error>{{25000, "Invalid INT file Key word : driver_name"}}));
}

// ---- fields, inverse keys, indexes ----

TEST_F(IntReaderTest, WrittenFileDescribesFieldsIndexesAndOptions) {
    // The ten fields built from the columns are what the field lines below describe.
    BuildCustomer();
    Outcome outcome = Read(
        "DRIVER_NAME KVX_PG\n"
        "DB_NAME sales\n"
        "TABLE_NAME customer\n"
        "NUMBER_DF_FIELDS 7\n"
        "DISPLAY_TWO_DIGIT_YEAR YES\n"
        "PRIMARY_INDEX_NUMBER 1\n"
        "PRIMARY_KEY_INDEX_NUMBER 0\n"
        "TRANSLATE_OEM_TO_ANSI 1\n"
        "SET_MODE YES\n"
        "MAX_QUERY_ROWS 25\n"
        "ROW_CACHING NO\n"
        "EPOCH_YEAR 30\n"
        "\n"
        "FIELD_NUMBER 1\n"
        "FIELD_LENGTH 25\n"
        "COLUMN_INDEX 1\n"
        "INVERSE_KEYD NAME_INVD\n"
        "INVERSE_KEYC NAME_INVC\n"
        "INVERSE_KEYB NAME_INVB\n"
        "\n"
        "FIELD_NUMBER 2\n"
        "INVERSE_KEY CITY_INV\n"
        "FIELD_RELATED_FILE 12\n"
        "FIELD_RELATED_FIELD 3\n"
        "\n"
        "FIELD_NUMBER 4\n"
        "DISPLAY_TWO_DIGIT_YEAR YES\n"
        "COLUMN_NATIVE_LENGTH 3\n"
        "\n"
        "FIELD_NUMBER 5\n"
        "COLUMN_TYPE 5\n"
        "FIELD_LENGTH 2000\n"
        "TEXT_NUMBER_SEGMENTS 3\n"
        "TEXT_SEGMENT 1 ignored\n"
        "DISPLAY_FIELD_MASK ###\n"
        "\n"
        "FIELD_NUMBER 7\n"
        "COLUMN_NAME OVL\n"
        "FIELD_OVERLAP_START 1\n"
        "FIELD_OVERLAP_END 2\n"
        "\n"
        "INDEX_NUMBER 1\n"
        "INDEX_NUMBER_SEGMENTS 2\n"
        "INDEX_NATIVE_CREATED 1\n"
        "INDEX_SEGMENT_FIELD 1\n"
        "INDEX_SEGMENT_CASE IGNORED\n"
        "INDEX_SEGMENT_FIELD 0\n"
        "\n"
        "INDEX_NUMBER 2\n"
        "INDEX_NUMBER_SEGMENTS 1\n"
        "INDEX_SEGMENT_FIELD 2\n"
        "INDEX_SEGMENT_DIRECTION DESCENDING\n"
        "INDEX_SEGMENT_CASE USED\n"
        "\n"
        "INDEX_NUMBER 3\n"
        "INDEX_NAME customer_city_idx\n"
        "\n");
    // The header ends at the first table line.
    ASSERT_EQ(outcome.header, 0);
    // DISPLAY_TWO_DIGIT_YEAR is not a header line, so the header stops there with 0 and the field
    // stage applies it to the file, as twoDigitYear shows below.
    EXPECT_STREQ(header_.pendingKeyword, "DISPLAY_TWO_DIGIT_YEAR");
    ASSERT_EQ(outcome.fields, 0);
    // The streamed message is built only when the check fails, and then errors has an element to
    // name.
    EXPECT_TRUE(BuildRuntime::errors.empty()) << BuildRuntime::errors[0].text;
    EXPECT_EQ(header_.numberOfDfFields, 7);

    // The four inverse-key columns left the array; the overlap came in as 7.
    ASSERT_EQ(file_->numFields, 7);
    ASSERT_EQ(file_->numInvKFields, 4);
    EXPECT_STREQ(Field(1).fieldName, "NAME");
    EXPECT_EQ(Field(1).fieldLength, 25);
    EXPECT_EQ(Field(1).fieldIndex, 1);
    // inverseKeyD, C and B hold positions in inverseKeyColumns, handed out in the order the lines
    // came: D 0, C 1, B 2.
    EXPECT_EQ(Field(1).inverseKeyD, 0);
    EXPECT_EQ(Field(1).inverseKeyC, 1);
    EXPECT_EQ(Field(1).inverseKeyB, 2);
    EXPECT_STREQ(file_->inverseKeyColumns[0].invkName, "NAME_INVD");
    EXPECT_EQ(file_->inverseKeyColumns[2].inverseKey, 1);
    EXPECT_EQ(file_->inverseKeyColumns[2].caseSegment, 1);
    // The kindless column became descending through index 2's segment.
    EXPECT_EQ(Field(2).inverseKeyD, 3);
    EXPECT_EQ(file_->inverseKeyColumns[3].inverseKey, 1);
    EXPECT_EQ(file_->inverseKeyColumns[3].invFromFieldNum, 2);
    EXPECT_EQ(Field(2).relatedFile, 12);
    EXPECT_EQ(Field(2).relatedField, 3);
    // FIELD_RELATED_FILE on field 2 added one relation.
    ASSERT_EQ(file_->numRelations, 1);
    EXPECT_EQ(file_->relations[0].field, 2);
    EXPECT_EQ(Field(4).twoDigitYear, 1);
    EXPECT_EQ(Field(4).nativeLength, 3);
    EXPECT_EQ(Field(5).dataType, 5);
    EXPECT_EQ(Field(5).fieldLength, 2000);
    EXPECT_EQ(Field(5).textSegmentCount, 3);
    // AB was the seventh column; with the inverse-key columns taken out it is field 6. The overlap
    // field 7 has no server column, so nativeField is -1, and it takes type 3.
    EXPECT_STREQ(Field(6).fieldName, "AB");
    EXPECT_STREQ(Field(7).fieldName, "OVL");
    EXPECT_EQ(Field(7).dataType, 3);
    EXPECT_EQ(Field(7).startOverlap, 1);
    EXPECT_EQ(Field(7).endOverlap, 2);
    EXPECT_EQ(Field(7).nativeField, -1);

    // Index 3 was given only a name line, so it has no segments.
    ASSERT_EQ(file_->numIndexes, 3);
    ASSERT_EQ(Index(1).numIndexSegments, 2);
    EXPECT_EQ(Index(1).indexSegments[0].segmentField, 1);
    EXPECT_EQ(Index(1).indexSegments[0].segmentCase, 1);
    // Segment field 0 is RECNUM.
    EXPECT_EQ(Index(1).indexSegments[1].segmentField, 0);
    EXPECT_EQ(Index(1).nativeCreated, 1);
    ASSERT_EQ(Index(2).numIndexSegments, 1);
    EXPECT_EQ(Index(2).indexSegments[0].segmentField, 2);
    EXPECT_EQ(Index(2).indexSegments[0].segmentDirection, 1);
    EXPECT_EQ(Index(2).indexSegments[0].segmentCase, 0);
    EXPECT_EQ(Index(2).numDescending, 1);
    EXPECT_EQ(Field(2).fieldIndex, 2);  // its first index
    EXPECT_EQ(Index(3).numIndexSegments, 0);
    EXPECT_STREQ(Index(3).nativeName, "customer_city_idx");

    // SET_MODE YES leaves fetchOneRow at 0, ROW_CACHING NO gives 0, and EPOCH_YEAR 30 is stored in
    // epochDay as the number read.
    EXPECT_EQ(file_->twoDigitYear, 1);
    EXPECT_EQ(file_->primaryIndex, 1);
    EXPECT_EQ(file_->primaryKey, 0);
    EXPECT_EQ(file_->oemToAnsi, 1);
    EXPECT_EQ(file_->fetchOneRow, 0);
    EXPECT_EQ(file_->maxRows, 25);
    EXPECT_EQ(file_->rowCaching, 0);
    EXPECT_EQ(file_->epochDay, 30);
}

TEST_F(IntReaderTest, FieldLinesSetTheCollectedField) {
    struct Case {
        std::string body;
        std::function<void(const CDriverFile&)> check;
    };
    // Each body follows the minimal header of ReadBody, and each check sees only the record it
    // produced.
    const std::vector<Case> cases = {
        {"FIELD_NUMBER 3\nFIELD_NATIVE_LENGTH 4\n",
         [](const CDriverFile& f) {
             EXPECT_EQ(f.fields[3].nativeLength, 4);
             EXPECT_EQ(f.fields[3].fieldLength, 8);  // two digits a byte
         }},
        {"FIELD_NUMBER 2\nFIELD_TYPE 7\nFIELD_INDEX 3\nFIELD_PRECISION 2\n",
         [](const CDriverFile& f) {
             EXPECT_EQ(f.fields[2].dataType, 7);
             // FIELD_TYPE 7 sets the length here without any FIELD_LENGTH line.
             EXPECT_EQ(f.fields[2].fieldLength, 23);
             EXPECT_EQ(f.fields[2].fieldIndex, 3);
         }},
        {"FIELD_NUMBER 1\nFIELD_AUTOINCREMENT_TYPE 1\n", [](const CDriverFile& f) { EXPECT_EQ(f.fields[1].isIdentity, 1); }},
        {"FIELD_NUMBER 1\nCOLUMN_AUTONUMBER_TYPE 1\n", [](const CDriverFile& f) { EXPECT_EQ(f.fields[1].isIdentity, 1); }},
        // FIELD_NUMBER 0 and the lines after it belong to the field stored as 1.
        {"FIELD_NUMBER 0\nFIELD_LENGTH 10\nFIELD_NUMBER 1\nCOLUMN_INDEX 2\nFIELD_NUMBER 2\n",
         [](const CDriverFile& f) {
             EXPECT_EQ(f.fields[1].fieldLength, 10);
             EXPECT_EQ(f.fields[1].fieldIndex, 2);
             // Field 0 keeps RECNUM's length of 11.
             EXPECT_EQ(f.fields[0].fieldLength, 11);
         }},
        // A partial overlap is the column named like it, moved to its place.
        {"FIELD_NUMBER 1\nCOLUMN_NAME ab\nFIELD_OVERLAP_START 2\nFIELD_OVERLAP_OFFSET_START 2\n"
         "FIELD_OVERLAP_END 3\nFIELD_OVERLAP_OFFSET_END 4\nPARTIAL_OVERLAP 1\n",
         [](const CDriverFile& f) {
             // COLUMN_NAME ab matched column AB without regard to case and moved it to slot 1,
             // pushing NAME to slot 2.
             EXPECT_STREQ(f.fields[1].fieldName, "AB");
             EXPECT_EQ(f.fields[1].partialOverlap, 1);
             EXPECT_EQ(f.fields[1].startOverlap, 2);
             EXPECT_EQ(f.fields[1].endOverlap, 3);
             EXPECT_EQ(f.fields[1].startOffSet, 2);
             EXPECT_EQ(f.fields[1].endOffSet, 4);
             EXPECT_STREQ(f.fields[2].fieldName, "NAME");
         }},
        // Without a name first, PARTIAL_OVERLAP makes no partial overlap.
        {"FIELD_NUMBER 11\nPARTIAL_OVERLAP 1\nFIELD_OVERLAP_START 1\nFIELD_OVERLAP_END 2\n",
         [](const CDriverFile& f) {
             EXPECT_EQ(f.fields[11].partialOverlap, 0);
             // Field 11 lies past the ten fields, so it becomes a new overlap field of type 3.
             EXPECT_EQ(f.fields[11].dataType, 3);
         }},
        // Before any FIELD_NUMBER the year display is the file's.
        {"DISPLAY_TWO_DIGIT_YEAR YES\n", [](const CDriverFile& f) { EXPECT_EQ(f.twoDigitYear, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case starts from a new customer file, since a case may move fields.
        FreshFile();
        BuildCustomer();
        EXPECT_EQ(ReadBody(c.body).fields, 0);
        EXPECT_TRUE(BuildRuntime::errors.empty()) << BuildRuntime::errors[0].text;
        c.check(*file_);
    }
}

TEST_F(IntReaderTest, TableLinesSetTheFileOptions) {
    BuildCustomer();
    struct Case {
        const char* line;
        int32_t fetchOneRow, maxRows, rowCaching, primaryKey, primaryIndex;
    };
    // FETCH_MODE 1, OPTIMIZE FOR_ONE_ROW and SET_MODE NO each set fetchOneRow 1 and maxRows 1; an
    // OPTIMIZE value it does not know changes nothing and raises nothing; LOCAL_CACHE and
    // ROW_CACHING both set rowCaching.
    const std::vector<Case> cases = {
        {"FETCH_MODE 1", 1, 1, 1, -1, 0},       {"FETCH_RECORD 0", 0, 10, 1, -1, 0},
        {"OPTIMIZE FOR_ONE_ROW", 1, 1, 1, -1, 0}, {"OPTIMIZE FOR_SET", 0, 10, 1, -1, 0},
        {"OPTIMIZE SOMETIMES", 0, 10, 1, -1, 0}, {"SET_MODE NO", 1, 1, 1, -1, 0},
        {"MAX_ROWS_TO_QUERY 0", 0, 0, 1, -1, 0}, {"LOCAL_CACHE NO", 0, 10, 0, -1, 0},
        {"ROW_CACHING YES", 0, 10, 1, -1, 0},   {"PRIMARY_KEY 2", 0, 10, 1, 2, 0},
        {"PRIMARY_INDEX 3", 0, 10, 1, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The file is kept across cases, so its options go back to the open's values first.
        file_->fetchOneRow = 0;
        file_->maxRows = 10;
        file_->rowCaching = 1;
        file_->primaryKey = -1;
        file_->primaryIndex = 0;
        EXPECT_EQ(ReadBody(std::string(c.line) + "\n").fields, 0);
        EXPECT_TRUE(BuildRuntime::errors.empty()) << BuildRuntime::errors[0].text;
        EXPECT_EQ(file_->fetchOneRow, c.fetchOneRow);
        EXPECT_EQ(file_->maxRows, c.maxRows);
        EXPECT_EQ(file_->rowCaching, c.rowCaching);
        EXPECT_EQ(file_->primaryKey, c.primaryKey);
        EXPECT_EQ(file_->primaryIndex, c.primaryIndex);
    }
    // AUTO_SYSTEM_FILE and AUTO_SYSTEM_FIELD are stored as given, outside the cases above.
    EXPECT_EQ(ReadBody("AUTO_SYSTEM_FILE 4\nAUTO_SYSTEM_FIELD 5\nTRANSLATE_OEM_TO_ANSI 1\n").fields, 0);
    EXPECT_EQ(file_->autoSystemFile, 4);
    EXPECT_EQ(file_->autoSystemField, 5);
    EXPECT_EQ(file_->oemToAnsi, 1);
}

TEST_F(IntReaderTest, BadLinesRaiseTheirErrors) {
    const std::string value = "Invalid INT File Value : ";
    // Raised for a line out of its order: an overlap end before its start or given twice, an
    // offset end with no offset start, or segment and index lines before any INDEX_NUMBER.
    const std::string sequence = "Invalid INT File Sequence : ";
    // Raised for a line that is no keyword of the field stage: header keywords, file layout
    // keywords and a known keyword in lower case all get it once the header is over.
    const std::string word = "Invalid INT file Key word : ";
    // Carries no value; raised for index numbers 0 and 5000, for a new INDEX_NUMBER before all
    // announced segments are listed, and at end of file inside an index.
    const Error description{25000, "Invalid INT File Index Description "};
    struct Case {
        std::string body;
        uint16_t result;
        std::vector<Error> errors;
    };
    // Result 65535 means reading stopped; 0 means it went on to the end with the error raised. A
    // refused FIELD_NUMBER (past the fields, going backwards, or a word) goes on, and so do bad
    // table lines, numbers outside 32 bits such as 2147483648 included. INDEX_SEGMENT_FIELD 99
    // raises 4278 and an extra segment raises 4281, both going on.
    std::vector<Case> cases = {
        // Field lines: stop, or go on with the error pending.
        {"FIELD_NUMBER 1\nFIELD_PRECISION 3\n", 65535, {{25000, value + "3"}}},
        {"FIELD_NUMBER 1\nFIELD_LENGTH 0\n", 65535, {{25000, value + "0"}}},
        {"FIELD_NUMBER 1\nFIELD_LENGTH 99999999\n", 65535, {{25000, value + "99999999"}}},
        {"FIELD_NUMBER 1\nFIELD_LENGTH abc\n", 65535, {{25000, value + "abc"}}},
        {"FIELD_NUMBER 1\nFIELD_LENGTH 99999999999\n", 65535, {{25000, value + "99999999999"}}},
        {"FIELD_NUMBER 1\nFIELD_TYPE 4\n", 65535, {{25000, value + "4"}}},
        {"FIELD_NUMBER 1\nCOLUMN_TYPE 8\n", 65535, {{25000, value + "8"}}},
        {"FIELD_NUMBER 1\nFIELD_INDEX -1\n", 65535, {{25000, value + "-1"}}},
        {"FIELD_NUMBER 1\nFIELD_RELATED_FILE -1\n", 65535, {{25000, value + "-1"}}},
        {"FIELD_NUMBER 1\nFIELD_RELATED_FIELD -2x\n", 65535, {{25000, value + "-2x"}}},
        {"FIELD_NUMBER 1\nFIELD_NATIVE_LENGTH 0\n", 65535, {{25000, value + "0"}}},
        {"FIELD_NUMBER 1\nFIELD_AUTOINCREMENT_TYPE 2\n", 65535, {{25000, value + "2"}}},
        {"FIELD_NUMBER 1\nTEXT_NUMBER_SEGMENTS 0\n", 65535, {{25000, value + "0"}}},
        {"FIELD_NUMBER 1\nTEXT_NUMBER_SEGMENTS 100000\n", 65535, {{25000, value + "100000"}}},
        {"FIELD_NUMBER 99\n", 0, {{25000, value + "99"}}},
        {"FIELD_NUMBER 2\nFIELD_NUMBER 1\n", 0, {{25000, value + "1"}}},
        {"FIELD_NUMBER 1\nFIELD_NUMBER one\n", 0, {{25000, value + "one"}}},
        {"FIELD_NUMBER 1\nDISPLAY_TWO_DIGIT_YEAR MAYBE\n", 0, {{25000, value + "MAYBE"}}},
        // Overlaps.
        {"FIELD_NUMBER 11\nFIELD_OVERLAP_START 0\n", 65535, {{25000, value + "0"}}},
        {"FIELD_NUMBER 11\nFIELD_OVERLAP_START 999\n", 65535, {{25000, value + "999"}}},
        {"FIELD_NUMBER 11\nFIELD_OVERLAP_START 1\nFIELD_OVERLAP_START 1\n", 65535,
         {{25000, sequence + "FIELD_OVERLAP_START"}}},
        {"FIELD_NUMBER 11\nFIELD_OVERLAP_END 2\n", 65535, {{25000, sequence + "FIELD_OVERLAP_END"}}},
        {"FIELD_NUMBER 11\nFIELD_OVERLAP_START 3\nFIELD_OVERLAP_END 2\n", 65535, {{25000, value + "2"}}},
        {"FIELD_NUMBER 11\nFIELD_OVERLAP_START 1\nFIELD_OVERLAP_END 2\nFIELD_OVERLAP_END 3\n", 65535,
         {{25000, sequence + "FIELD_OVERLAP_END"}}},
        {"FIELD_NUMBER 1\nFIELD_OVERLAP_OFFSET_END 2\n", 0, {{25000, sequence + "FIELD_OVERLAP_OFFSET_END"}}},
        {"FIELD_NUMBER 1\nFIELD_OVERLAP_OFFSET_START -1\n", 0, {{25000, value + "-1"}}},
        // Inverse keys: a column that is no field.
        {"FIELD_NUMBER 1\nINVERSE_KEYD MISSING\n", 65535, {{4278, "MISSING"}}},
        // Indexes.
        {"INDEX_NUMBER 0\n", 65535, {description}},
        {"INDEX_NUMBER 5000\n", 65535, {description}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 1\nINDEX_NUMBER 2\n", 65535, {description}},
        {"INDEX_NUMBER_SEGMENTS 1\n", 65535, {{25000, value + "1"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS -1\n", 65535, {{25000, value + "-1"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 5000\n", 65535, {{25000, value + "5000"}}},
        {"INDEX_SEGMENT_FIELD 1\n", 65535, {{25000, sequence + "INDEX_SEGMENT_FIELD"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD -1\n", 65535, {{25000, value + "-1"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 99\n", 0, {{4278, "99"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_FIELD 2\n", 0, {{4281, "1"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_CASE USED\n", 65535,
         {{25000, sequence + "INDEX_SEGMENT_CASE"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_CASE SOMETIMES\n", 0,
         {{4278, "SOMETIMES"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_DIRECTION UP\n", 0,
         {{4278, "UP"}}},
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_NATIVE_CREATED 2\nINDEX_SEGMENT_FIELD 1\n", 0, {{4278, "2"}}},
        {"INDEX_NATIVE_CREATED 1\n", 65535, {{25000, sequence + "INDEX_NATIVE_CREATED"}}},
        {"INDEX_NAME idx\n", 65535, {{25000, sequence + "INDEX_NAME"}}},
        // A file that ends inside an index.
        {"INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 2\nINDEX_SEGMENT_FIELD 1\n", 65535, {description}},
        // Table lines go on.
        {"SET_MODE MAYBE\n", 0, {{25000, value + "MAYBE"}}},
        {"ROW_CACHING 1\n", 0, {{25000, value + "1"}}},
        {"MAX_QUERY_ROWS -1\n", 0, {{25000, value + "-1"}}},
        {"PRIMARY_INDEX -2\n", 0, {{25000, value + "-2"}}},
        {"PRIMARY_KEY -2147483649\n", 0, {{25000, value + "-2147483649"}}},
        {"FETCH_MODE 2147483648\n", 0, {{25000, value + "2147483648"}}},
        // Lines that cannot be taken stop the reading.
        {"FIELD_NUMBER 1\nFIELD_NAME\n", 65535, {{25000, value + "FIELD_NAME"}}},
        {"FIELD_NUMBER 1\nGARBAGE\n", 65535, {{25000, word + "GARBAGE"}}},
        {"FIELD_NUMBER 1\nFIELD_NAME " + std::string(90, 'n') + "\n", 65535, {{25000, value + std::string(68, 'n')}}},
        {std::string("FIELD_NUMBER 1\nFIELD_LENGTH 1\0", 30) + "0\n", 65535, {{25000, value + "1"}}},
    };
    // Keywords refused after the header.
    for (const char* refused :
         {"DRIVER_NAME", "DATABASE_NAME", "TABLE_NAME", "SERVER_NAME", "FILE_COMPRESSION", "FILE_MAX_RECORDS",
          "FILE_MULTIUSER", "FILE_NUMBER_FIELDS", "FILE_NUMBER_INDEXES", "FILE_PHYSICAL_NAME", "FILE_RECORD_LENGTH",
          "FILE_RECORDS_USED", "FILE_REUSE_DELETED", "FILE_TRANSACTION", "FILE_TYPE", "FIELD_OFFSET", "INDEX_TYPE",
          "FIELD_IDDATATYPE", "FILE_FLAGS", "PAGE_SIZE", "LOGICAL_RECORD_LENGTH", "IGNORE_NULL_VALUES",
          "CHANGE_NON_UNIQUE_TO_UNIQUE", "USE_NATIVE_OPTIMIZATION", "INDEX_SEGMENT_FLAG", "FIELD_NATIVE_TYPE",
          "FIELD_NATIVE_OFFSET", "SCHEMA_NAME", "DB_NAME", "field_number"})
        cases.push_back({std::string("FIELD_NUMBER 1\n") + refused + " 1\n", 65535, {{25000, word + refused}}});

    // Each case starts from a new file, since an earlier case may have changed its fields and
    // indexes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FreshFile();
        BuildCustomer();
        EXPECT_EQ(ReadBody(c.body).fields, c.result);
        EXPECT_EQ(BuildRuntime::errors, c.errors);
    }
}

// Files written for other drivers carry words where numbers belong: a word
// reads as 0 and a number followed by text as its digits, with a warning in
// the trace that names the line. The rules of each line still apply.
TEST_F(IntReaderTest, WordsInNumberLinesReadAsTheirLeadingDigits) {
    BuildCustomer();
    // The trace collects the warnings compared after the read.
    runtime_test::FileTrace trace(dir_.File("trace.txt"), 0);
    Outcome outcome = Read(
        "DRIVER_NAME KVX_PG\nTABLE_NAME customer\nENCODING_ID 6 (UTF8)\nNUMBER_DF_FIELDS 10 fields\n"
        "FIELD_NUMBER 1\nFIELD_TYPE DATETIME\nFIELD_LENGTH 12abc\nFIELD_RELATED_FIELD x\n"
        "FIELD_NUMBER 2\nFIELD_INDEX  +1st\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1 segment\n"
        "INDEX_SEGMENT_FIELD 2 (NAME)\nPRIMARY_KEY 1x\nFETCH_MODE yes\nEPOCH_YEAR -\n");
    // 21: the header took its two numbers with trailing words, with warnings, instead of refusing
    // them.
    EXPECT_EQ(outcome.header, 21);
    EXPECT_EQ(outcome.fields, 0);
    EXPECT_TRUE(BuildRuntime::errors.empty()) << BuildRuntime::errors[0].text;
    EXPECT_EQ(header_.encodingId, 6);
    EXPECT_EQ(header_.numberOfDfFields, 10);
    EXPECT_EQ(Field(1).dataType, 0);
    EXPECT_EQ(Field(1).fieldLength, 12);
    EXPECT_EQ(Field(1).relatedField, 0);
    // "  +1st" keeps a blank and a plus sign before its digit and still reads as 1.
    EXPECT_EQ(Field(2).fieldIndex, 1);
    ASSERT_EQ(Index(1).numIndexSegments, 1);
    EXPECT_EQ(Index(1).indexSegments[0].segmentField, 2);
    EXPECT_EQ(file_->primaryKey, 1);
    EXPECT_EQ(file_->fetchOneRow, 0);
    // "-" has no digits and reads as 0.
    EXPECT_EQ(file_->epochDay, 0);

    std::vector<std::string> warnings;
    // Only WARNING lines are kept; other trace lines are not compared.
    for (const std::string& line : trace.Body())
        if (line.rfind("WARNING: ", 0) == 0) warnings.push_back(line);
    const std::string start = "WARNING: INT file line \"";
    const std::string end = "\": the value is not a plain number and reads as ";
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            start + "ENCODING_ID 6 (UTF8)" + end + "6",
                            start + "NUMBER_DF_FIELDS 10 fields" + end + "10",
                            start + "FIELD_TYPE DATETIME" + end + "0",
                            start + "FIELD_LENGTH 12abc" + end + "12",
                            start + "FIELD_RELATED_FIELD x" + end + "0",
                            start + "FIELD_INDEX  +1st" + end + "1",
                            start + "INDEX_NUMBER_SEGMENTS 1 segment" + end + "1",
                            start + "INDEX_SEGMENT_FIELD 2 (NAME)" + end + "2",
                            start + "PRIMARY_KEY 1x" + end + "1",
                            start + "FETCH_MODE yes" + end + "0",
                            start + "EPOCH_YEAR -" + end + "0",
                        }));
}

TEST_F(IntReaderTest, ValueErrorsThatGoOnLeaveTheStateAsItWas) {
    BuildCustomer();
    // The second FIELD_NUMBER 2 is refused; the lines after it still
    // describe field 2. EPOCH_YEAR -5 leaves the epoch unset.
    EXPECT_EQ(ReadBody("FIELD_NUMBER 2\nFIELD_NUMBER 2\nFIELD_RELATED_FILE 9\nEPOCH_YEAR -5\n").fields, 0);
    // Both value errors are raised, and reading still reaches the end with 0.
    EXPECT_EQ(BuildRuntime::errors,
              (std::vector<Error>{{25000, "Invalid INT File Value : 2"}, {25000, "Invalid INT File Value : -5"}}));
    EXPECT_EQ(Field(2).relatedFile, 9);
    EXPECT_EQ(file_->epochDay, -1);
}

TEST_F(IntReaderTest, FailureOfTheFieldArrayIsRaised) {
    // No field array: the store fails, and the open must see an error.
    EXPECT_EQ(ReadBody("FIELD_NUMBER 0\n").fields, 65535);
    // Without BuildCustomer the record has no field array, so FIELD_NUMBER 0 cannot be stored.
    ASSERT_FALSE(BuildRuntime::errors.empty());
    EXPECT_EQ(BuildRuntime::errors[0].number, 25000);
}

// ---- the stream ----

TEST_F(IntReaderTest, ScopeClosesWhatItOpenedAndNestedScopesReadTheirOwn) {
    std::string outerPath = dir_.File("outer.int");
    std::string innerPath = dir_.File("inner.int");
    WriteFile(outerPath, "FIELD_NUMBER 1\nFIELD_NUMBER 2\nFIELD_NUMBER 3\n");
    WriteFile(innerPath, "INDEX_NUMBER 7\n");
    char keyword[kIntLineSize], value[kIntLineSize];
    // Reads one line from whatever stream is current and returns its value.
    auto next = [&] {
        ReadIntLine(keyword, sizeof keyword, value, sizeof value);
        return std::string(value);
    };
    {
        IntFileScope outer;
        ASSERT_TRUE(outer.Open(outerPath.c_str()));
        EXPECT_EQ(next(), "1");
        {
            IntFileScope reader;  // opens nothing: reads the outer file
            EXPECT_EQ(next(), "2");
            // A scope that opens its own file reads from it until it closes; then the outer file
            // resumes at its next line.
            IntFileScope inner;
            ASSERT_TRUE(inner.Open(innerPath.c_str()));
            EXPECT_EQ(next(), "7");
        }
        EXPECT_EQ(next(), "3");
        // IntFileDoneAndClose closes the current stream and records it in intFileDone; the outer
        // scope then finds nothing open.
        IntFileDoneAndClose();
        EXPECT_EQ(BuildRuntime::intFileDone, 1);
        EXPECT_FALSE(outer.IsOpen());
        EXPECT_EQ(ReadIntLine(keyword, sizeof keyword, value, sizeof value), 65535);
    }
    {
        IntFileScope scope;
        ASSERT_TRUE(scope.Open(outerPath.c_str()));
        // Left by an early return: the scope closes it.
    }
    // No stream stays current once the last scope is gone.
    EXPECT_EQ(CurrentIntStream(), nullptr);
    EXPECT_EQ(ReadIntLine(keyword, sizeof keyword, value, sizeof value), 65535);

    IntFileScope missing;
    // Open returns false for a file that does not exist.
    EXPECT_FALSE(missing.Open(dir_.File("none.int").c_str()));
}

TEST_F(IntReaderTest, WindowsSeparatorsAreAccepted) {
    std::filesystem::create_directories(dir_.File("data"));
    WriteFile(dir_.File("data/customer.int"), "DRIVER_NAME KVX_PG\nFIELD_NUMBER 1\n");
    // The folder part after the test folder is written with backslashes and still finds
    // data/customer.int.
    std::string path = dir_.Path() + "\\data\\customer.int";
    IntFileScope scope;
    ASSERT_TRUE(scope.Open(path.c_str()));
    IntFileHeader header;
    ClearIntFileHeader(&header);
    EXPECT_EQ(ParseIntHeader(&header), 21);
}

// Only regular files are read: a link to an endless device, a FIFO without
// a writer or a folder is refused at once instead of holding the reader.
TEST_F(IntReaderTest, OnlyRegularFilesAreOpened) {
    // A FIFO, a link to /dev/zero and a folder, each named like an ".int" file, are all refused.
    ASSERT_EQ(mkfifo(dir_.File("piped.int").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_.File("endless.int"));
    std::filesystem::create_directories(dir_.File("folder.int"));
    WriteFile(dir_.File("plain.int"), "DRIVER_NAME KVX_PG\n");
    // linked.int points at a regular file and must open.
    std::filesystem::create_symlink(dir_.File("plain.int"), dir_.File("linked.int"));
    for (const char* name : {"piped.int", "endless.int", "folder.int"}) {
        SCOPED_TRACE(name);
        IntFileScope scope;
        EXPECT_FALSE(scope.Open(dir_.File(name).c_str()));
        // A refused open leaves no current stream.
        EXPECT_EQ(CurrentIntStream(), nullptr);
    }
    IntFileScope scope;
    EXPECT_TRUE(scope.Open(dir_.File("linked.int").c_str())) << "a link to a regular file is read";
}

TEST_F(IntReaderTest, OneIntFileIsReadAtATime) {
    std::string path = dir_.File("first.int");
    WriteFile(path, "FIELD_NUMBER 1\nFIELD_NUMBER 2\n");
    std::atomic<bool> otherEntered{false};
    std::atomic<uint16_t> otherRead{0};
    std::thread other;
    {
        IntFileScope scope;
        ASSERT_TRUE(scope.Open(path.c_str()));
        other = std::thread([&] {
            char keyword[kIntLineSize], value[kIntLineSize];
            // Waits for the first scope; then no file is open for it.
            otherRead = ReadIntLine(keyword, sizeof keyword, value, sizeof value);
            IntFileScope mine;
            otherEntered = true;
        });
        // 50 ms give the other thread time to get past ReadIntLine if it were not held;
        // otherEntered still false shows it is waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(otherEntered.load());
        char keyword[kIntLineSize], value[kIntLineSize];
        // The first scope reads its own first line while the other thread waits.
        EXPECT_EQ(ReadIntLine(keyword, sizeof keyword, value, sizeof value), 21);
        EXPECT_STREQ(value, "1");
    }
    other.join();
    EXPECT_TRUE(otherEntered.load());
    // When the other thread ran, the first file was closed, so its read found nothing: 65535.
    EXPECT_EQ(otherRead.load(), 65535);
}

// ---- the writer: what it writes reads back as the same definition ----

std::string Lower(const std::string& text) { return Utf8ToLower(text.data(), text.size()); }

// The members of a record that an ".int" file carries, as one text.
std::string Definition(const CDriverFile& f) {
    // Names, file options, every field from 0 to numFields and every index with its segments, so
    // two records compare as one string.
    std::string d = std::string(f.tableName) + "|" + f.databaseName + "|" + f.ownerName + "|" + f.namespaceName;
    auto add = [&d](const char* what, long value) { d += std::string(" ") + what + "=" + std::to_string(value); };
    add("fields", f.numFields);
    add("pk", f.primaryKey);
    add("pi", f.primaryIndex);
    add("oem", f.oemToAnsi);
    add("one", f.fetchOneRow);
    add("rows", f.maxRows);
    add("cache", f.rowCaching);
    add("2dy", f.twoDigitYear);
    add("sys", f.systemFile);
    for (int32_t k = 0; k <= f.numFields; ++k) {
        const CDriverField& x = f.fields[k];
        d += "\n" + std::to_string(k) + ":" + (x.fieldName ? x.fieldName : "");
        add("type", x.dataType);
        add("len", x.fieldLength);
        add("native", x.nativeLength);
        add("index", x.fieldIndex);
        add("ovl", x.startOverlap);
        add("ovlEnd", x.endOverlap);
        add("offStart", x.startOffSet);
        add("offEnd", x.endOffSet);
        add("partial", x.partialOverlap);
        add("rel", x.relatedFile);
        add("relField", x.relatedField);
        add("2dy", x.twoDigitYear);
        add("identity", x.isIdentity);
        // Inverse keys print by column name, so the comparison holds even if entries sit at other
        // positions; a negative entry prints as "-".
        for (int32_t entry : {x.inverseKeyD, x.inverseKeyC, x.inverseKeyB})
            d += std::string(" inv=") + (entry >= 0 ? f.inverseKeyColumns[entry].invkName : "-");
    }
    // Indexes count from 1 to numIndexes.
    for (int32_t i = 1; i <= f.numIndexes; ++i) {
        const CDriverIndex& x = f.indexes[i];
        d += "\nindex " + std::to_string(i) + ":" + (x.nativeName ? x.nativeName : "-");
        for (int32_t s = 0; s < x.numIndexSegments; ++s)
            d += " " + std::to_string(x.indexSegments[s].segmentField) + "/" +
                 std::to_string(x.indexSegments[s].segmentDirection) + "/" +
                 std::to_string(x.indexSegments[s].segmentCase);
    }
    return d;
}

class IntWriterTest : public IntReaderTest {
protected:
    // The write-failure step and the scripting settings are process-wide, so each test puts them
    // back.
    void TearDown() override {
        SetIntWriteFailure(0);
        g_DriverSettings.m_ScriptingMode = false;
        g_DriverSettings.m_IntFileScript.clear();
        IntReaderTest::TearDown();
    }
    // The customer record read from text, as the open leaves it.
    void ReadCustomer(const std::string& text) {
        FreshFile();
        BuildCustomer();
        Outcome outcome = Read(text);
        ASSERT_EQ(outcome.fields, 0);
        ASSERT_TRUE(BuildRuntime::errors.empty()) << BuildRuntime::errors[0].text;
        // The header values the open copies into the record: encoding, field count and the names.
        file_->encodingId = header_.encodingId;
        file_->numFieldsActual = header_.numberOfDfFields;
        CopyHeaderNames();
        // Opened from an ".int" of the test's folder: the writer's folder.
        std::free(file_->intFilePath);
        // The writer writes only inside the folder of this path, so it points into the test's
        // folder.
        file_->intFilePath = strdup(dir_.File("customer.int").c_str());
    }
    void CopyHeaderNames() {
        std::strcpy(file_->tableName, header_.tableName);
        std::strcpy(file_->databaseName, header_.databaseName);
        std::strcpy(file_->ownerName, header_.ownerName);
        std::strcpy(file_->namespaceName, header_.pgNamespace);
        file_->omitServerName = 1;
    }
    std::string Format() {
        std::string text, refusal;
        // FormatIntFile returns false with its reason in refusal, which is shown when it does.
        EXPECT_TRUE(FormatIntFile(file_, &text, &refusal)) << refusal;
        return text;
    }
    std::vector<std::string> FilesIn(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A customer definition using most header, table, field, inverse-key, overlap and index lines that
// the reader takes.
constexpr const char* kFullCustomer =
    "DRIVER_NAME KVX_PG\nDB_NAME sales\nTABLE_NAME customer\nSCHEMA_NAME owner\nPG_NAMESPACE crm\n"
    "ENCODING_ID 6\nSYSTEM_FILE YES\nNUMBER_DF_FIELDS 7\nDISPLAY_TWO_DIGIT_YEAR YES\nPRIMARY_INDEX_NUMBER 1\n"
    "PRIMARY_KEY_INDEX_NUMBER 0\nTRANSLATE_OEM_TO_ANSI 1\nSET_MODE YES\nMAX_QUERY_ROWS 25\nROW_CACHING YES\n"
    "EPOCH_YEAR 30\n"
    "FIELD_NUMBER 1\nFIELD_LENGTH 25\nCOLUMN_INDEX 1\nINVERSE_KEYD NAME_INVD\nINVERSE_KEYC NAME_INVC\n"
    "INVERSE_KEYB NAME_INVB\n"
    "FIELD_NUMBER 2\nINVERSE_KEY CITY_INV\nFIELD_RELATED_FILE 12\nFIELD_RELATED_FIELD 3\n"
    "FIELD_NUMBER 4\nDISPLAY_TWO_DIGIT_YEAR YES\nCOLUMN_NATIVE_LENGTH 4\n"
    "FIELD_NUMBER 5\nCOLUMN_TYPE 5\nFIELD_LENGTH 2000\n"
    "FIELD_NUMBER 6\nCOLUMN_AUTONUMBER_TYPE 1\n"
    "FIELD_NUMBER 7\nCOLUMN_NAME OVL\nFIELD_OVERLAP_START 1\nFIELD_OVERLAP_OFFSET_START 2\nFIELD_OVERLAP_END 2\n"
    "FIELD_OVERLAP_OFFSET_END 3\n"
    "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 2\nINDEX_NATIVE_CREATED 1\nINDEX_SEGMENT_FIELD 1\n"
    "INDEX_SEGMENT_CASE IGNORED\nINDEX_SEGMENT_FIELD 0\n"
    "INDEX_NUMBER 2\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 2\nINDEX_SEGMENT_DIRECTION DESCENDING\n";

TEST_F(IntWriterTest, WrittenFileReadsBackAsTheSameDefinition) {
    const std::vector<std::string> fixtures = {
        kFullCustomer,
        "DRIVER_NAME KVX_PG\nTABLE_NAME customer\nSET_MODE NO\n",
        "DRIVER_NAME KVX_PG\nTABLE_NAME customer\nENCODING_ID -1\nMAX_QUERY_ROWS 0\nROW_CACHING NO\n"
        "FIELD_NUMBER 3\nFIELD_LENGTH 8\nFIELD_NUMBER 5\nCOLUMN_TYPE 7\n"
        "INDEX_NUMBER 3\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 3\n",
    };
    for (const std::string& fixture : fixtures) {
        SCOPED_TRACE(fixture);
        ReadCustomer(fixture);
        // The definition as read from the fixture, compared with the one read back from the
        // written text.
        const std::string first = Definition(*file_);
        const std::string written = Format();
        // The written text is read into a new file, so matching definitions show it carries
        // everything the fixture set.
        ReadCustomer(written);
        EXPECT_EQ(Definition(*file_), first) << written;
        // Writing the reread record again gives the same text, so the format is stable.
        EXPECT_EQ(Format(), written);
    }
}

TEST_F(IntWriterTest, EpochYearIsWrittenAsTheYearRead) {
    struct Case {
        int32_t epochDay;
        const char* line;  // none: no EPOCH_YEAR line
    };
    // The open makes the year the day number of 31 December of that year.
    const std::vector<Case> cases = {
        {-1, nullptr}, {0, nullptr}, {30, "EPOCH_YEAR 30"}, {kDay19000101 + 11321, "EPOCH_YEAR 30"},
        {kDay19000101 + 36523, "EPOCH_YEAR 99"},
    };
    ReadCustomer("DRIVER_NAME KVX_PG\nTABLE_NAME customer\n");
    // -1 and 0 write no line and 30 is written as is; kDay19000101 + 11321 is the day of 31
    // December 1930 and is written as 30.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epochDay);
        file_->epochDay = c.epochDay;
        const std::string text = Format();
        const size_t at = text.find("EPOCH_YEAR");
        if (!c.line) {
            EXPECT_EQ(at, std::string::npos) << text;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << text;
        // The line runs from the keyword to its line end.
        EXPECT_EQ(text.substr(at, text.find('\n', at) - at), c.line);
    }
}

TEST_F(IntWriterTest, LinesTheReaderCouldNotReadBackAreRefused) {
    ReadCustomer(kFullCustomer);
    const std::string path = dir_.File("kept.int");
    WriteFile(path, "old\n");
    struct Case {
        std::function<void(CDriverFile&)> change;
        const char* says;
    };
    // A 75-byte table name makes an 86-byte line, past the reader's 79; a line break would split
    // the line; a trailing blank would be trimmed by the reader; an empty value or an empty
    // inverse-key column name could not be read back.
    const std::vector<Case> cases = {
        {[](CDriverFile& f) { std::memset(f.tableName, 't', 75); }, "longer than 79 bytes"},
        {[](CDriverFile& f) { std::strcpy(f.tableName, "two\nlines"); }, "line break"},
        {[](CDriverFile& f) { std::strcpy(f.namespaceName, "crm\r"); }, "line break"},
        {[](CDriverFile& f) { std::strcpy(f.databaseName, "sales "); }, "lose the end"},
        {[](CDriverFile& f) { f.tableName[0] = '\0'; }, "TABLE_NAME has no value"},
        {[](CDriverFile& f) { f.inverseKeyColumns[0].invkName[0] = '\0'; }, "Field 1: INT file line INVERSE_KEYD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ReadCustomer(kFullCustomer);
        c.change(*file_);
        BuildRuntime::errors.clear();
        BuildRuntime::pending = 0;
        // One 25000 names the problem, and kept.int keeps its old text.
        EXPECT_EQ(WriteIntFile(file_, path.c_str()), kIntWriteFailed);
        ASSERT_EQ(BuildRuntime::errors.size(), 1u);
        EXPECT_EQ(BuildRuntime::errors[0].number, 25000);
        EXPECT_NE(BuildRuntime::errors[0].text.find(c.says), std::string::npos) << BuildRuntime::errors[0].text;
        EXPECT_EQ(runtime_test::ReadFile(path), "old\n");
    }
}

TEST_F(IntWriterTest, FileIsReplacedWholeOrNotAtAll) {
    ReadCustomer(kFullCustomer);
    const std::string expected = Format();
    std::filesystem::create_directories(dir_.File("Data"));
    const std::string path = dir_.File("Data/cust.int");
    WriteFile(path, "old\n");
    // The old file gets 0640 so the replacement can be seen to keep it.
    chmod(path.c_str(), 0640);
    // Each step of the replacement failing: creating the temporary file,
    // writing, closing, renaming.
    for (int step : {1, 2, 3, 4}) {
        SCOPED_TRACE(step);
        BuildRuntime::errors.clear();
        BuildRuntime::pending = 0;
        // SetIntWriteFailure makes the given step fail: 1 creating the temporary, 2 writing, 3
        // closing, 4 renaming.
        SetIntWriteFailure(step);
        EXPECT_EQ(WriteIntFile(file_, path.c_str()), kIntWriteFailed);
        ASSERT_EQ(BuildRuntime::errors.size(), 1u);
        EXPECT_EQ(BuildRuntime::errors[0].number, 25000);
        EXPECT_NE(BuildRuntime::errors[0].text.find(path), std::string::npos) << BuildRuntime::errors[0].text;
        EXPECT_EQ(runtime_test::ReadFile(path), "old\n");
        // No temporary is left beside the old file after any failed step.
        EXPECT_EQ(FilesIn(dir_.File("Data")), std::vector<std::string>{"cust.int"});
    }
    SetIntWriteFailure(0);
    BuildRuntime::errors.clear();
    BuildRuntime::pending = 0;
    // A name in other letters finds the file; the answer is the lower-cased key.
    std::string fullPath;
    const std::string upper = dir_.Path() + "\\DATA\\CUST.INT";
    EXPECT_EQ(WriteIntFile(file_, upper.c_str(), &fullPath), 0);
    EXPECT_TRUE(BuildRuntime::errors.empty());
    EXPECT_EQ(runtime_test::ReadFile(path), expected);
    // The key lower-cases the test folder too and uses forward slashes.
    EXPECT_EQ(fullPath, Lower(dir_.Path()) + "/data/cust.int");
    struct stat written {};
    ASSERT_EQ(stat(path.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 0777, 0640u) << "the old file's permissions stay";
    // A new file in an existing folder is named in lower case.
    EXPECT_EQ(WriteIntFile(file_, (dir_.File("Data") + "/New.INT").c_str()), 0);
    // New.INT was written as new.int.
    EXPECT_EQ(runtime_test::ReadFile(dir_.File("Data/new.int")), expected);
    // A folder that does not exist: nothing is written, the error says why.
    EXPECT_EQ(WriteIntFile(file_, dir_.File("none/cust.int").c_str()), kIntWriteFailed);
    EXPECT_EQ(ErrorNumbers(), std::vector<int32_t>{25000});
}

// The end of a structure edit prepares the file before the server commits:
// the old file stays whole beside the prepared one until it is placed, and
// a prepared file never placed leaves nothing behind.
TEST_F(IntWriterTest, PreparedFileReplacesTheOldOneOnlyWhenPlaced) {
    ReadCustomer(kFullCustomer);
    const std::string expected = Format();
    const std::string folder = dir_.File("Data"), path = folder + "/cust.int";
    std::filesystem::create_directories(folder);
    WriteFile(path, "old\n");
    {
        PreparedIntFile dropped;
        // Preparing writes the temporary beside the old file, which keeps its text, so the folder
        // holds two files.
        EXPECT_EQ(PrepareIntFile(file_, path.c_str(), &dropped), 0);
        EXPECT_EQ(runtime_test::ReadFile(path), "old\n");
        EXPECT_EQ(FilesIn(folder).size(), 2u);
    }
    // Destroying a PreparedIntFile that was never placed removed its temporary.
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"cust.int"});
    EXPECT_EQ(runtime_test::ReadFile(path), "old\n");

    PreparedIntFile placed;
    EXPECT_EQ(PrepareIntFile(file_, path.c_str(), &placed), 0);
    // Key is the lower-cased path the file will take.
    EXPECT_EQ(placed.Key(), Lower(path));
    // Place renames the temporary over the old file, leaving one file.
    EXPECT_TRUE(placed.Place());
    EXPECT_EQ(runtime_test::ReadFile(path), expected);
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"cust.int"});
    EXPECT_TRUE(BuildRuntime::errors.empty());
}

// A temporary file waits locked by its writer: the next write in the folder
// removes the temporaries nobody holds (their writer died before placing
// them) and keeps those a live writer holds, and files of other names.
TEST_F(IntWriterTest, TemporariesOfDeadWritersAreRemoved) {
    ReadCustomer(kFullCustomer);
    const std::string folder = dir_.Path();
    WriteFile(dir_.File(".kvx_int_999999_dead01"), "left by a killed End\n");
    WriteFile(dir_.File(".kvx_int_other"), "not a name of this writer\n");
    PreparedIntFile held;
    ASSERT_EQ(PrepareIntFile(file_, dir_.File("held.int").c_str(), &held), 0);
    // The record was read from customer.int.
    const std::vector<std::string> names = FilesIn(folder);
    // The dead temporary is already gone: preparing held.int cleared it. What remains is the held
    // temporary, the other-named file and customer.int.
    ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
    const std::string waiting = names[0];
    // The writer names its temporaries ".kvx_int_", its process id and an underscore; the leading
    // dot sorts it first.
    EXPECT_EQ(waiting.rfind(".kvx_int_" + std::to_string(getpid()) + "_", 0), 0u) << waiting;
    EXPECT_EQ(names, (std::vector<std::string>{waiting, ".kvx_int_other", "customer.int"}));

    // next.int is written while held's temporary is still locked, and the temporary stays.
    EXPECT_EQ(WriteIntFile(file_, dir_.File("next.int").c_str()), 0);
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{waiting, ".kvx_int_other", "customer.int", "next.int"}));
    EXPECT_TRUE(held.Place());
    // Placing renamed the temporary to held.int.
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{".kvx_int_other", "customer.int", "held.int", "next.int"}));
}

// A table's ".int" is written only inside the folder of the ".int" it was
// opened from: a name that leaves it (a parent folder by either separator,
// an absolute path elsewhere, a link to another folder) is refused with
// 25000 naming the rule, and nothing is written outside.
TEST_F(IntWriterTest, NamesLeavingTheFolderAreRefused) {
    ReadCustomer(kFullCustomer);
    runtime_test::TempDir outside;
    // The outside folder's own name, so the relative names below climb into it.
    const std::string away = std::filesystem::path(outside.Path()).filename().string();
    std::filesystem::create_directory_symlink(outside.Path(), dir_.File("link"));
    std::filesystem::create_directories(dir_.File("sub"));
    // Parent folders by slash or by backslash, an absolute path elsewhere, a link inside that
    // points outside, a path that leaves through a subfolder, and /tmp.
    const std::vector<std::string> names = {"../" + away + "/x",    "..\\" + away + "\\x", outside.File("x.int"),
                                            "link/x.int",           "sub/../../" + away + "/x", "/tmp/x.int"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        BuildRuntime::errors.clear();
        BuildRuntime::pending = 0;
        EXPECT_EQ(WriteIntFile(file_, name.c_str()), kIntWriteFailed);
        ASSERT_EQ(BuildRuntime::errors.size(), 1u);
        EXPECT_EQ(BuildRuntime::errors[0].number, 25000);
        EXPECT_NE(BuildRuntime::errors[0].text.find("only inside the folder"), std::string::npos)
            << BuildRuntime::errors[0].text;
        // The outside folder stays empty.
        EXPECT_TRUE(FilesIn(outside.Path()).empty());
    }
    // Inside the folder a folder part is fine, relative or absolute.
    BuildRuntime::errors.clear();
    BuildRuntime::pending = 0;
    // A relative name is taken from the folder of intFilePath.
    EXPECT_EQ(WriteIntFile(file_, "sub/inner.int"), 0);
    EXPECT_EQ(WriteIntFile(file_, dir_.File("sub/../top.int").c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_.File("sub/inner.int")));
    EXPECT_TRUE(std::filesystem::exists(dir_.File("top.int")));

    // Every spelling the reader finds is the folder: other letters than the
    // disk's, a link to it and the link's real path.
    std::filesystem::create_directories(dir_.File("Data"));
    std::filesystem::create_directory_symlink(dir_.File("Data"), dir_.File("lnk"));
    std::free(file_->intFilePath);
    // intFilePath spells the folder in lower case while the disk has Data.
    file_->intFilePath = strdup(dir_.File("data/customer.int").c_str());
    EXPECT_EQ(WriteIntFile(file_, "spelled.int"), 0);
    EXPECT_EQ(WriteIntFile(file_, dir_.File("DATA/upper.int").c_str()), 0);
    std::free(file_->intFilePath);
    // Opened through the link; a write by the real path counts as inside.
    file_->intFilePath = strdup(dir_.File("lnk/customer.int").c_str());
    EXPECT_EQ(WriteIntFile(file_, dir_.File("Data/real.int").c_str()), 0);
    EXPECT_EQ(FilesIn(dir_.File("Data")), (std::vector<std::string>{"real.int", "spelled.int", "upper.int"}));
    EXPECT_TRUE(BuildRuntime::errors.empty());
    // From the linked folder a parent folder is still refused.
    EXPECT_EQ(WriteIntFile(file_, "../x.int"), kIntWriteFailed);
}

TEST_F(IntWriterTest, ScriptingModeCollectsTheTextAndTouchesNoFile) {
    ReadCustomer(kFullCustomer);
    const std::string expected = Format();
    g_DriverSettings.m_ScriptingMode = true;
    g_DriverSettings.m_IntFileScript = "before\n";
    std::string fullPath = "unset";
    // The text is appended after what the script already held.
    EXPECT_EQ(WriteIntFile(file_, dir_.File("script.int").c_str(), &fullPath), 0);
    EXPECT_EQ(g_DriverSettings.m_IntFileScript, "before\n" + expected);
    EXPECT_EQ(fullPath, "unset");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("script.int")));
}

TEST_F(IntWriterTest, NewTableNamesAndDirectFormTables) {
    struct Case {
        const char* physical;
        const char* table;
        const char* name;
    };
    // The base name is lower-cased and cut to 31 characters, its folder kept and lower-cased too,
    // and ".int" added; an empty physical name takes the table name.
    const std::vector<Case> cases = {
        {"C:\\Data\\CUSTOMER_MASTER_FILE_WITH_A_LONG_NAME", "x", "c:\\data\\customer_master_file_with_a_lon.int"},
        {"", "Orders", "orders.int"},
        {"/srv/Data/Items", "x", "/srv/data/items.int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::free(file_->physicalName);
        file_->physicalName = strdup(c.physical);
        std::strcpy(file_->tableName, c.table);
        EXPECT_EQ(NewTableIntName(file_), c.name);
    }
    // A table opened in the direct form has no ".int" to rewrite.
    std::free(file_->physicalName);
    // A physical name with no folder and no ".int" is the direct form.
    file_->physicalName = strdup("customer");
    EXPECT_FALSE(HasIntFile(file_));
    // Rewriting such a file returns 0 and creates nothing in the folder.
    EXPECT_EQ(RewriteIntFileOf(file_), 0);
    EXPECT_TRUE(FilesIn(dir_.Path()).empty());
}

}  // namespace
