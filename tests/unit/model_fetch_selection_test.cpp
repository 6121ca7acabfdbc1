// Fetch selection and transaction buffers on a hand-built file record: the
// marks of driver command 7 and their effect on the column-fetch cache, the
// fetch of missing values, the key columns of a find, and the record
// buffers kept over a transaction, also through the driver transaction.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/server_login.h"
#include "dbdk/transactions.h"
#include "kvx/loader_globals.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/find_statement.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "model/type_mapping.h"
#include "runtime/driver_state.h"

namespace {

struct Host {
    static inline std::vector<int32_t> errors;
    static inline CDriverFile* attached = nullptr;
    static void Report(int32_t number, const char*) { errors.push_back(number); }
    static void* FileData(int32_t handle) { return attached && attached->fileHandle == handle ? attached : nullptr; }
};

class FakeApi : public CPgSqlApi {
public:
    std::vector<int32_t> databases;
    std::vector<std::pair<int32_t, bool>> resets;
    const char* answer = nullptr;
    int32_t begun = 0, rolledBack = 0, committed = 0;
    // Re-reads of the current record, and whether they find it.
    int32_t rereads = 0;
    bool rereadFinds = false;

    bool SelectDatabaseByIndex(int32_t index) override {
        databases.push_back(index);
        return true;
    }
    void ResetFileCursors(int32_t tableNumber, bool full) override { resets.emplace_back(tableNumber, full); }
    const char* SelectWhere(CTableDefinition*, int32_t) override { return answer; }
    bool IsConnected() override { return true; }
    bool BeginTransaction() override { return ++begun > 0; }
    bool CommitTransaction() override { return ++committed > 0; }
    bool RollbackTransaction() override { return ++rolledBack > 0; }
    int32_t GetTransactionDepth() override { return begun - rolledBack - committed; }
    bool BuildFindSelect(CTableDefinition*, int32_t, int32_t findType, int32_t, const char*) override {
        if (findType == kFindRefresh) ++rereads;
        return rereadFinds;
    }
};

struct Field {
    const char* name;
    int32_t dataType;
    int32_t bufferLength;
};

class FetchSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Host::errors.clear();
        globals_.ReportError = &Host::Report;
        globals_.GetFileData = &Host::FileData;
        saved_ = g_LoaderGlobals;
        g_LoaderGlobals = &globals_;
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
        file_->tableDefinition = &table_;
        file_->fileHandle = 5;
        table_.tableNumber = 9;
        table_.options.fileHandle = 5;
        // RECNUM on column 0, then NAME, AMOUNT, NOTE on columns 1 to 3,
        // and BOTH, an overlap of NAME and AMOUNT.
        Build({{"RECNUM", kDfNumeric, 14}, {"NAME", kDfAscii, 20}, {"AMOUNT", kDfNumeric, 14}, {"NOTE", kDfText, 40},
               {"BOTH", kDfOverlap, 34}});
        file_->hasRecnum = 1;
        CDriverField& both = file_->fields[4];
        both.nativeField = -1;
        both.startOverlap = 1;
        both.endOverlap = 2;
        file_->neededColumns.bytes = static_cast<uint8_t*>(std::calloc(2, 1));
        file_->neededColumns.length = 2;
    }
    void TearDown() override {
        SetDriverFileAllocationFailure(-1);
        Host::attached = nullptr;
        FreeDriverFile(file_);
        g_LoaderGlobals = saved_;
    }

    // Field k on column k (field 0 is RECNUM).
    void Build(const std::vector<Field>& fields) {
        file_->numFields = static_cast<int32_t>(fields.size()) - 1;
        file_->fields = static_cast<CDriverField*>(std::calloc(fields.size(), sizeof(CDriverField)));
        for (size_t k = 0; k < fields.size(); ++k) {
            CDriverField& f = file_->fields[k];
            f.fieldNum = static_cast<int32_t>(k);
            f.fieldName = strdup(fields[k].name);
            f.dataType = fields[k].dataType;
            f.bufferLength = fields[k].bufferLength;
            f.nativeField = static_cast<int32_t>(k);
            f.inverseKeyField = f.inverseKeyC = f.inverseKeyD = f.inverseKeyB = -1;
            f.value = static_cast<char*>(std::calloc(static_cast<size_t>(f.bufferLength) + 1, 1));
        }
    }
    void SetValue(int32_t k, const std::string& text, int32_t state = kValueSet) {
        CDriverField& f = file_->fields[k];
        std::memcpy(f.value, text.c_str(), text.size() + 1);
        f.valueLength = static_cast<int32_t>(text.size());
        f.valueState = state;
        f.notNull = text.empty() ? 0 : 1;
    }
    std::string Value(int32_t k) const {
        const CDriverField& f = file_->fields[k];
        return std::string(f.value, static_cast<size_t>(f.valueLength));
    }
    bool Needed(int32_t column) const { return (file_->neededColumns.bytes[column / 8] >> (column % 8)) & 1; }
    std::vector<int32_t> Deselected() const {
        std::vector<int32_t> marks;
        for (int32_t k = 1; k <= file_->numFields; ++k) marks.push_back(file_->fields[k].deselected);
        return marks;
    }
    // A staging buffer holding text in mode.
    static CLobBuffer* Lob(const std::string& text, int32_t mode, uint32_t held) {
        CLobBuffer* lob = NewLobBuffer();
        lob->capacity = static_cast<uint32_t>(text.size());
        lob->data = static_cast<uint8_t*>(std::malloc(text.size() + 1));
        std::memcpy(lob->data, text.c_str(), text.size() + 1);
        lob->held = held;
        lob->mode = mode;
        lob->column = 3;
        return lob;
    }
    // Marks the select list as built, so that a change shows.
    void BuildSelectList() {
        table_.selectList.Reset();
        table_.selectList.AppendText("\"NAME\"");
        table_.selectionChanged = 0;
    }
    bool SelectListMarked() const { return table_.selectionChanged == 1 && table_.selectList.Text()[0] == '\0'; }

    LoaderGlobals globals_{};
    LoaderGlobals* saved_ = nullptr;
    FakeApi api_;
    CTableDefinition table_;
    CDriverFile* file_ = nullptr;
};

// ---- fetch selection ----

TEST_F(FetchSelectionTest, TheCommandDeselectsAndSelectsFieldsAndSwitchesTheCache) {
    BuildSelectList();
    EXPECT_EQ(SelectedFieldsToFecth(file_, -1, "FALSE"), 1);
    EXPECT_EQ(Deselected(), (std::vector<int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(file_->fieldsDeselected, 1);
    ASSERT_NE(table_.icf, nullptr);
    EXPECT_EQ(table_.icf->enabled, 0);
    EXPECT_TRUE(SelectListMarked());

    // A mark that is set already changes nothing.
    EXPECT_EQ(SelectedFieldsToFecth(file_, 2, "FALSE"), 0);

    EXPECT_EQ(SelectedFieldsToFecth(file_, -1, "TRUE"), 1);
    EXPECT_EQ(Deselected(), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(file_->fieldsDeselected, 0);
    EXPECT_EQ(table_.icf->enabled, 1);
    EXPECT_EQ(SelectedFieldsToFecth(file_, 2, "true"), 0);  // any text but "FALSE" selects

    // An overlap passes the mark to the fields it covers; one field
    // deselected switches the cache off again.
    EXPECT_EQ(SelectedFieldsToFecth(file_, 4, "FALSE"), 1);
    EXPECT_EQ(Deselected(), (std::vector<int32_t>{1, 1, 0, 1}));
    EXPECT_EQ(table_.icf->enabled, 0);
    EXPECT_EQ(SelectedFieldsToFecth(file_, 4, "TRUE"), 1);
    EXPECT_EQ(Deselected(), (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(table_.icf->enabled, 0);  // only all fields selected switch it on
}

TEST_F(FetchSelectionTest, AFieldWhoseValueIsMissingIsFetchedBeforeItsMarkChanges) {
    SetValue(1, "", kValueStale);
    SetValue(2, "7");
    SetValue(3, "note");
    EXPECT_EQ(SetFieldSelected(file_, 1, 1), 1);
    EXPECT_EQ(api_.rereads, 1);
    EXPECT_FALSE(Needed(1));

    // The cache fetched the last find's columns: a column it left out is
    // fetched, one it fetched is only noted as needed.
    ICF& icf = TableIcf(table_);
    icf.lastIndex = 1;
    file_->recordState = kRecordFound;
    file_->rowLoaded = 1;
    file_->fetchedColumns.bytes = static_cast<uint8_t*>(std::calloc(1, 1));
    file_->fetchedColumns.length = 1;
    file_->fetchedColumns.bytes[0] = 1 << 3;
    api_.rereads = 0;
    SetFieldSelected(file_, 2, 0);
    EXPECT_EQ(api_.rereads, 1);
    SetFieldSelected(file_, 3, 0);
    EXPECT_EQ(api_.rereads, 1);
    EXPECT_FALSE(Needed(2));
    EXPECT_TRUE(Needed(3));
    // Without a loaded row the cache decides nothing.
    file_->rowLoaded = 0;
    api_.rereads = 0;
    SetFieldSelected(file_, 2, 0);
    EXPECT_EQ(api_.rereads, 0);
    EXPECT_TRUE(Needed(2));
}

TEST_F(FetchSelectionTest, KeyFieldsMarkTheColumnThatServesEachSegment) {
    // NAME has a descending column (column 5) and, in some cases, an
    // upper-case one (6) or a column for both (7).
    file_->inverseKeyColumns = static_cast<CInverseKeyColumn*>(std::calloc(3, sizeof(CInverseKeyColumn)));
    file_->numInvKFields = 3;
    for (int32_t e = 0; e < 3; ++e) file_->inverseKeyColumns[e].nativeField = 5 + e;
    file_->indexes = static_cast<CDriverIndex*>(std::calloc(2, sizeof(CDriverIndex)));
    file_->indexEntries = 2;
    file_->numIndexes = 1;
    CDriverIndex& index = file_->indexes[1];
    index.numSegments = 2;
    index.segments = static_cast<CDriverSegment*>(std::calloc(2, sizeof(CDriverSegment)));
    index.segments[1].segmentField = 2;

    struct Case {
        int32_t caseless, descending, c, d, b;
        int32_t column;  // -1: none beside NAME's own
    };
    const std::vector<Case> cases = {
        {1, 1, -1, 0, -1, 5},  // descending and case-insensitive, only a descending column
        {1, 1, 1, 0, 2, 7},
        {1, 1, 1, -1, -1, 6},
        {0, 1, 1, 0, -1, 5},
        {1, 0, 1, 0, -1, 6},
        {0, 0, 1, 0, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.caseless) + std::to_string(c.descending) + std::to_string(c.column));
        std::memset(file_->neededColumns.bytes, 0, 2);
        CDriverField& name = file_->fields[1];
        name.inverseKeyField = 0;
        name.inverseKeyC = c.c;
        name.inverseKeyD = c.d;
        name.inverseKeyB = c.b;
        index.segments[0] = CDriverSegment{c.caseless, c.descending, 1, nullptr};
        SelectKeyFields(file_, 1);
        EXPECT_TRUE(Needed(0));  // RECNUM
        EXPECT_TRUE(Needed(1));
        EXPECT_TRUE(Needed(2));
        for (int32_t column = 5; column <= 7; ++column) EXPECT_EQ(Needed(column), column == c.column) << column;
    }

    // A deselected key field is selected again, which resets the cursors.
    EXPECT_TRUE(api_.resets.empty());
    file_->fields[2].deselected = 1;
    BuildSelectList();
    SelectKeyFields(file_, 1);
    EXPECT_EQ(file_->fields[2].deselected, 0);
    EXPECT_EQ(api_.resets, (std::vector<std::pair<int32_t, bool>>{{9, true}}));
    EXPECT_TRUE(SelectListMarked());
}

// ---- transaction buffers ----

TEST_F(FetchSelectionTest, SavedBuffersComeBackWithStatesAndLargeObjectCopies) {
    SetValue(0, "12");
    SetValue(1, "before");
    file_->fields[1].changed = 1;
    SetValue(2, "");
    SetValue(3, "text");
    file_->fields[3].lobBuffer = Lob("staged", kLobWrite, 6);
    file_->recordState = kRecordFound;
    ASSERT_EQ(SaveFieldBuffers(file_), 0);
    EXPECT_EQ(file_->fields[4].savedValue, nullptr);  // an overlap keeps nothing of its own

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SetValue(0, "99");
        SetValue(1, "after", kValueStale);
        file_->fields[1].changed = 0;
        SetValue(2, "5");
        FreeLobBuffer(file_->fields[3].lobBuffer);
        file_->fields[3].lobBuffer = round ? Lob("other", kLobAppend, 5) : nullptr;
        file_->recordState = kRecordChanged;

        RestoreFieldBuffers(file_);
        EXPECT_EQ(Value(0), "12");
        EXPECT_EQ(Value(1), "before");
        EXPECT_EQ(file_->fields[1].valueState, kValueSet);
        EXPECT_EQ(file_->fields[1].changed, 1);
        EXPECT_EQ(Value(2), "");
        EXPECT_EQ(file_->fields[2].notNull, 0);
        const CLobBuffer* lob = file_->fields[3].lobBuffer;
        ASSERT_NE(lob, nullptr);
        EXPECT_NE(lob, file_->fields[3].savedLobBuffer);
        EXPECT_EQ(lob->mode, kLobWrite);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(lob->data), lob->held), "staged");
        EXPECT_EQ(file_->recordState, kRecordFound);
    }

    // A Truncate stage holds a length, not bytes: the copy reads only the
    // block it has.
    FreeLobBuffer(file_->fields[3].lobBuffer);
    file_->fields[3].lobBuffer = Lob("", kLobTruncate, 100000);
    ASSERT_EQ(SaveFieldBuffers(file_), 0);
    EXPECT_EQ(file_->fields[3].savedLobBuffer->held, 100000u);
}

TEST_F(FetchSelectionTest, SavingBringsMissingValuesIntoTheBufferFirst) {
    SetValue(0, "", kValueServerPending);
    file_->fields[0].isIdentity = 1;
    api_.answer = "42";
    SetValue(1, "", kValueInRowBuffer);
    SetValue(2, "", kValueStale);
    SetValue(3, "", kValueInRowBuffer);
    // The row in the row buffer, as the last find left it and the re-read
    // of the stale field finds it again.
    file_->recordState = kRecordFound;
    for (const char* text : {"", "name", "7", "note"}) {
        table_.rowBuffer.AppendFieldValue(CFieldValueBuffer());
        table_.rowBuffer[table_.rowBuffer.Size() - 1].SetBytes(text, static_cast<uint32_t>(std::strlen(text)));
    }
    api_.rereadFinds = true;
    api_.ConnectionManager().m_CurrentEntry = 3;
    file_->databaseEntry = 1;
    ASSERT_EQ(SaveFieldBuffers(file_), 0);
    EXPECT_EQ(std::string(file_->fields[0].savedValue), "42");
    EXPECT_EQ(api_.rereads, 1) << "only the stale field is read again";
    EXPECT_EQ(std::string(file_->fields[1].savedValue), "name");
    EXPECT_EQ(std::string(file_->fields[2].savedValue), "7");
    EXPECT_EQ(std::string(file_->fields[3].savedValue), "note");
    // The file's database for the work, the previous one back afterwards
    // (the identity value's read selects it once more).
    ASSERT_GE(api_.databases.size(), 2u);
    EXPECT_EQ(api_.databases.front(), 1);
    EXPECT_EQ(api_.databases.back(), 3);
}

TEST_F(FetchSelectionTest, ASaveThatRunsOutOfMemoryKeepsNoOlderCopies) {
    SetValue(1, "one");
    SetValue(2, "1");
    file_->recordState = kRecordFound;
    ASSERT_EQ(SaveFieldBuffers(file_), 0);

    SetValue(1, "two");
    SetValue(2, "2");
    file_->recordState = kRecordChanged;
    SetDriverFileAllocationFailure(2);  // RECNUM and NAME are kept, AMOUNT fails
    EXPECT_EQ(SaveFieldBuffers(file_), -1);
    EXPECT_EQ(Host::errors, std::vector<int32_t>{10});
    EXPECT_EQ(file_->fields[2].savedValue, nullptr);
    EXPECT_EQ(file_->fields[3].savedValue, nullptr);

    SetValue(1, "three");
    SetValue(2, "3");
    file_->recordState = kNoRecord;
    RestoreFieldBuffers(file_);
    EXPECT_EQ(Value(1), "two");
    EXPECT_EQ(Value(2), "3");  // no copy of this transaction: left alone
    EXPECT_EQ(file_->recordState, kNoRecord);
}

TEST_F(FetchSelectionTest, TheDriverTransactionKeepsAndPutsBackTheBuffers) {
    DriverState state{};
    CServerLogin login{};
    char server[] = "server";
    login.serverName = server;
    login.dbms = &api_;
    login.firstFile = file_;
    state.servers = &login;
    DriverState* previous = GetDriverState();
    SetDriverState(&state);
    Host::attached = file_;

    SetValue(1, "kept");
    file_->recordState = kRecordFound;
    BeginTransaction();
    ASSERT_EQ(login.transactionDepth, 1);
    SetValue(1, "changed");
    file_->fields[1].changed = 1;
    file_->recordState = kRecordChanged;
    RollBackTransaction();
    EXPECT_EQ(api_.rolledBack, 1);
    EXPECT_EQ(Value(1), "kept");
    EXPECT_EQ(file_->fields[1].changed, 0);
    EXPECT_EQ(file_->recordState, kRecordFound);

    // A commit leaves the buffer as the transaction made it.
    BeginTransaction();
    SetValue(1, "committed");
    CommitTransaction();
    EXPECT_EQ(Value(1), "committed");
    EXPECT_TRUE(Host::errors.empty());

    SetDriverState(previous);
}

}  // namespace
