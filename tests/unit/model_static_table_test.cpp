// Static tables on a hand-built file record: key texts and their order, the
// key lists, every find type over rows put straight into memory, the copy of
// a row into the record buffer, the static-mode switch, and the load over
// result sets made without a server.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/loader_globals.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/find_statement.h"
#include "model/icf.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "pg/pg_cursor.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"

namespace {

// Callbacks installed into the loader globals in SetUp. Each reported error number is recorded in
// order. Only the DF_DATE_FORMAT attribute is read or written, and every write is noted in
// formatsSet, so a test can check that the date format was switched and then put back.
struct Host {
    // Static, so shared by all tests; SetUp clears it before each one.
    static inline std::vector<int32_t> errors;
    // SetUp resets this to 2, and StaticLoadTest sets it to 1 so that the load's switch to 2 shows
    // up in formatsSet.
    static inline int32_t dateFormat = 2;
    static inline std::vector<int32_t> formatsSet;

    static void Report(int32_t number, const char*) { errors.push_back(number); }
    // Any attribute other than the date format reads as 0.
    static int32_t Get(int32_t, int32_t, int32_t, int32_t id) { return id == DF_DATE_FORMAT ? dateFormat : 0; }
    // Writes to other attributes are dropped and not recorded.
    static void Set(int32_t, int32_t, int32_t, int32_t id, int32_t value) {
        if (id != DF_DATE_FORMAT) return;
        formatsSet.push_back(value);
        dateFormat = value;
    }
};

// One column of the fake server's table: its type and its values, row by row.
struct ServerRows {
    // One type OID per column; types[c] describes the text in rows[r][c].
    std::vector<uint32_t> types;
    std::vector<std::vector<std::string>> rows;
};

// A login whose server answers come from the test. A find hands out the
// server's rows in blocks of `block`: FIRST from the start, GT after the
// rows handed out so far.
class FakeApi : public CPgSqlApi {
public:
    // Mode 1 reports citext available whatever this flag holds; other modes follow it.
    bool citext = true;
    // What CountRows answers; the load tests treat it as the number of rows to lay out.
    uint32_t counted = 0;
    // Rows per find: with five server rows and a block of 2, FIRST gives rows 0-1, then GT gives
    // 2-3, then GT gives row 4.
    size_t block = 2;
    // Makes every FIRST find fail, so the load's failure path can be tested.
    bool failFirst = false;
    ServerRows server;
    // Find types in call order, with the host date format seen at each find in formatsAtFind.
    std::vector<int32_t> finds;
    std::vector<int32_t> formatsAtFind;
    // Table numbers passed to ReleaseFileCursors, in call order.
    std::vector<int32_t> released;
    int32_t hooks = 0;
    // Server rows handed out so far; each FIRST sets it back to 0 so a repeated load starts over.
    size_t delivered = 0;
    // Holds the block's cursor while it is the current result set; the next block replaces it.
    std::shared_ptr<CPgCursor> cursor;
    std::vector<std::string> keys;  // the key texts the find's key was seeded with

    bool IsCitextAvailable(int32_t mode) override { return mode == 1 || citext; }
    bool SelectDatabaseByIndex(int32_t) override { return true; }
    void ReleaseFileCursors(int32_t tableNumber) override { released.push_back(tableNumber); }
    uint32_t CountRows(CTableDefinition*) override { return counted; }
    // The table has no server index definitions: the seeded key is only noted.
    CDFIndex* GetDataFlexIndex(CTableDefinition*, int32_t) override { return nullptr; }
    // Keeps exactly length bytes, so the recorded key does not depend on a terminator.
    void SetKeyValue(CTableDefinition*, CDFIndex*, int32_t, const char* bytes, uint32_t length) override {
        keys.emplace_back(bytes, length);
    }
    bool DateFormatHook() override {
        ++hooks;
        return true;
    }
    // Hands out the next block as a cursor built in memory. A find fails when failFirst is set and
    // the find is FIRST, or when all server rows have already been handed out.
    bool BuildFindSelect(CTableDefinition* table, int32_t, int32_t findType, int32_t, const char*) override {
        finds.push_back(findType);
        formatsAtFind.push_back(Host::dateFormat);
        if (findType == kFindFirst) delivered = 0;
        if ((failFirst && findType == kFindFirst) || delivered >= server.rows.size()) return false;
        // Clamps the last block: with 5 rows, delivered 4 and block 2, end is 5, not 6.
        size_t end = std::min(server.rows.size(), delivered + block);
        MakeCursor(table, delivered, end);
        delivered = end;
        return true;
    }

    // Builds a libpq result with no connection: an empty PGRES_TUPLES_OK result, column
    // attributes, then each cell set with PQsetvalue.
    void MakeCursor(CTableDefinition* table, size_t from, size_t to) {
        // Clears the current result set before the old cursor is replaced, so the login no longer
        // refers to it once this fixture lets go of it.
        SetCurrentResultSet(nullptr);
        cursor = std::make_shared<CPgCursor>();
        PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
        std::vector<PGresAttDesc> columns(server.types.size());
        // The column names live in this vector because each PGresAttDesc only points at its name.
        std::vector<std::string> names(server.types.size());
        for (size_t c = 0; c < columns.size(); ++c) {
            names[c] = "c" + std::to_string(c);
            // Text format (0) with the server type's OID; the typlen and typmod of -1 leave size
            // and modifier unspecified.
            columns[c] = PGresAttDesc{names[c].data(), 0, 0, 0, server.types[c], -1, -1};
        }
        PQsetResultAttrs(result, static_cast<int>(columns.size()), columns.data());
        // Rows are renumbered from 0 inside each block: server row r lands at result row r - from.
        for (size_t r = from; r < to; ++r)
            for (size_t c = 0; c < columns.size(); ++c)
                PQsetvalue(result, static_cast<int>(r - from), static_cast<int>(c),
                           server.rows[r][c].data(), static_cast<int>(server.rows[r][c].size()));
        // The cursor is set up positioned at its first row, with its row list on the table's row
        // buffer, so the loader can read the block at once.
        cursor->m_Result = result;
        cursor->m_Rows = static_cast<uint32_t>(to - from);
        cursor->m_Columns = static_cast<int32_t>(columns.size());
        cursor->m_Positioned = 1;
        cursor->m_Row = 0;
        cursor->m_RowList = &table->rowBuffer;
        cursor->m_Key.kind = kFindKindFirst;
        SetCurrentResultSet(cursor.get());
    }
};

// One field for Build; length sets fieldLength, dfPrecision and the column's declared length,
// while bufferLength sizes the value buffer, which gets one extra byte for the terminator.
struct Field {
    const char* name;
    int32_t dataType;
    uint32_t typeOid;
    int32_t length;        // fieldLength and the column's declared length
    int32_t bufferLength;
};

// One index segment on a 1-based field number; {2, 0, 1} is field 2, case kept, descending.
struct Segment {
    int32_t field;
    int32_t caseless = 0;
    int32_t descending = 0;
};

class StaticTableTest : public ::testing::Test {
protected:
    // Each test starts with a fresh driver file on table 7. It has no static load index and no
    // current static row, and its record is found and its buffer changed, as after an ordinary
    // find.
    void SetUp() override {
        Host::errors.clear();
        Host::formatsSet.clear();
        Host::dateFormat = 2;
        globals_.ReportError = &Host::Report;
        globals_.AttributeGetNumeric = &Host::Get;
        globals_.AttributeSetNumeric = &Host::Set;
        // The previous globals are saved before they are replaced, so TearDown can restore them.
        saved_ = g_LoaderGlobals;
        g_LoaderGlobals = &globals_;
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
        file_->tableDefinition = &table_;
        file_->staticLoadIndex = -1;
        file_->currentStaticRow = -1;
        file_->recordState = kRecordFound;
        file_->bufferChanged = 1;
        table_.loaded = 1;
        table_.tableNumber = 7;
    }
    // Turns off allocation-failure injection first, so freeing the file cannot be made to fail,
    // and clears the current result set before the file and its cursors go.
    void TearDown() override {
        SetDriverFileAllocationFailure(-1);
        api_.SetCurrentResultSet(nullptr);
        FreeDriverFile(file_);
        g_LoaderGlobals = saved_;
    }

    // Fields 1..n on columns 0..n-1; field 0 is the placeholder.
    void Build(const std::vector<Field>& fields) {
        file_->numFields = static_cast<int32_t>(fields.size());
        // n + 1 zeroed entries: slot 0 is the placeholder and the rest are indexed by field
        // number.
        file_->fields = static_cast<CDriverField*>(std::calloc(fields.size() + 1, sizeof(CDriverField)));
        for (size_t i = 0; i <= fields.size(); ++i) {
            CDriverField& f = file_->fields[i];
            f.fieldNum = static_cast<int32_t>(i);
            // -1 marks no link to an inverse-key column; AddUpperCompanion sets a link.
            f.inverseKeyField = f.inverseKeyC = f.inverseKeyD = f.inverseKeyB = -1;
            f.nativeField = -1;
            if (i == 0) continue;
            const Field& s = fields[i - 1];
            f.fieldName = strdup(s.name);
            f.dataType = s.dataType;
            f.nativeDataType = static_cast<int32_t>(s.typeOid);
            f.fieldLength = f.dfPrecision = s.length;
            f.bufferLength = s.bufferLength;
            // Field i reads column i - 1; columns are added in field order just below, so the
            // numbers agree.
            f.nativeField = static_cast<int32_t>(i) - 1;
            f.value = static_cast<char*>(std::calloc(static_cast<size_t>(s.bufferLength) + 1, 1));
            AddColumn(s.name, s.typeOid, static_cast<uint32_t>(s.length));
        }
    }
    void AddColumn(const char* name, uint32_t typeOid, uint32_t length) {
        auto* column = new CColumnDefinition;
        std::strncpy(column->name, name, sizeof column->name - 1);
        column->typeOid = typeOid;
        column->length = length;
        table_.AddColumn(column);
    }
    // Gives field k an upper-case companion column (the next column).
    void AddUpperCompanion(int32_t k) {
        // Taken before the add, this is the new column's index: after all the field columns, so it
        // is the last text in each PutRows row.
        const int32_t column = table_.ColumnCount();
        AddColumn("NAME_INVC", kPgVarchar, 20);
        file_->inverseKeyColumns = static_cast<CInverseKeyColumn*>(std::calloc(1, sizeof(CInverseKeyColumn)));
        file_->numInvKFields = 1;
        CInverseKeyColumn& c = file_->inverseKeyColumns[0];
        c.invkName = strdup("NAME_INVC");
        c.bufferLength = 80;
        c.value = static_cast<char*>(std::calloc(81, 1));
        c.nativeField = column;
        c.invFromFieldNum = k;
        c.dataType = kDfAscii;
        c.nativeDataType = kPgVarchar;
        c.caseSegment = 1;
        // Field k points at companion entry 0 through both of its inverse-key links.
        file_->fields[k].inverseKeyField = file_->fields[k].inverseKeyC = 0;
    }
    // The first call allocates four index slots, so index numbers 0 to 3 can be used. The same
    // segments go into both segment lists of the index.
    void SetIndex(int32_t number, const std::vector<Segment>& segments) {
        if (!file_->indexes) {
            file_->indexes = static_cast<CDriverIndex*>(std::calloc(4, sizeof(CDriverIndex)));
            file_->indexEntries = 4;
        }
        // numIndexes grows to the highest index number set so far.
        file_->numIndexes = std::max(file_->numIndexes, number);
        CDriverIndex& index = file_->indexes[number];
        index.nativeIndex = -1;
        for (CDriverSegment** list : {&index.indexSegments, &index.segments}) {
            *list = static_cast<CDriverSegment*>(std::calloc(segments.size(), sizeof(CDriverSegment)));
            for (size_t s = 0; s < segments.size(); ++s)
                (*list)[s] = CDriverSegment{segments[s].caseless, segments[s].descending, segments[s].field, nullptr};
        }
        index.numIndexSegments = index.numSegments = static_cast<int32_t>(segments.size());
    }
    // Puts the rows into staticRows, column by column, as a load leaves them.
    void PutRows(const std::vector<std::vector<std::string>>& rows) {
        // The rows are laid out column-major: staticRows[c] holds column c for every row.
        table_.staticRows.Clear();
        table_.PrepareRowBuffer(table_.staticRows, static_cast<uint32_t>(rows.size()));
        for (size_t r = 0; r < rows.size(); ++r) {
            for (size_t c = 0; c < rows[r].size(); ++c) {
                CFieldValueBuffer& entry = table_.staticRows[c];
                // The text and its terminator must fit within the slot's capacity, or the copy
                // below would overrun it.
                ASSERT_LT(rows[r][c].size(), static_cast<size_t>(entry.capacity));
                // The copy includes the terminator, while rowLengths records the length without
                // it.
                std::memcpy(entry.RowData(static_cast<uint32_t>(r)), rows[r][c].c_str(), rows[r][c].size() + 1);
                entry.rowLengths[r] = static_cast<uint32_t>(rows[r][c].size());
            }
        }
        file_->staticRowCount = static_cast<int32_t>(rows.size());
    }
    // An empty text marks the field empty and null. changed is set to 0, so the buffer counts as
    // unchanged unless a test sets the flag itself.
    void SetValue(int32_t k, const std::string& text) {
        CDriverField& f = file_->fields[k];
        std::memcpy(f.value, text.c_str(), text.size() + 1);
        f.valueLength = static_cast<int32_t>(text.size());
        f.valueState = text.empty() ? kValueEmpty : kValueSet;
        f.notNull = text.empty() ? 0 : 1;
        f.changed = 0;
    }
    std::string Value(int32_t k) const {
        const CDriverField& f = file_->fields[k];
        // Read by valueLength, not up to a terminator, so truncation by LoadStaticRow shows
        // exactly.
        return std::string(f.value, static_cast<size_t>(f.valueLength));
    }
    // A static find as the DataFlex find makes it: the search key from the
    // record buffer, the list built on first use, then the find.
    uint16_t Find(int32_t index, int32_t findType) {
        BuildKeyValueText(file_, index, findType, &StaticSearchKey, -1);
        // A list is built once; keysBuilt stays set until ReleaseStaticKeyLists or a mode switch
        // clears it.
        if (!file_->indexes[index].staticKeys.keysBuilt && BuildStaticIndexKeys(file_, index) != 0) return 65535;
        return FindInStaticTable(file_, index, findType);
    }
    // Rows in the key order of the index's list.
    std::vector<uint32_t> ListOrder(int32_t index) {
        std::vector<uint32_t> rows;
        const StaticKeyList& list = file_->indexes[index].staticKeys;
        const StaticKeyNode* previous = nullptr;
        for (const StaticKeyNode* node = list.firstNode; node; node = node->nextNode) {
            EXPECT_EQ(node->previousNode, previous);
            previous = node;
            rows.push_back(node->row);
        }
        EXPECT_EQ(list.lastNode, previous);
        return rows;
    }

    LoaderGlobals globals_{};
    LoaderGlobals* saved_ = nullptr;
    FakeApi api_;
    CTableDefinition table_;
    CDriverFile* file_ = nullptr;
};

// ---- key order ----

TEST_F(StaticTableTest, NumericSegmentsOrderAsNumbers) {
    // One numeric field, length 6, with a 14-byte buffer for its text.
    Build({{"AMOUNT", kDfNumeric, kPgNumeric, 6, 14}});
    SetIndex(1, {{1}});
    // Right-aligned digits would put -5 above -50, 1.25 above 10 and 1e3
    // anywhere; equal numbers in other forms must be equal keys.
    const std::vector<std::string> values = {"10",  "-5",  "",      "1.25", "-50",  "0.5",  "9.9",
                                             "-1.25", "100", "1e3", "0",    "-0.001", "1.250", "-1e-2"};
    std::vector<std::vector<std::string>> rows;
    for (const std::string& v : values) rows.push_back({v});
    PutRows(rows);
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    // -50 -5 -1.25 -1e-2 -0.001 [0 ""] 0.5 [1.25 1.250] 9.9 10 100 1e3;
    // equal keys: the row read later first.
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{4, 1, 7, 13, 11, 10, 2, 5, 12, 3, 6, 0, 8, 9}));
}

// Index 1 is on a date column and index 2 on a timestamp column.
TEST_F(StaticTableTest, DateSegmentsOrderAsPointsInTime) {
    Build({{"DAY", kDfDate, kPgDate, 10, 10}, {"STAMP", kDfDateTime, kPgTimestamp, 23, 30}});
    SetIndex(1, {{1}});
    SetIndex(2, {{2}});
    PutRows({{"2021-03-04", "2021-03-04 10:00:00"},
             {"", "2021-03-04"},
             {"1999-12-31", "2021-03-04 09:59:59.5"},
             {"0001-01-01", "2021-03-04 10:00:00.25"},
             {"2021-03-05", ""},
             {"2021-03-04", "2021-03-04 00:00:01"}});
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    ASSERT_EQ(BuildStaticIndexKeys(file_, 2), 0);
    // The empty date (row 1) sorts lowest. Rows 5 and 0 share 2021-03-04, and row 5, read later,
    // comes first.
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{1, 3, 2, 5, 0, 4}));
    // The empty stamp comes first, and a bare date (row 1) sorts as midnight, before 00:00:01;
    // fractional seconds order 09:59:59.5 < 10:00:00 < 10:00:00.25.
    EXPECT_EQ(ListOrder(2), (std::vector<uint32_t>{4, 1, 5, 2, 0, 3}));

    // The record buffer's date in the server's month-first form keys like
    // the stored year-first one.
    api_.SetDateStyle(0);
    SetValue(1, "03-04-2021");
    ASSERT_EQ(Find(1, kFindEQ), 0);
    // Row 5, not row 0: EQ lands on the first of the equal keys in list order.
    EXPECT_EQ(file_->currentStaticRow, 5);
}

TEST_F(StaticTableTest, AsciiSegmentsOrderByBytesAndDoNotRunIntoTheNextSegment) {
    // CODE is a char(n) column, while TAG and NAME are varchar.
    Build({{"CODE", kDfAscii, kPgBpchar, 2, 8}, {"TAG", kDfAscii, kPgVarchar, 2, 8},
           {"NAME", kDfAscii, kPgVarchar, 2, 8}});
    SetIndex(1, {{1}, {2}});
    SetIndex(2, {{3}, {2}});
    PutRows({{"abc", "A", "abc"}, {"ab", "d", "ab"}, {"a", "z", "a"}, {"ab  ", "c", "ab  "}, {"b", "a", "b"},
             {"aB", "a", "aB"}, {"ab\t", "a", "ab\t"}});
    // Index 1 keys CODE then TAG; index 2 keys NAME then TAG.
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    ASSERT_EQ(BuildStaticIndexKeys(file_, 2), 0);
    // "ab" sorts below "abc" whatever the next segment holds; a tab sorts
    // after the end of a text; trailing blanks count in a varchar, as the
    // server compares it, and not in a char(n).
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{2, 5, 3, 1, 6, 0, 4}));
    // In index 1 "ab  " (row 3, tag c) ties with "ab" (row 1, tag d) and the tag decides, while in
    // index 2 "ab  " comes after "ab\t" because a tab byte is below a blank. Also "aB" comes
    // before "ab" by byte value.
    EXPECT_EQ(ListOrder(2), (std::vector<uint32_t>{2, 5, 1, 6, 3, 0, 4}));
}

TEST_F(StaticTableTest, KeyTextsGrowBeyondAnyFixedWorkArea) {
    // Fields far longer than a 32 KiB key, so two 20000-character segments must both fit in one
    // key.
    Build({{"A", kDfAscii, kPgVarchar, 30000, 40000}, {"B", kDfAscii, kPgVarchar, 30000, 40000}});
    SetIndex(1, {{1}, {2}});
    std::string a(20000, 'x'), b(20000, 'y');
    PutRows({{a, b}, {a, a}});
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    // Row 1 (x…, x…) sorts below row 0 (x…, y…) on the second segment.
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{1, 0}));
    SetValue(1, a);
    SetValue(2, b);
    ASSERT_EQ(Find(1, kFindEQ), 0);
    EXPECT_EQ(file_->currentStaticRow, 0);
    EXPECT_GT(StaticSearchKey.size(), 32768u);
}

// ---- finds ----

class StaticFindTest : public StaticTableTest {
protected:
    void SetUp() override {
        StaticTableTest::SetUp();
        // Index 1 is ascending on NAME and index 2 is descending on AMOUNT. Rows in load order:
        // delta 40, alpha -10, charlie 30, bravo 5, echo 100.
        Build({{"NAME", kDfAscii, kPgVarchar, 10, 40}, {"AMOUNT", kDfNumeric, kPgNumeric, 6, 14}});
        SetIndex(1, {{1}});
        SetIndex(2, {{2, 0, 1}});
        PutRows({{"delta", "40"}, {"alpha", "-10"}, {"charlie", "30"}, {"bravo", "5"}, {"echo", "100"}});
    }
};

TEST_F(StaticFindTest, EveryFindTypeOverTheRows) {
    struct Case {
        int32_t findType;
        const char* key;
        const char* found;  // none: not found
        int32_t error;
    };
    // The error numbers shown: 25 when EQ finds nothing, 42 when GT runs past the last key, 41
    // when LE or LT falls below the first. GE above every key still finds the last row, with no
    // error.
    const std::vector<Case> cases = {
        {kFindEQ, "charlie", "charlie", 0},
        {kFindEQ, "cat", nullptr, 25},
        {kFindGE, "c", "charlie", 0},
        {kFindGE, "charlie", "charlie", 0},
        {kFindGE, "zz", "echo", 0},  // above every key: the last row
        {kFindGE, "", "alpha", 0},
        {kFindGT, "charlie", "delta", 0},
        {kFindGT, "echo", nullptr, 42},
        {kFindLE, "charlie", "charlie", 0},
        {kFindLE, "c", "bravo", 0},
        {kFindLE, "a", nullptr, 41},
        {kFindLT, "charlie", "bravo", 0},
        {kFindLT, "alpha", nullptr, 41},
        {kFindLT, "", "echo", 0},  // from the lowest key: the last row
        {kFindFirst, "x", "alpha", 0},
        {kFindLast, "x", "echo", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.findType) + " " + c.key);
        Host::errors.clear();
        SetValue(1, c.key);
        uint16_t result = Find(1, c.findType);
        // 65535 is the not-found answer, and the error is reported through the host.
        EXPECT_EQ(result, c.found ? 0 : 65535);
        EXPECT_EQ(Host::errors, c.error ? std::vector<int32_t>{c.error} : std::vector<int32_t>{});
        if (c.found) {
            EXPECT_EQ(Value(1), c.found);
            ASSERT_NE(file_->indexes[1].staticKeys.currentNode, nullptr);
            // A found row is both the list's current node and the file's currentStaticRow.
            EXPECT_EQ(file_->indexes[1].staticKeys.currentNode->row, static_cast<uint32_t>(file_->currentStaticRow));
        } else {
            // A miss clears both the current row and the current node.
            EXPECT_EQ(file_->currentStaticRow, -1);
            EXPECT_EQ(file_->indexes[1].staticKeys.currentNode, nullptr);
        }
    }
}

TEST_F(StaticFindTest, AClearedBufferFindsAnEndOfTheList) {
    // No record and an unchanged buffer: with the key field empty, LT and LE go to the last key
    // and GE and GT to the first.
    file_->recordState = kNoRecord;
    file_->bufferChanged = 0;
    SetValue(1, "");
    for (auto [findType, found] : {std::pair{kFindLT, "echo"}, std::pair{kFindLE, "echo"},
                                   std::pair{kFindGE, "alpha"}, std::pair{kFindGT, "alpha"}}) {
        SCOPED_TRACE(findType);
        SetValue(1, "");
        ASSERT_EQ(Find(1, findType), 0);
        EXPECT_EQ(Value(1), found);
    }
    // EQ is always searched.
    Host::errors.clear();
    SetValue(1, "");
    EXPECT_EQ(Find(1, kFindEQ), 65535);
    EXPECT_EQ(Host::errors, std::vector<int32_t>{25});
}

TEST_F(StaticFindTest, RepeatedGreaterThanWalksTheKeysAndEndsWithFortyTwo) {
    // Rows 1 and 3 share the key "alpha"; the list is not built yet, so the next find builds it
    // over these rows.
    PutRows({{"delta", "1"}, {"alpha", "2"}, {"bravo", "3"}, {"alpha", "4"}, {"charlie", "5"}});
    SetValue(1, "");
    std::vector<std::string> seen;
    while (Find(1, kFindGT) == 0) seen.push_back(Value(1));
    // The second "alpha" is passed over: GT wants a greater key.
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(Host::errors, std::vector<int32_t>{42});
}

TEST_F(StaticFindTest, EqualKeysFindTheRowReadLaterUnlessTheListKeepsLoadOrder) {
    PutRows({{"delta", "1"}, {"alpha", "2"}, {"bravo", "3"}, {"alpha", "4"}});
    SetValue(1, "alpha");
    ASSERT_EQ(Find(1, kFindGE), 0);
    // AMOUNT 4 marks row 3: of the two "alpha" rows, the one read later is found by both GE and
    // EQ.
    EXPECT_EQ(Value(2), "4");
    ASSERT_EQ(Find(1, kFindEQ), 0);
    EXPECT_EQ(Value(2), "4");

    // The load index keeps the order the rows came in: sorted already, it
    // is taken as it is; out of byte order (another collation) it is sorted
    // with equal keys in load order.
    ReleaseStaticKeyLists(file_);
    file_->staticLoadIndex = 1;
    PutRows({{"alpha", "1"}, {"alpha", "2"}, {"bravo", "3"}});
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    // Sorted already: equal keys keep load order (0 before 1), unlike the default list.
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{0, 1, 2}));
    ReleaseStaticKeyLists(file_);
    PutRows({{"Bravo", "1"}, {"alpha", "2"}, {"alpha", "3"}});
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    // "Bravo" is below "alpha" by byte value ('B' < 'a'), so this load order is already sorted.
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{0, 1, 2}));
    ReleaseStaticKeyLists(file_);
    PutRows({{"bravo", "1"}, {"alpha", "2"}, {"alpha", "3"}});
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    // Out of byte order, so it is sorted: the two alphas keep load order (1, 2) and bravo (0) goes
    // last.
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{1, 2, 0}));
}

TEST_F(StaticFindTest, ADescendingSegmentFindsInTheIndexOrder) {
    ASSERT_EQ(BuildStaticIndexKeys(file_, 2), 0);
    // 100 40 30 5 -10
    EXPECT_EQ(ListOrder(2), (std::vector<uint32_t>{4, 0, 2, 3, 1}));
    SetValue(2, "40");
    // In a descending list GT from 40 moves to the next node, 30, the smaller number.
    ASSERT_EQ(Find(2, kFindGT), 0);
    EXPECT_EQ(Value(2), "30");
    SetValue(2, "35");
    ASSERT_EQ(Find(2, kFindGE), 0);
    EXPECT_EQ(Value(2), "30");
    SetValue(2, "35");
    // LT from 35 takes the node before the place of 35, which is 40.
    ASSERT_EQ(Find(2, kFindLT), 0);
    EXPECT_EQ(Value(2), "40");
    SetValue(2, "-10");
    // -10 is the last node, so GT has nowhere to go.
    EXPECT_EQ(Find(2, kFindGT), 65535);
    EXPECT_EQ(Host::errors, std::vector<int32_t>{42});
}

TEST_F(StaticFindTest, FindsGoOnFromTheCurrentRowUntilAKeyFieldChanges) {
    // The table's last find is on index 1, the index these finds use.
    table_.lastFind.indexNumber = 1;
    SetValue(1, "bravo");
    ASSERT_EQ(Find(1, kFindEQ), 0);
    // The found row stays in the buffer: GT steps to the next node.
    ASSERT_EQ(Find(1, kFindGT), 0);
    EXPECT_EQ(Value(1), "charlie");
    ASSERT_EQ(Find(1, kFindLT), 0);
    EXPECT_EQ(Value(1), "bravo");
    // A changed key field makes it search afresh from the buffer's key.
    SetValue(1, "delta");
    // Changing the value alone would not be seen; the field's changed flag is what starts a fresh
    // search.
    file_->fields[1].changed = 1;
    ASSERT_EQ(Find(1, kFindGT), 0);
    EXPECT_EQ(Value(1), "echo");
    // From the last node GT ends with 42 and no current node.
    ASSERT_EQ(Find(1, kFindGT), 65535);
    EXPECT_EQ(Host::errors, std::vector<int32_t>{42});
    EXPECT_EQ(file_->indexes[1].staticKeys.currentNode, nullptr);
}

TEST_F(StaticFindTest, ACaseInsensitiveSegmentKeysOnTheUpperCaseColumnOrFoldsCase) {
    // Index 3 is a single caseless segment on NAME. The companion becomes column 2, so each row
    // below carries its upper-case text third.
    SetIndex(3, {{1, 1, 0}});
    AddUpperCompanion(1);
    PutRows({{"delta", "1", "DELTA"}, {"Alpha", "2", "ALPHA"}, {"bravo", "3", "BRAVO"}});

    // Without citext the upper-case companion serves.
    api_.citext = false;
    SetValue(1, "aLPHA");
    ASSERT_EQ(Find(3, kFindEQ), 0);
    EXPECT_EQ(Value(2), "2");
    // The find loads the companion column into the inverse-key entry's value as well.
    EXPECT_EQ(std::string(file_->inverseKeyColumns[0].value), "ALPHA");

    // With citext the field's own column serves, compared without case.
    ReleaseStaticKeyLists(file_);
    api_.citext = true;
    SetValue(1, "BRAVO");
    ASSERT_EQ(Find(3, kFindEQ), 0);
    EXPECT_EQ(Value(2), "3");
    EXPECT_EQ(ListOrder(3), (std::vector<uint32_t>{1, 2, 0}));
}

TEST_F(StaticTableTest, KeyChangedComparesTheKeyFieldsWithTheRow) {
    // DAY is a date field read from a timestamp column.
    Build({{"NAME", kDfAscii, kPgVarchar, 10, 40}, {"DAY", kDfDate, kPgTimestamp, 10, 10}});
    SetIndex(1, {{1}, {2}});
    PutRows({{"delta", "2021-03-04 10:00:00"}, {" ", ""}});
    SetValue(1, "delta");
    SetValue(2, "2021-03-04");
    // The third argument is the static row compared with; 0 means unchanged.
    EXPECT_EQ(StaticKeyChanged(file_, 1, 0), 0);  // a date compares by its first 10 characters
    file_->fields[1].changed = 1;
    // A changed flag on a key field counts as a change whatever the value.
    EXPECT_EQ(StaticKeyChanged(file_, 1, 0), 1);
    file_->fields[1].changed = 0;
    SetValue(2, "2021-03-05");
    EXPECT_EQ(StaticKeyChanged(file_, 1, 0), 1);
    // Row 1: a blank name equals an empty one; an empty date stays empty.
    SetValue(1, "");
    SetValue(2, "");
    EXPECT_EQ(StaticKeyChanged(file_, 1, 1), 0);
    SetValue(2, "2021-01-01");
    EXPECT_EQ(StaticKeyChanged(file_, 1, 1), 1);
}

// ---- rows into the record buffer ----

TEST_F(StaticTableTest, RowsEnterTheBufferWithinItsLength) {
    // NAME has a 5-byte buffer and RAW a 4-byte one; HIDDEN is deselected below.
    Build({{"NAME", kDfAscii, kPgVarchar, 8, 5},
           {"RAW", kDfBinary, kPgBytea, 20, 4},
           {"HIDDEN", kDfAscii, kPgVarchar, 8, 8}});
    // "abcé" + "xy": é takes bytes 4 and 5, the buffer holds 5; the bytea
    // text decodes to a \ 1 b c d e: only 4 bytes fit.
    PutRows({{"abc\xC3\xA9xy", "a\\\\\\001bcde", "secret"}, {"abcd\xC3\xA9", "\\x41420a", ""}});
    file_->fields[3].deselected = 1;
    // Row 0 is copied into the record buffer.
    LoadStaticRow(file_, 0);
    EXPECT_EQ(Value(1), "abc\xC3\xA9");
    EXPECT_EQ(Value(2), std::string("a\\\x01" "b", 4));
    EXPECT_EQ(file_->fields[2].valueState, kValueSet);
    // A deselected field is left empty, with state kValueInRowBuffer.
    EXPECT_EQ(Value(3), "");
    EXPECT_EQ(file_->fields[3].valueState, kValueInRowBuffer);
    LoadStaticRow(file_, 1);
    // The 2-byte é would need bytes 5 and 6, and only 5 fit, so the whole character is dropped
    // rather than split.
    EXPECT_EQ(Value(1), "abcd");
    // Hex-format bytea is decoded as well as escape format.
    EXPECT_EQ(Value(2), "AB\n");
    // A row past the laid-out rows leaves the fields empty.
    LoadStaticRow(file_, 9);
    EXPECT_EQ(Value(1), "");
    EXPECT_EQ(file_->fields[1].valueState, kValueEmpty);
    EXPECT_EQ(file_->fields[1].notNull, 0);
}

TEST_F(StaticTableTest, ANodeThatCannotBeAllocatedLeavesTheListUnbuilt) {
    Build({{"NAME", kDfAscii, kPgVarchar, 8, 8}});
    SetIndex(1, {{1}});
    PutRows({{"a"}, {"b"}, {"c"}});
    // Allocation number 3 is made to fail.
    SetDriverFileAllocationFailure(3);  // the second row's key text
    EXPECT_EQ(BuildStaticIndexKeys(file_, 1), -1);
    EXPECT_EQ(file_->indexes[1].staticKeys.keysBuilt, 0);
    EXPECT_EQ(file_->indexes[1].staticKeys.firstNode, nullptr);
    // The build answers -1, reports error 10 and leaves no partial list.
    EXPECT_EQ(Host::errors, std::vector<int32_t>{10});
    // A later find builds it whole.
    SetDriverFileAllocationFailure(-1);
    SetValue(1, "b");
    ASSERT_EQ(Find(1, kFindEQ), 0);
    EXPECT_EQ(ListOrder(1), (std::vector<uint32_t>{0, 1, 2}));
}

// ---- static mode ----

TEST_F(StaticTableTest, StaticModeReleasesTheRowsAndKeyListsWheneverTheyGo) {
    Build({{"NAME", kDfAscii, kPgVarchar, 8, 8}});
    SetIndex(1, {{1}});
    // These values are in force when static mode is first switched on; switching it off brings
    // them back.
    file_->maxRows = 25;
    file_->rowCaching = 1;
    ASSERT_EQ(SetTableStaticMode(file_, 1), 0);
    EXPECT_EQ(table_.staticMode, 1);
    EXPECT_EQ(file_->staticTable, 1);
    EXPECT_EQ(file_->staticLoadIndex, -1);

    PutRows({{"a"}, {"b"}});
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    // Changed while in static mode, to show that switching off restores the earlier values, not
    // these.
    file_->maxRows = 1;
    file_->rowCaching = 0;
    // On again: the rows go, and the key lists with them.
    ASSERT_EQ(SetTableStaticMode(file_, 1), 0);
    EXPECT_EQ(file_->staticRowCount, 0);
    EXPECT_EQ(file_->indexes[1].staticKeys.keysBuilt, 0);
    EXPECT_EQ(file_->indexes[1].staticKeys.firstNode, nullptr);

    PutRows({{"a"}});
    ASSERT_EQ(BuildStaticIndexKeys(file_, 1), 0);
    ASSERT_EQ(SetTableStaticMode(file_, 0), 0);
    EXPECT_EQ(file_->maxRows, 25);
    EXPECT_EQ(file_->rowCaching, 1);
    EXPECT_EQ(table_.staticMode, 0);
    EXPECT_TRUE(table_.staticRows.Empty());
    EXPECT_EQ(file_->indexes[1].staticKeys.keysBuilt, 0);
    // Switching off releases the table's cursors once, for table 7.
    EXPECT_EQ(api_.released, std::vector<int32_t>{7});

    // 2 is not an accepted mode, so it is rejected with error 4097, which is also reported.
    EXPECT_EQ(SetTableStaticMode(file_, 2), 4097);
    EXPECT_EQ(Host::errors, std::vector<int32_t>{4097});
    api_.SetConnectionLost(true);
    g_DriverSettings.m_AutoReconnect = false;
    // With the connection lost and no reconnect, the switch fails with 4245 and the file stays out
    // of static mode.
    EXPECT_EQ(SetTableStaticMode(file_, 1), 4245);
    // Set back on right away, since g_DriverSettings is shared global state.
    g_DriverSettings.m_AutoReconnect = true;
    EXPECT_EQ(file_->staticTable, 0);
}

// ---- the load ----

class StaticLoadTest : public StaticTableTest {
protected:
    void SetUp() override {
        StaticTableTest::SetUp();
        Build({{"NAME", kDfAscii, kPgVarchar, 8, 32}, {"DAY", kDfDate, kPgDate, 10, 10}});
        SetIndex(1, {{1}});
        // The server's columns match the two fields, and row 1 has an empty date.
        api_.server.types = {kPgVarchar, kPgDate};
        api_.server.rows = {{"alpha", "2021-01-01"}, {"bravo", ""}, {"charlie", "2021-01-03"},
                            {"delta", "2021-01-04"}, {"echo", "2021-01-05"}};
        api_.counted = 5;
        // Starts at 1 so the load's switch to 2, and its return to 1, are recorded.
        Host::dateFormat = 1;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        // Column 0 (NAME), read for each loaded row by its recorded length.
        const CFieldValueBuffer& entry = table_.staticRows[0];
        for (int32_t r = 0; r < file_->staticRowCount; ++r)
            names.emplace_back(entry.RowData(static_cast<uint32_t>(r)), entry.rowLengths[r]);
        return names;
    }
};

TEST_F(StaticLoadTest, TheWholeTableIsReadInBlocksWithTheDateFormatHeldAtTwo) {
    ASSERT_EQ(LoadStaticTable(file_, 1), 0);
    EXPECT_EQ(file_->staticRowCount, 5);
    EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo"}));
    EXPECT_EQ(std::string(table_.staticRows[1].RowData(2)), "2021-01-03");
    // The empty server date is stored with length 0.
    EXPECT_EQ(table_.staticRows[1].rowLengths[1], 0u);
    // Five rows in blocks of 2 take three finds: FIRST, then GT twice.
    EXPECT_EQ(api_.finds, (std::vector<int32_t>{kFindFirst, kFindGT, kFindGT}));
    // The last row of each block went into the buffer to seed the next.
    EXPECT_EQ(api_.keys, (std::vector<std::string>{"bravo", "delta"}));
    EXPECT_EQ(Value(1), "delta");
    EXPECT_EQ(api_.formatsAtFind, (std::vector<int32_t>{2, 2, 2}));
    // The date format is set to 2 for the load and then back to 1.
    EXPECT_EQ(Host::formatsSet, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(api_.hooks, 2);
    // After the load, the table's last find holds no index number (-1).
    EXPECT_EQ(table_.lastFind.indexNumber, -1);
    ASSERT_NE(table_.icf, nullptr);
    EXPECT_EQ(table_.icf->suspended, 0);

    // The list for the load index keeps the server's order; the find then reads the whole row back
    // from the static rows.
    file_->staticLoadIndex = 1;
    SetValue(1, "charlie");
    ASSERT_EQ(Find(1, kFindGT), 0);
    EXPECT_EQ(Value(1), "delta");
    EXPECT_EQ(Value(2), "2021-01-04");
}

TEST_F(StaticLoadTest, RowsAddedSinceTheCountAreNotStoredPastTheLayout) {
    api_.counted = 3;
    // One block returns all five server rows, but only three were counted and laid out.
    api_.block = 10;
    ASSERT_EQ(LoadStaticTable(file_, 1), 0);
    EXPECT_EQ(file_->staticRowCount, 3);
    EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
    // The layout holds the counted three rows and no more.
    EXPECT_EQ(table_.staticRows[0].rows, 3u);
}

TEST_F(StaticLoadTest, FailuresAnswerNotFoundAndPutTheDateFormatBack) {
    api_.failFirst = true;
    // The failed FIRST still sets the date format to 2 and puts back 1.
    EXPECT_EQ(LoadStaticTable(file_, 1), 65535);
    EXPECT_EQ(Host::dateFormat, 1);
    EXPECT_EQ(Host::formatsSet, (std::vector<int32_t>{2, 1}));

    api_.counted = 0;
    api_.finds.clear();
    // With no rows counted, the load answers not found without any find.
    EXPECT_EQ(LoadStaticTable(file_, 1), 65535);
    EXPECT_EQ(file_->staticRowCount, 0);
    EXPECT_TRUE(api_.finds.empty());
}

}  // namespace
