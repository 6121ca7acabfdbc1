// ".td" files: the exact bytes of an entry, a round trip of every record
// kind, and a reader that refuses damaged files (56 or 57) without reading
// or writing outside them; writes that leave the old file alone on failure.
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/df_index.h"
#include "model/table_definition.h"
#include "model/td_file.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"
#include "support/runtime_test_support.h"
#include "support/table_definition_checks.h"

namespace {

using kvx_test::ExpectSameDefinition;

using Bytes = std::vector<uint8_t>;

// Writes a little-endian 32-bit word at a byte offset. The vector must already be long enough.
void Put32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// Reads back a little-endian 32-bit word written by Put32.
uint32_t Get32(const Bytes& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

// The code the reader refuses bytes with; 0 when it accepts them.
int32_t ReadCode(const Bytes& bytes, size_t size, CTableDefinition* out = nullptr) {
    // When no target is given, the entry is read into this throwaway definition, so each call
    // starts from an empty one.
    CTableDefinition scratch;
    CTDFile file;
    try {
        // size can be smaller than the vector. This presents a truncated file without copying the
        // bytes.
        file.ReadEntry(bytes.data(), size, 0, out ? *out : scratch);
        return 0;
    } catch (const CDBMSException& error) {
        // Refusals must be kind 3. A wrong kind is recorded as a failure, but the code is still
        // returned.
        EXPECT_EQ(error.kind, 3u);
        return error.code;
    }
}
int32_t ReadCode(const Bytes& bytes) { return ReadCode(bytes, bytes.size()); }

Bytes Write(const CTableDefinition& table) {
    CTDFile file;
    // The returned bytes hold the entry followed by its extension block, as the round-trip test
    // shows.
    return file.WriteEntry(table);
}

// Any non-null defaultText sets hasDefault, so "" gives a default of zero length.
CColumnDefinition* Column(const char* name, uint32_t oid, uint32_t length, const char* defaultText = nullptr) {
    auto* column = new CColumnDefinition;
    std::strcpy(column->name, name);
    column->typeOid = oid;
    column->length = length;
    if (defaultText) {
        column->hasDefault = 1;
        std::strcpy(column->defaultText, defaultText);
    }
    return column;
}

CIndexSegment* Segment(int32_t field, int32_t position, uint8_t caseless, uint8_t lower, uint8_t descending,
                       uint32_t type, uint32_t oid) {
    // caseless becomes segmentCase, lower becomes lowerCase and descending becomes
    // segmentDirection.
    auto* segment = new CIndexSegment;
    segment->segmentField = field;
    segment->segmentPosition = position;
    segment->segmentCase = caseless;
    segment->lowerCase = lower;
    segment->segmentDirection = descending;
    segment->dataType = type;
    segment->typeOid = oid;
    return segment;
}

// A definition with something in every record kind: RECNUM, a name with an
// upper-case inverse-key column, a column with an empty default, a citext
// column; a unique, a lower() and a descending server index; an overlap.
std::unique_ptr<CTableDefinition> RichTable() {
    auto table = std::make_unique<CTableDefinition>();
    std::strcpy(table->tableName, "Orders");
    std::strcpy(table->schemaName, "sales");
    std::strcpy(table->tablespaceName, "fast");
    table->relationKind = 1;
    table->noLock = 1;
    table->reservedWord = 0;
    CTableOptions& o = table->options;
    std::strcpy(o.serverName, "db1");
    std::strcpy(o.databaseName, "shop");
    std::strcpy(o.ownerName, "sales");
    std::strcpy(o.namespaceName, "sales");
    o.databaseNameDefaulted = 1;
    o.systemFile = 0;
    o.encodingId = 6;
    o.numFieldsActual = 4;
    o.numInvKFields = 1;
    o.maxRows = 10;
    o.rowCaching = 1;
    o.hasRecnum = 1;
    o.indexHints = -1;
    o.retrieveRecByIndex = 1;
    o.primaryIndex = 0;
    o.primaryKey = 1;
    o.oemToAnsi = 1;
    o.epoch = 30;
    o.fileHandle = 77;

    // RECNUM is also the sequence column, set below, and it carries a sequence default.
    table->AddColumn(Column("RECNUM", kPgInt4, 10, "nextval('\"sales\".\"Orders_dfseq\"')"));
    table->columns[0]->hasSequenceDefault = 1;
    table->AddColumn(Column("name", kPgVarchar, 30, ""));  // a default of zero length
    table->AddColumn(Column("amount", kPgNumeric, 12));
    table->columns[2]->scale = 2;
    table->columns[2]->nullable = 0;
    table->AddColumn(Column("name_INVC", kPgVarchar, 30));
    // name_INVC is computed from column 1 ("name"). Field 1 names it as its inverse-key column.
    table->columns[3]->baseColumn = 1;
    table->columns[3]->isComputed = 1;
    table->AddColumn(Column("code", kPgCitext, 16384));
    table->columns[4]->autonumber = 1;
    table->sequenceColumn = 0;

    auto* pk = new CServerIndexDefinition;
    std::strcpy(pk->name, "orders_pk");
    pk->unique = 1;
    pk->dfIndexNumber = 0;
    pk->isConstraint = 1;
    pk->columns.push_back({0, 0, 0, 0});
    table->AddServerIndex(pk);
    auto* byName = new CServerIndexDefinition;
    std::strcpy(byName->name, "orders_name");
    std::strcpy(byName->tablespaceName, "idx");
    byName->columns.push_back({1, 0, 0, 1});
    byName->columns.push_back({0, 1, 1, 0});
    table->AddServerIndex(byName);
    // orders_pk is the primary-key server index. In the empty-definition layout this value is
    // written at offset 2636.
    table->primaryKeyIndex = 0;

    const char* names[] = {"RECNUM", "name", "amount", "code", "name_amount"};
    // Lengths and offsets derive from k, so every field has different numbers and a swapped field
    // shows in the comparison. Only field 2 has a relation (file 12, field 3).
    for (uint32_t k = 0; k < 5; ++k) {
        auto* field = new CFieldDefinition;
        std::strcpy(field->fieldName, names[k]);
        field->fieldNum = k;
        field->bufferLength = 10 + k;
        field->fieldLength = 5 + k;
        field->nativeLength = k;
        field->dataType = k == 4 ? kDfOverlap : kDfAscii;
        field->dfPrecision = 3;
        field->dfScale = 1;
        field->relatedFile = k == 2 ? 12 : 0;
        field->relatedField = k == 2 ? 3 : 0;
        field->fieldIndex = k == 1 ? 1 : 0;
        field->offset = 1 + 10 * k;
        field->nullable = k % 2;
        // Field 4 is the overlap and has no column (-1). Field 3 ("code") maps to column 4,
        // because column 3 is the inverse-key column.
        field->nativeField = k == 4 ? -1 : (k == 3 ? 4 : static_cast<int32_t>(k));
        table->AddFieldDefinition(field);
    }
    table->fieldDefinitions[0]->isIdentity = 1;
    table->fieldDefinitions[3]->isAutonumber = 1;
    CFieldDefinition& name = *table->fieldDefinitions[1];
    name.hasInverseKey = 1;
    // Inverse-key slot 0 of "name" is used and points at column 3. The later mutations show slots
    // past the used one must stay unset.
    name.inverseKey[0] = 0;
    name.inverseKeyColumn[0] = 3;
    CFieldDefinition& overlap = *table->fieldDefinitions[4];
    // The overlap spans fields 1 to 2, at byte offsets 2 to 4.
    overlap.partialOverlap = 1;
    overlap.startOverlap = 1;
    overlap.endOverlap = 2;
    overlap.startOffSet = 2;
    overlap.endOffSet = 4;
    overlap.isComputed = 1;

    auto* recnumIndex = new CDFIndex;
    recnumIndex->indexNum = 0;
    recnumIndex->nativeIndex = 0;
    recnumIndex->dfSegments.emplace_back(Segment(0, 0, 0, 0, 0, kDfNumeric, kPgInt4));
    recnumIndex->serverSegments.emplace_back(Segment(0, 0, 0, 0, 0, kDfNumeric, kPgInt4));
    table->AddDataFlexIndex(recnumIndex);
    auto* nameIndex = new CDFIndex;
    nameIndex->indexNum = 1;
    nameIndex->nativeIndex = 1;
    nameIndex->dfSegments.emplace_back(Segment(1, 0, 1, 0, 0, kDfAscii, kPgVarchar));
    nameIndex->dfSegments.emplace_back(Segment(0, 1, 0, 0, 1, kDfNumeric, kPgInt4));
    // The server segment for name sets lowerCase, while its DataFlex segment is only caseless.
    // This covers a lower() key that the DataFlex side does not have.
    nameIndex->serverSegments.emplace_back(Segment(1, 0, 1, 1, 0, kDfAscii, kPgVarchar));
    nameIndex->serverSegments.emplace_back(Segment(0, 1, 0, 0, 1, kDfNumeric, kPgInt4));
    table->AddDataFlexIndex(nameIndex);
    table->loaded = 1;
    return table;
}

}  // namespace

TEST(TdFile, EmptyDefinitionGivesTheExactBytes) {
    CTableDefinition table;
    std::strcpy(table.schemaName, "schema");
    std::strcpy(table.tableName, "t");
    // Leftovers in reserved bytes and behind name terminators must not reach
    // the file.
    std::memset(table.options.reserved1, 0xAA, 3);
    std::memset(table.options.reserved2, 0xBB, 2);
    std::memset(table.options.reserved3, 0xCC, 3);
    // Twenty bytes are written, and everything after the terminator of "srv" must stay out of the
    // file.
    std::memcpy(table.options.serverName, "srv\0secret-password", 20);
    std::memcpy(table.options.spareName, "\0leftover", 10);

    // The layout traced: a 20-byte header with the length at 0 and the version at 8, then the
    // options from 20. Next come the primary-key and sequence words at 2636 and 2640 and the
    // counts. The schema length is at 2660, with "schema" at 2664 to 2669. The table-name length
    // is at 2670 and 't' at 2674, for 2675 bytes in all.
    Bytes expected(2675, 0);
    Put32(expected, 0, 2675);  // entry length
    Put32(expected, 8, 9);     // version
    std::memcpy(&expected[20], "srv", 3);
    // These are the option defaults of a new definition: indexHints 1 and the rest -1, so -1 is
    // written as 0xFFFFFFFF.
    Put32(expected, 20 + 2588, 1);            // indexHints
    Put32(expected, 20 + 2592, 0xFFFFFFFF);   // retrieveRecByIndex
    Put32(expected, 20 + 2596, 0xFFFFFFFF);   // primaryIndex
    Put32(expected, 20 + 2600, 0xFFFFFFFF);   // primaryKey
    // A new definition has no primary-key server index and no sequence column, so both words hold
    // -1.
    Put32(expected, 2636, 0xFFFFFFFF);        // primary-key server index
    Put32(expected, 2640, 0xFFFFFFFF);        // auto-number column
    Put32(expected, 2660, 6);
    std::memcpy(&expected[2664], "schema", 6);
    Put32(expected, 2670, 1);
    expected[2674] = 't';

    Bytes written = Write(table);
    // The match is byte-exact. The 0xAA, 0xBB and 0xCC fillers and the text after each terminator
    // must appear nowhere.
    EXPECT_EQ(written, expected);
    EXPECT_EQ(std::string(table.options.spareName + 1), "leftover");  // the live definition is untouched

    CTableDefinition back;
    ASSERT_EQ(ReadCode(written, written.size(), &back), 0);
    EXPECT_STREQ(back.schemaName, "schema");
    EXPECT_STREQ(back.tableName, "t");
    EXPECT_STREQ(back.options.serverName, "srv");
    EXPECT_EQ(back.ColumnCount(), 0);
    // Reading a file marks the definition as loaded.
    EXPECT_EQ(back.loaded, 1);
}

TEST(TdFile, RoundTripKeepsEveryRecordAndTheMarksTheEntryCannotHold) {
    auto table = RichTable();
    Bytes bytes = Write(*table);
    CTableDefinition back;
    ASSERT_EQ(ReadCode(bytes, bytes.size(), &back), 0);
    ExpectSameDefinition(*table, back);
    // The DataFlex field numbers of the columns come from the fields.
    EXPECT_EQ(back.columns[1]->fieldNumber, 1);
    // Column 3 gets field 1 because field 1 lists it in inverseKeyColumn.
    EXPECT_EQ(back.columns[3]->fieldNumber, 1);  // the inverse-key column of "name"
    // Column 4 gets field 3 because field 3's nativeField is 4.
    EXPECT_EQ(back.columns[4]->fieldNumber, 3);

    // The entry ends where its length says; the extension block follows.
    uint32_t entryLength = Get32(bytes, 0);
    // Strictly less: bytes remain after the entry, and they start with the extension tag.
    ASSERT_LT(entryLength, bytes.size());
    EXPECT_EQ(std::memcmp(&bytes[entryLength], "KVXE", 4), 0);

    // A reader of the bare entry (the extension cut off) gets what the
    // format holds; a view still reads as no-lock.
    CTableDefinition bare;
    ASSERT_EQ(ReadCode(bytes, entryLength, &bare), 0);
    // isIdentity lives only in the extension block, so a bare read gives 0.
    EXPECT_EQ(bare.fieldDefinitions[0]->isIdentity, 0);
    // relationKind is 1 here, so the bare entry gives noLock 0 even though the source had 1.
    // Setting relationKind to 2 below changes that.
    EXPECT_EQ(bare.noLock, 0);
    table->relationKind = 2;
    Bytes view = Write(*table);
    ASSERT_EQ(ReadCode(view, Get32(view, 0), &bare), 0);
    EXPECT_EQ(bare.noLock, 1);
}

// A column kept as text goes into the file with its own type (an inet, an
// enum of the database) and comes back kept as text with it: its keys are
// compared in that type whether the definition came from the catalogue or
// from the file.
TEST(TdFile, ColumnsKeptAsTextKeepTheirOwnType) {
    CTableDefinition table;
    table.AddColumn(Column("ip", kPgServerText, 43));
    // Column 0 is stored as server text with its real server type oid kept beside it.
    table.columns[0]->serverTypeOid = 869;
    table.AddColumn(Column("mood", kPgServerText, 63));
    table.columns[1]->serverTypeOid = 16390;
    std::strcpy(table.columns[1]->typeName, "sales.mood");
    table.AddColumn(Column("note", kPgVarchar, 10));
    table.AddColumn(Column("code", kPgCitext, 10));
    Bytes bytes = Write(table);
    CTableDefinition back;
    ASSERT_EQ(ReadCode(bytes, bytes.size(), &back), 0);
    ASSERT_EQ(back.ColumnCount(), 4);
    const std::vector<std::pair<uint32_t, uint32_t>> types = {
        {kPgServerText, 869}, {kPgServerText, 16390}, {kPgVarchar, 0}, {kPgCitext, 0}};
    for (size_t c = 0; c < types.size(); ++c) {
        EXPECT_EQ(back.columns[c]->typeOid, types[c].first) << c;
        EXPECT_EQ(back.columns[c]->serverTypeOid, types[c].second) << c;
    }
    EXPECT_STREQ(back.columns[1]->typeName, "sales.mood");
    // Column 0 was given no type name, so it reads back empty.
    EXPECT_STREQ(back.columns[0]->typeName, "");
}

TEST(TdFile, DefaultTextsAreWrittenOnlyWhenPresent) {
    CTableDefinition table;
    table.AddColumn(Column("a", kPgInt4, 4));
    // With no default, no text and no length word are written.
    size_t without = Write(table).size();
    table.columns[0]->hasDefault = 1;  // a default of zero length
    size_t empty = Write(table).size();
    std::strcpy(table.columns[0]->defaultText, "42");
    size_t two = Write(table).size();
    EXPECT_EQ(empty, without + 4);  // the length word only
    EXPECT_EQ(two, empty + 2);
}

TEST(TdFile, HeaderFaultsGive56) {
    Bytes good = Write(*RichTable());
    // Reading an empty vector and a 3-byte prefix both fail with 56, since neither holds even the
    // 4-byte length word.
    EXPECT_EQ(ReadCode(Bytes(), 0), 56);
    EXPECT_EQ(ReadCode(good, 3), 56);
    Bytes version = good;
    // The reader expects version 9 in the word at offset 8.
    Put32(version, 8, 7);
    EXPECT_EQ(ReadCode(version), 56);
    Bytes offset = good;
    // The word at offset 4 must keep its written value. 16 is refused.
    Put32(offset, 4, 16);
    EXPECT_EQ(ReadCode(offset), 56);
    Bytes kind = good;
    // The word at offset 16 must keep its written value. 3 is refused.
    Put32(kind, 16, 3);
    EXPECT_EQ(ReadCode(kind), 56);
    Bytes unterminated = good;
    // databaseName starts at 20 + 512. Filling all 512 bytes leaves it without a terminator.
    std::memset(&unterminated[20 + 512], 'x', 512);  // databaseName fills its field
    EXPECT_EQ(ReadCode(unterminated), 56);
    Bytes schemaLength = good;
    Put32(schemaLength, 2660, 512);  // no room for the terminator
    EXPECT_EQ(ReadCode(schemaLength), 56);
}

TEST(TdFile, TruncatedAtEveryOffsetIsRefused) {
    Bytes good = Write(*RichTable());
    uint32_t entryLength = Get32(good, 0);
    for (size_t size = 0; size < good.size(); ++size) {
        int32_t code = ReadCode(good, size);
        // The prefix of exactly entryLength bytes is the bare entry with no extension, which reads
        // cleanly.
        if (size == entryLength) {
            EXPECT_EQ(code, 0) << "the bare entry is a valid file";
            continue;
        }
        EXPECT_TRUE(code == 56 || code == 57) << "size " << size << " code " << code;
    }
    // Bytes after the entry that are no extension block.
    Bytes longer = good;
    // A single zero byte after the extension block makes the file refused with 57.
    longer.push_back(0);
    EXPECT_EQ(ReadCode(longer), 57);
}

TEST(TdFile, RecordFaultsGive57) {
    const Bytes good = Write(*RichTable());
    // Traced: 2664, plus 5 for "sales", plus 4 for the table-name length, plus 6 for "Orders",
    // gives 2679. The first column record starts there with its name-length word.
    const size_t records = 2664 + 5 + 4 + 6;  // after "sales" and "Orders"
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"column name longer than its field", records, 256},
        {"column name length past the end", records, 0x7FFFFFFF},
        {"column count beyond the bytes", 2644, 1000},
        {"column count huge", 2644, 0xFFFFFFFF},
        {"field count huge", 2652, 0x7FFFFFFF},
        {"index count huge", 2656, 0xFFFFFFF0},
        {"primary-key index outside the server indexes", 2636, 2},
        {"sequence column outside the columns", 2640, 5},
        {"primary index outside the DataFlex indexes", 20 + 2596, 2},
        {"more inverse-key columns than columns", 20 + 2576, 6},
        {"more rows than the limit", 20 + 2580, 0x7FFFFFFF},
        {"entry length short of the records", 0, 2700},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        Put32(bad, c.at, c.value);
        int32_t code = ReadCode(bad);
        // Depending on where the reader notices the fault, either code is accepted.
        EXPECT_TRUE(code == 56 || code == 57) << c.what << ": " << code;
    }
    // A name holding a zero byte is no name.
    Bytes zero = good;
    // The first 4 bytes are skipped as the name-length word, then one more byte, so the second
    // letter of "RECNUM" becomes 0.
    zero[records + 4 + 1] = 0;
    EXPECT_EQ(ReadCode(zero), 57);
}

TEST(TdFile, PositionsMustNameEntriesOfTheirLists) {
    // Each mutation points one reference outside the list it indexes.
    // The writer refuses to write what the reader would refuse.
    auto check = [](const char* what, const std::function<void(CTableDefinition&)>& spoil) {
        // Each mutation gets its own RichTable, so one spoilt reference never carries into the
        // next check.
        auto table = RichTable();
        spoil(*table);
        CTDFile file;
        EXPECT_THROW(file.WriteEntry(*table), CDBMSException) << what;
    };
    // The table has five columns, 0 to 4, so 5 names none of them. Most mutations below point just
    // past their list in the same way.
    check("native field", [](CTableDefinition& t) { t.fieldDefinitions[2]->nativeField = 5; });
    check("inverse-key column", [](CTableDefinition& t) { t.fieldDefinitions[1]->inverseKeyColumn[0] = 9; });
    check("inverse-key entry", [](CTableDefinition& t) { t.fieldDefinitions[1]->inverseKey[1] = 1; });
    check("entry without column", [](CTableDefinition& t) { t.fieldDefinitions[2]->inverseKey[2] = 0; });
    check("base column", [](CTableDefinition& t) { t.columns[3]->baseColumn = 5; });
    check("server key column", [](CTableDefinition& t) { t.serverIndexes[1]->columns[1].column = 5; });
    check("native index", [](CTableDefinition& t) { t.dfIndexes[1]->nativeIndex = 2; });
    check("segment field", [](CTableDefinition& t) { t.dfIndexes[1]->dfSegments[0]->segmentField = 5; });
    // A server segment field of -1 names no column either.
    check("server segment column", [](CTableDefinition& t) { t.dfIndexes[0]->serverSegments[0]->segmentField = -1; });
    check("overlap end", [](CTableDefinition& t) { t.fieldDefinitions[4]->endOverlap = 5; });
    check("overlap offset", [](CTableDefinition& t) { t.fieldDefinitions[4]->endOffSet = 1000; });
    check("field number", [](CTableDefinition& t) { t.fieldDefinitions[4]->fieldNum = 5; });
    check("main index", [](CTableDefinition& t) { t.fieldDefinitions[1]->fieldIndex = 2; });
    // Lengths near the 32-bit limit are refused like out-of-range positions.
    check("buffer length", [](CTableDefinition& t) { t.fieldDefinitions[1]->bufferLength = 0xFFFFFFFF; });
    check("column length", [](CTableDefinition& t) { t.columns[1]->length = 0x80000000; });

    // The reader refuses the same kind of fault patched into the bytes: the
    // field of the first segment of the last index.
    auto table = RichTable();
    Bytes bytes = Write(*table);
    uint32_t entryLength = Get32(bytes, 0);
    // From the end back: the index number, native index and DataFlex segment count words, two
    // 19-byte segments, the server segment count, and two more segments. That is 92 bytes.
    size_t index1 = entryLength - (4 + 4 + 4 + 2 * 19 + 4 + 2 * 19);
    ASSERT_EQ(Get32(bytes, index1), 1u);  // its number
    // Offset 12 skips the number, native index and segment count words and lands on the first
    // segment's field, set to 5 past the five fields.
    Put32(bytes, index1 + 12, 5);
    EXPECT_EQ(ReadCode(bytes), 57);
}

TEST(TdFile, HugeNumbersAnywhereNeverReadOutsideTheBytes) {
    // Every 4-byte window set to values that break lengths, counts and
    // positions: the reader accepts or refuses (56, 57), and what it accepts
    // writes back to the same bytes it reads again.
    const Bytes good = Write(*RichTable());
    // Each of these three values is written over every 4-byte window at every offset.
    for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x00010000u}) {
        for (size_t at = 0; at + 4 <= good.size(); ++at) {
            Bytes bad = good;
            Put32(bad, at, value);
            CTableDefinition back;
            int32_t code = ReadCode(bad, bad.size(), &back);
            ASSERT_TRUE(code == 0 || code == 56 || code == 57) << at << ": " << code;
            // The copy written from an accepted read must itself read back. Writing that reread
            // must then give the same bytes again, though these need not equal the patched input.
            if (code == 0) {
                Bytes again = Write(back);
                CTableDefinition third;
                ASSERT_EQ(ReadCode(again, again.size(), &third), 0) << at;
                ASSERT_EQ(Write(third), again) << at;
            }
        }
    }
}

class TdFileOnDisk : public ::testing::Test {
protected:
    // Lists file names only. It is used to show that no temporary file is left beside the target.
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }
    runtime_test::TempDir dir_;
};

TEST_F(TdFileOnDisk, WriteReplacesTheFileAndReadsBack) {
    std::string path = dir_.File("orders.td");
    {
        std::ofstream old(path, std::ios::binary);
        // The old content differs from any entry, so the check below proves the file was fully
        // replaced.
        old << "an older file, longer than nothing";
    }
    auto table = RichTable();
    CTDFile file;
    // false opens for writing. The reads below open with true.
    file.Open(path.c_str(), false);
    file.WriteTableDefinition(*table);
    file.Close();
    // Only the target remains, with no temporary left beside it.
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"orders.td"});

    std::string content = runtime_test::ReadFile(path);
    // The file on disk holds exactly the bytes that WriteEntry returns for the same definition.
    EXPECT_EQ(Bytes(content.begin(), content.end()), Write(*table));

    CTableDefinition back;
    file.Open(path.c_str(), true);
    file.ReadTableDefinition(back);
    // After a read, Header() reports the version and the column count of the file just read.
    EXPECT_EQ(file.Header().version, 9u);
    EXPECT_EQ(file.Header().columnCount, 5u);
    file.Close();
    ExpectSameDefinition(*table, back);
}

TEST_F(TdFileOnDisk, FailedWriteLeavesTheOldFileAndNoTemporary) {
    std::string path = dir_.File("orders.td");
    Bytes before = Write(*RichTable());
    {
        std::ofstream old(path, std::ios::binary);
        old.write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
    }
    auto table = RichTable();
    // Field 2 now names column 99, far past the five columns.
    table->fieldDefinitions[2]->nativeField = 99;  // a definition the reader would refuse
    CTDFile file;
    file.Open(path.c_str(), false);
    try {
        file.WriteTableDefinition(*table);
        ADD_FAILURE() << "written";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.code, 57);
        EXPECT_STREQ(error.description, "Error writting object information to TDFile!");
    }
    // The failure stays available from LastError after the exception has been handled.
    ASSERT_TRUE(file.LastError().has_value());
    EXPECT_EQ(file.LastError()->code, 57);
    file.Close();
    std::string content = runtime_test::ReadFile(path);
    // The old file keeps its bytes, and no temporary remains.
    EXPECT_EQ(Bytes(content.begin(), content.end()), before);
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{"orders.td"});
}

TEST_F(TdFileOnDisk, OpenAndUseWithoutAFile) {
    CTDFile file;
    CTableDefinition table;
    auto expectCode = [](const std::function<void()>& call, int32_t code, const char* text) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const CDBMSException& error) {
            EXPECT_EQ(error.kind, 3u);
            EXPECT_EQ(error.code, code);
            EXPECT_STREQ(error.description, text);
        }
    };
    // A null path does not throw. It just leaves the file closed.
    file.Open(nullptr, true);  // nothing without a path
    EXPECT_FALSE(file.IsOpen());
    // Without an open file, both read and write give 52.
    expectCode([&] { file.ReadTableDefinition(table); }, 52, "TD File handler not available!");
    expectCode([&] { file.WriteTableDefinition(table); }, 52, "TD File handler not available!");
    // A missing file opened for reading gives 57, as does a write into a folder that does not
    // exist.
    expectCode([&] { file.Open(dir_.File("missing.td").c_str(), true); }, 57, "No such file or directory");
    expectCode([&] { file.Open(dir_.File("no/such/folder/x.td").c_str(), false); }, 57, "No such file or directory");
    // No failed open created any file.
    EXPECT_EQ(Names(dir_.Path()), std::vector<std::string>{});

    // An empty file and one of another version.
    std::string empty = dir_.File("empty.td");
    std::ofstream(empty).close();
    // The empty file opens. The failure only comes when the header is read, with 56.
    file.Open(empty.c_str(), true);
    expectCode([&] { file.ReadTableDefinition(table); }, 56, "Error reading object header information from TDFile!");
    file.Close();
}

TEST_F(TdFileOnDisk, DatabaseInterfaceRecordsTheFileErrors) {
    CPgSqlApi api;  // not logged in: the files need no server
    auto table = RichTable();
    std::string path = dir_.File("orders.td");
    // On failure the api's error text is printed next to the assertion.
    ASSERT_TRUE(api.WriteTableDefinitionFile(path.c_str(), table.get())) << api.m_ErrorText;
    // A successful read gives a positive table number, and FindOpenTable resolves it to the loaded
    // definition.
    int32_t number = api.ReadTableDefinitionFile(path.c_str());
    ASSERT_GT(number, 0) << api.m_ErrorText;
    CTableDefinition* back = api.FindOpenTable(number);
    ASSERT_NE(back, nullptr);
    ExpectSameDefinition(*table, *back);
    // The qualified name is rebuilt from the schema and table names read, each quoted.
    EXPECT_STREQ(back->qualifiedName, "\"sales\".\"Orders\"");

    std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
    // A 5-byte file gives -1 and leaves code 56 and its text in the api's error fields.
    EXPECT_EQ(api.ReadTableDefinitionFile(path.c_str()), -1);
    EXPECT_EQ(api.m_ErrorCode, 56);
    EXPECT_STREQ(api.m_ErrorText, "Error reading object header information from TDFile!");
    EXPECT_EQ(api.ReadTableDefinitionFile(dir_.File("missing.td").c_str()), -1);
    EXPECT_EQ(api.m_ErrorCode, 57);
    // Writing into a missing folder returns false and records 57.
    EXPECT_FALSE(api.WriteTableDefinitionFile(dir_.File("no/folder/x.td").c_str(), table.get()));
    EXPECT_EQ(api.m_ErrorCode, 57);
}
