// The file structure dump in its text and XML forms, over a small file
// record: a table without RECNUM, a field with and one without a default, an
// inverse-key column serving a case-insensitive index, and an index without
// segments.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/structure_dump.h"
#include "model/driver_file.h"
#include "runtime/trace.h"
#include "support/test_env.h"

namespace {

// Gives a strdup heap copy, so the record's strings sit on the heap like the calloc'd arrays in
// SetUp. FreeDriverFile in TearDown is the only release the fixture makes.
char* Copy(const char* text) { return strdup(text); }

// Builds field `number` with its native column at number - 1 and precision equal to its length.
// All four inverse-key links are set to -1, while field 2 gets 0 below. For example, MakeField(2,
// "name", 20, 0, 1043) gives nativeField 1 and the "precision 20" printed in the dump.
CDriverField MakeField(int32_t number, const char* name, int32_t length, int32_t type, int32_t oid) {
    CDriverField field{};
    field.fieldNum = number;
    field.fieldName = Copy(name);
    field.fieldLength = length;
    field.dfPrecision = length;
    field.dataType = type;
    field.nativeDataType = oid;
    field.nativeField = number - 1;
    field.inverseKeyField = field.inverseKeyC = field.inverseKeyD = field.inverseKeyB = -1;
    return field;
}

class StructureDump : public ::testing::Test {
protected:
    // Handle 7 and the four names set here become the dump's header, "File Structure of handle 7 -
    // <srv>.[db].[own].[tab]:".
    void SetUp() override {
        file_ = AllocateDriverFile();
        ASSERT_NE(file_, nullptr);
        file_->fileHandle = 7;
        std::strcpy(file_->serverName, "srv");
        std::strcpy(file_->databaseName, "db");
        std::strcpy(file_->ownerName, "own");
        std::strcpy(file_->tableName, "tab");
        file_->physicalName = Copy("/x/tab.int");
        // numFields is 2 but three slots are filled, because slot 0 holds RECNUM, which the dump
        // lists only when hasRecnum is set (see the RECNUM test).
        file_->numFields = 2;
        file_->numFieldsActual = 2;
        file_->primaryIndex = 2;
        file_->primaryKey = -1;
        file_->maxRows = 10;
        file_->retrieveRecByIndex = -1;

        // Three slots, numbered 0 to numFields, zeroed by calloc, so any member MakeField leaves
        // alone is 0.
        file_->fields = static_cast<CDriverField*>(std::calloc(3, sizeof(CDriverField)));
        file_->fields[0] = MakeField(0, "RECNUM", 10, 1, 20);
        file_->fields[1] = MakeField(1, "id", 4, 1, 23);
        file_->fields[1].fieldIndex = 1;
        file_->fields[1].offset = 1;
        // Offset 5 follows id's offset 1 plus its length 4. This field also carries the only
        // default and the only nullable flag.
        file_->fields[2] = MakeField(2, "name", 20, 0, 1043);
        file_->fields[2].nullable = 1;
        file_->fields[2].offset = 5;
        file_->fields[2].defaultValue = Copy("zz");
        // Ties field 2 to inverse-key column 0 through inverseKeyField and inverseKeyC. In the XML
        // form this shows as inverseKeyField 0 on the field and on index 1's segment.
        file_->fields[2].inverseKeyField = file_->fields[2].inverseKeyC = 0;

        file_->numInvKFields = 1;
        file_->inverseKeyColumns = static_cast<CInverseKeyColumn*>(std::calloc(1, sizeof(CInverseKeyColumn)));
        CInverseKeyColumn& inverse = file_->inverseKeyColumns[0];
        inverse.invkName = Copy("NAME_INVC");
        // The column is derived from field 2. caseSegment 1 is printed as "case 1". bufferLength
        // 80 is absent from the expected text line.
        inverse.invFromFieldNum = 2;
        inverse.fieldLength = 20;
        inverse.bufferLength = 80;
        inverse.nullable = 1;
        inverse.nativeField = 2;
        inverse.dfPrecision = 20;
        inverse.caseSegment = 1;

        // Index 0 has no segments, 1 is the name without regard to case, 2 the id.
        file_->numIndexes = 2;
        // numIndexes is 2 but indexes 0 to 2 exist. Every nativeIndex starts at -1, so only index
        // 2, given 0 and a native name below, reports one.
        file_->indexes = static_cast<CDriverIndex*>(std::calloc(3, sizeof(CDriverIndex)));
        for (int32_t i = 0; i < 3; ++i) file_->indexes[i].nativeIndex = -1;
        // Index 1 is over field 2 without regard to case, and index 2 is over id with case. Index
        // 0 keeps no segments and dumps as an empty segments pair.
        AddSegment(1, 2, 1);
        AddSegment(2, 1, 0);
        file_->indexes[2].nativeIndex = 0;
        file_->indexes[2].nativeName = Copy("tab_pkey");

        // The file is named after the running test, so tests never read each other's output.
        path_ = ::testing::TempDir() + "structure_dump_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        // The sink and level are swapped under the trace lock. Level 2 is the lowest that produces
        // a dump, as NothingBelowLevelTwo shows with level 1.
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.m_MainSink = MakeTraceSink(path_.c_str());
        ASSERT_NE(g_Tracer.m_MainSink, nullptr);
        g_Tracer.m_On = true;
        g_Tracer.m_Level = 2;
    }
    void TearDown() override {
        g_Tracer.Close();
        // The XML flag is global and the XML test sets it, so it is reset to keep later tests on
        // the text form.
        TraceDumpFileAsXml = false;
        FreeDriverFile(file_);
        std::remove(path_.c_str());
    }
    // Gives index `index` one segment over `field`, written identically into both indexSegments
    // and segments; `caseless` goes into segmentCase.
    void AddSegment(int32_t index, int32_t field, int32_t caseless) {
        CDriverIndex& entry = file_->indexes[index];
        entry.numIndexSegments = entry.numSegments = 1;
        entry.indexSegments = static_cast<CDriverSegment*>(std::calloc(1, sizeof(CDriverSegment)));
        entry.segments = static_cast<CDriverSegment*>(std::calloc(1, sizeof(CDriverSegment)));
        entry.indexSegments[0].segmentField = entry.segments[0].segmentField = field;
        entry.indexSegments[0].segmentCase = entry.segments[0].segmentCase = caseless;
    }
    std::vector<std::string> Lines() {
        // Flushes first so the file holds all output before the time stamps are stripped from each
        // line.
        g_Tracer.m_MainSink->Flush();
        return kvx_test::TraceLinesWithoutStamps(path_);
    }
    // Whether part occurs in lines as consecutive lines.
    static bool Contains(const std::vector<std::string>& lines, const std::vector<std::string>& part) {
        // std::search needs part's lines adjacent and in order, so an element that slipped between
        // two expected lines fails the check.
        return std::search(lines.begin(), lines.end(), part.begin(), part.end()) != lines.end();
    }

    CDriverFile* file_ = nullptr;
    std::string path_;
};

// Fifteen spaces and a tab, which prefix every dump line after the header.
const std::string kIndent = "               \t";

TEST_F(StructureDump, TextFormListsNamesCountsFieldsAndInverseKeys) {
    DumpFileStructureAtOpen(file_);
    // The name column is the longest name plus three. Here "name" is 4 wide, so "id" is padded to
    // 7. The text form prints no index lines.
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{
                  "File Structure of handle 7 - <srv>.[db].[own].[tab]:",
                  kIndent + "physicalName: \"/x/tab.int\"",
                  kIndent + "systemFile: 0  numFields: 2  numFieldsActual: 2  numInvKFields: 1  numIndexes: 2",
                  kIndent + "primaryIndex: 2  primaryKey: -1  maxRows: 10  retrieveRecByIndex: -1  oemToAnsi: 0",
                  kIndent + "Field 1   id     Length 4   nullable 0 computed 0 dfType 1  sqlType 23  identity 0 "
                            "precision 4   scale 0  fieldIndex 1   offset 1    partialOverlap 0",
                  kIndent + "Field 2   name   Length 20  nullable 1 computed 0 dfType 0  sqlType 1043 identity 0 "
                            "precision 20  scale 0  fieldIndex 0   offset 5    partialOverlap 0 default `zz`",
                  kIndent + "invField 0   NAME_INVC Field 2   Length 20  nullable 1 computed 0 dfType 0  precision 20  "
                            "scale 0  inverseKey 0   case 1",
              }));
}

TEST_F(StructureDump, RecnumTableListsFieldZeroAndWidensTheNames) {
    // With hasRecnum set, RECNUM (6 wide) is listed at lines[4], after the header and the three
    // attribute lines. It widens the name column to 9.
    file_->hasRecnum = 1;
    DumpFileStructure(file_);
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], kIndent +
                            "Field 0   RECNUM   Length 10  nullable 0 computed 0 dfType 1  sqlType 20  identity 0 "
                            "precision 10  scale 0  fieldIndex 0   offset 0    partialOverlap 0");
    // The first 20 characters after the indent show "id" padded with seven spaces to the width of
    // 9.
    EXPECT_EQ(lines[5].substr(kIndent.size(), 20), "Field 1   id       L");
}

TEST_F(StructureDump, XmlFormNestsOneElementPerLine) {
    TraceDumpFileAsXml = true;
    DumpFileStructureAtOpen(file_);
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "<tableAttributes>");
    EXPECT_TRUE(Contains(lines, {"  <fileHandle>7</fileHandle>", "  <physicalName>/x/tab.int</physicalName>",
                                 "  <serverName>srv</serverName>"}));
    EXPECT_TRUE(Contains(lines, {"  <oemToAnsi>0</oemToAnsi>", "</tableAttributes>", "<columnsAttributes>", "  <field>",
                                 "    <fieldNum>1</fieldNum>", "    <fieldName>id</fieldName>"}));
    // Field 1 has no default; field 2 has one; no field is an identity.
    EXPECT_TRUE(Contains(lines, {"    <nativeDataType>23</nativeDataType>", "    <nativeLength>0</nativeLength>"}));
    EXPECT_TRUE(Contains(lines, {"    <nativeDataType>1043</nativeDataType>", "    <defaultValue>zz</defaultValue>",
                                 "    <nativeLength>0</nativeLength>"}));
    EXPECT_TRUE(Contains(lines, {"    <partialOverlap>0</partialOverlap>", "    <inverseKeyField>0</inverseKeyField>",
                                 "  </field>", "</columnsAttributes>", "<invkAttributes>", "  <invk>",
                                 "    <invkPosition>0</invkPosition>", "    <invkName>NAME_INVC</invkName>"}));
    // hasRecnum stays 0 here, so field 0 gets no element.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "    <fieldNum>0</fieldNum>"), 0) << "no RECNUM field";
    // Index 0: an empty segments pair; index 1: its segment is served by
    // the inverse-key column 0; index 2: by the field itself.
    EXPECT_TRUE(
        Contains(lines, {"<indexesAttributes>", "  <index>", "    <indexNum>0</indexNum>",
                         "    <nativeIndex>-1</nativeIndex>", "    <segments>", "    </segments>", "  </index>"}));
    EXPECT_TRUE(Contains(lines, {"    <indexNum>1</indexNum>", "    <nativeIndex>-1</nativeIndex>", "    <segments>",
                                 "      <segmentPosition>0</segmentPosition>", "      <segmentField>2</segmentField>",
                                 "      <inverseKeyField>0</inverseKeyField>", "      <segmentCase>1</segmentCase>",
                                 "      <segmentDirection>0</segmentDirection>", "    </segments>"}));
    EXPECT_TRUE(Contains(
        lines, {"    <indexNum>2</indexNum>", "    <nativeIndex>0</nativeIndex>",
                "    <nativeName>tab_pkey</nativeName>", "    <segments>", "      <segmentPosition>0</segmentPosition>",
                "      <segmentField>1</segmentField>", "      <segmentCase>0</segmentCase>"}));
    // The indexes section closes the dump.
    EXPECT_EQ(lines.back(), "</indexesAttributes>");
}

TEST_F(StructureDump, NothingBelowLevelTwo) {
    g_Tracer.m_Level = 1;
    DumpFileStructureAtOpen(file_);
    EXPECT_TRUE(Lines().empty());
}

}  // namespace
