// DBDK_RecordFind and DBDK_FileReread in this process against the real
// server, with the test host's runtime: the find types over a RECNUM table
// and a table with a two-segment key, the record state a find leaves, the
// key a failed find must not disturb, values reaching the record buffer,
// the round trips of sequential reads, and the trace.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/record_find.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/find_statement.h"
#include "model/icf.h"
#include "model/record_buffer.h"
#include "model/static_table.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
#include "runtime/trace.h"
#include "support/host_driver_fixture.h"
#include "support/pg_test_support.h"

namespace {

constexpr int32_t LT = kFindLT, LE = kFindLE, EQ = kFindEQ, GE = kFindGE, GT = kFindGT, REFRESH = kFindRefresh,
                  PREVIOUS = kFindPrevious, NEXT = kFindNext, FIRST = kFindFirst, LAST = kFindLast;

const std::string kSeparator = "|" + std::string(89, '-') + "|";

// The driver in this process, logged in to the test server, with two tables
// in a schema of the test's own: cust (RECNUM; index 1 on name and RECNUM,
// opened by an ".int" file) and parts (primary key code and part, opened by
// its direct name).
class FindServer : public kvx_test::HostDriverSchemaTest {
protected:
    FindServer() : HostDriverSchemaTest("kvx_d3b_", "kvx_d3b_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        admin_.Exec("create table " + schema_ + ".cust (\"RECNUM\" int8 not null, name varchar(20), city varchar(10))");
        admin_.Exec("create unique index on " + schema_ + ".cust (\"RECNUM\")");
        admin_.Exec("create unique index on " + schema_ + ".cust (name, \"RECNUM\")");
        admin_.Exec("insert into " + schema_ +
                    ".cust values (1, 'Adams', 'Oslo'), (2, 'Baker', 'Rome'), (3, 'Baker', 'Bonn'),"
                    " (4, 'Davis', 'Lima'), (5, 'Evans', 'Kiev'), (6, 'Young', 'Nice')");
        admin_.Exec("create table " + schema_ +
                    ".parts (code varchar(10), part int4, descr varchar(30), primary key (code, part))");
        admin_.Exec("insert into " + schema_ +
                    ".parts values ('A', 1, 'a1'), ('A', 2, 'a2'), ('B', 1, 'b1'), ('B', 5, 'b5'), ('C', 3, 'c3')");
        std::ofstream(ints_ / "cust.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                                          << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                          << "\nTABLE_NAME cust\nNUMBER_DF_FIELDS 2\n\nFIELD_NUMBER 1\nFIELD_INDEX 1\n"
                                             "FIELD_NUMBER 2\n\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 2\n"
                                             "INDEX_SEGMENT_FIELD 1\nINDEX_SEGMENT_FIELD 0\n";
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
    CDriverFile* OpenCust() {
        CDriverFile* file = Open("cust", &cust_);
        EXPECT_NE(file, nullptr) << runtime_.LastErrorText();
        return file;
    }
    CDriverFile* OpenParts() {
        CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*parts=3", &parts_);
        EXPECT_NE(file, nullptr) << runtime_.LastErrorText();
        return file;
    }

    // What the field entry points do with a value: put it, and a changed
    // field changes the record state.
    void Put(int32_t handle, int32_t field, const std::string& text) {
        auto* file = static_cast<CDriverFile*>(runtime_.FileData(handle));
        if (PutFieldValue(file, field, text.data(), static_cast<int32_t>(text.size())) != 1) return;
        if (file->recordState == kRecordFound) file->recordState = kRecordChanged;
        file->bufferChanged = 1;
    }
    // The field read: a value the last find left in the row buffer or did
    // not fetch is brought in first.
    std::string Get(int32_t handle, int32_t k) {
        auto* file = static_cast<CDriverFile*>(runtime_.FileData(handle));
        CDriverField& field = file->fields[k];
        if (field.nativeField >= 0) {
            if (file->tableDefinition->icf) IcfReferenceColumn(*file->tableDefinition->icf, field.nativeField);
            if ((field.valueState == kValueStale && !field.deselected) ||
                (IcfInForce(file) && !ColumnWasFetched(file, field.nativeField)))
                RefreshRecordBuffer(file, k, false, true);
        }
        if (field.valueState == kValueInRowBuffer) RetrieveColumnValue(file, k, kFromRowBuffer, true);
        return std::string(field.value ? field.value : "", static_cast<size_t>(field.valueLength));
    }
    void Clear(int32_t handle) {
        runtime_.ClearError();
        DBDK_FileClear(handle);
    }
    // The runtime's error after the find (0 when none).
    uint16_t Find(int32_t handle, int32_t index, int32_t findType) {
        runtime_.ClearError();
        DBDK_RecordFind(handle, index, findType);
        return runtime_.LastError();
    }
    // The finds' own round trips: the stamp question a find asks once a
    // second comes whenever the test has run that long.
    uint64_t Trips(int32_t handle) {
        auto* file = static_cast<CDriverFile*>(runtime_.FileData(handle));
        const CConnectionManager& manager = static_cast<CPgSqlApi*>(file->dbms)->ConnectionManager();
        return manager.RoundTrips() - manager.StampTrips();
    }

    int32_t cust_ = 0, parts_ = 0;
};

struct FindCase {
    int32_t index;
    int32_t findType;
    std::vector<std::string> key;  // values put into the index's fields in order; "" leaves one empty
    std::string expected;          // the found row's first key field, empty when an error is expected
    uint16_t error;
};

std::string CaseName(const FindCase& c) {
    std::string name = "index " + std::to_string(c.index) + " " + FindTypeName(c.findType) + " key (";
    for (const std::string& part : c.key) name += part + ",";
    return name + ")";
}

TEST_F(FindServer, FindTypesOverTheRecnumTable) {
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    // Index 1 is name, RECNUM; index 0 is RECNUM. The expected value is the
    // RECNUM found.
    // clang-format off
    const std::vector<FindCase> cases = {
        // Empty key, no current record: GT, GE and FIRST from the start, the
        // others from the end; EQ is never rewritten.
        {1, LT, {}, "6", 0},        {1, LE, {}, "6", 0},       {1, EQ, {}, "", 25},
        {1, GE, {}, "1", 0},        {1, GT, {}, "1", 0},       {1, REFRESH, {}, "6", 0},
        {1, PREVIOUS, {}, "6", 0},  {1, FIRST, {}, "1", 0},    {1, LAST, {}, "6", 0},
        // A name between rows, RECNUM empty (0).
        {1, LT, {"Baker"}, "1", 0}, {1, LE, {"Baker"}, "1", 0}, {1, EQ, {"Baker"}, "", 25},
        {1, GE, {"Baker"}, "2", 0}, {1, GT, {"Baker"}, "2", 0}, {1, FIRST, {"Baker"}, "1", 0},
        {1, LAST, {"Baker"}, "6", 0},
        // REFRESH finds exactly the key and raises nothing without it.
        {1, REFRESH, {"Baker"}, "", 0}, {1, REFRESH, {"Baker", "3"}, "3", 0},
        // A whole key of a row.
        {1, LT, {"Baker", "3"}, "2", 0}, {1, LE, {"Baker", "3"}, "3", 0}, {1, EQ, {"Baker", "3"}, "3", 0},
        {1, GE, {"Baker", "3"}, "3", 0}, {1, GT, {"Baker", "3"}, "4", 0},
        // Past the end: GE answers the last row on an index above 0.
        {1, LT, {"Zulu"}, "6", 0},  {1, LE, {"Zulu"}, "6", 0}, {1, EQ, {"Zulu"}, "", 25},
        {1, GE, {"Zulu"}, "6", 0},  {1, GT, {"Zulu"}, "", 42}, {1, FIRST, {"Zulu"}, "1", 0},
        {1, LAST, {"Zulu"}, "6", 0},
        // Before the start.
        {1, LT, {"Aa"}, "", 41},    {1, LE, {"Aa"}, "", 41},   {1, GT, {"Aa"}, "1", 0},
        // Index 0, RECNUM: past the end GE fails.
        {0, GE, {"7"}, "", 42},     {0, EQ, {"3"}, "3", 0},    {0, GT, {"3"}, "4", 0},
        {0, LT, {"1"}, "", 41},     {0, LE, {"9"}, "6", 0},    {0, GE, {"4"}, "4", 0},
    };
    // clang-format on
    for (const FindCase& c : cases) {
        SCOPED_TRACE(CaseName(c));
        Clear(cust_);
        // Index 1's fields are 1 (name) and 0 (RECNUM); index 0's is 0.
        const std::vector<int32_t> fields = c.index == 1 ? std::vector<int32_t>{1, 0} : std::vector<int32_t>{0};
        for (size_t i = 0; i < c.key.size(); ++i)
            if (!c.key[i].empty()) Put(cust_, fields[i], c.key[i]);
        EXPECT_EQ(Find(cust_, c.index, c.findType), c.error) << runtime_.LastErrorText();
        if (c.expected.empty()) {
            EXPECT_EQ(file->recordState, kNoRecord);
            EXPECT_EQ(file->currentRowId, nullptr);
            continue;
        }
        EXPECT_EQ(Get(cust_, 0), c.expected);
        EXPECT_EQ(file->recordState, kRecordFound);
        EXPECT_EQ(file->rowLoaded, 1);
        EXPECT_EQ(file->bufferChanged, 0);
    }
}

TEST_F(FindServer, FindTypesOverTheTwoSegmentKey) {
    CDriverFile* file = OpenParts();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->hasRecnum, 0);
    ASSERT_EQ(file->primaryIndex, 1);
    // Index 1 is code, part. The expected value is "code/part".
    // clang-format off
    const std::vector<FindCase> cases = {
        {1, LT, {}, "C/3", 0},         {1, LE, {}, "C/3", 0},          {1, EQ, {}, "", 25},
        {1, GE, {}, "A/1", 0},         {1, GT, {}, "A/1", 0},          {1, FIRST, {}, "A/1", 0},
        {1, LAST, {}, "C/3", 0},       {1, REFRESH, {}, "C/3", 0},     {1, PREVIOUS, {}, "C/3", 0},
        // A code with its part empty.
        {1, LT, {"B"}, "A/2", 0},      {1, LE, {"B"}, "A/2", 0},       {1, GE, {"B"}, "B/1", 0},
        {1, GT, {"B"}, "B/1", 0},      {1, EQ, {"B"}, "", 25},         {1, FIRST, {"B"}, "A/1", 0},
        {1, LAST, {"B"}, "C/3", 0},
        // Whole keys in the middle; the unique index answers LE and GE of
        // a key it holds directly.
        {1, GE, {"B", "3"}, "B/5", 0}, {1, LE, {"B", "3"}, "B/1", 0},  {1, LE, {"B", "5"}, "B/5", 0},
        {1, EQ, {"B", "5"}, "B/5", 0}, {1, GT, {"B", "5"}, "C/3", 0},  {1, LT, {"B", "1"}, "A/2", 0},
        // Index 0 of a table without RECNUM is its primary index.
        {0, EQ, {"B", "5"}, "B/5", 0}, {0, GT, {"A", "2"}, "B/1", 0},
        // Past the end and before the start.
        {1, GT, {"C", "3"}, "", 42},   {1, GE, {"D"}, "C/3", 0},       {1, LE, {"D"}, "C/3", 0},
        {1, EQ, {"D", "1"}, "", 25},   {1, LT, {"A", "1"}, "", 41},    {1, LE, {"0"}, "", 41},
        {1, GE, {"0"}, "A/1", 0},
    };
    // clang-format on
    for (const FindCase& c : cases) {
        SCOPED_TRACE(CaseName(c));
        Clear(parts_);
        for (size_t i = 0; i < c.key.size(); ++i)
            if (!c.key[i].empty()) Put(parts_, static_cast<int32_t>(i) + 1, c.key[i]);
        EXPECT_EQ(Find(parts_, c.index, c.findType), c.error) << runtime_.LastErrorText();
        if (c.expected.empty()) {
            EXPECT_EQ(file->recordState, kNoRecord);
            continue;
        }
        EXPECT_EQ(Get(parts_, 1) + "/" + Get(parts_, 2), c.expected);
        EXPECT_EQ(file->recordState, kRecordFound);
        // The RowID: each key field blank-padded to its buffer.
        ASSERT_NE(file->currentRowId, nullptr);
        EXPECT_EQ(file->currentRowIdLength, file->fields[1].bufferLength + file->fields[2].bufferLength);
    }
}

TEST_F(FindServer, SequentialReadsAndTheirEnds) {
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    // Forwards by GT from an empty key, backwards by LT from the end: every
    // row once, then the end's error; the record found last stays current.
    std::vector<std::string> seen;
    Clear(cust_);
    while (Find(cust_, 1, GT) == 0) seen.push_back(Get(cust_, 0));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(runtime_.LastError(), 42);
    EXPECT_EQ(file->recordState, kRecordFound);
    EXPECT_EQ(Get(cust_, 0), "6");
    seen.clear();
    while (Find(cust_, 1, LT) == 0) seen.push_back(Get(cust_, 0));
    EXPECT_EQ(seen, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    EXPECT_EQ(runtime_.LastError(), 41);

    // NEXT continues the read in its direction; at the end it raises nothing.
    Clear(cust_);
    ASSERT_EQ(Find(cust_, 1, FIRST), 0);
    seen = {Get(cust_, 0)};
    while (seen.size() < 10 && Find(cust_, 1, NEXT) == 0 && file->recordState == kRecordFound &&
           Get(cust_, 0) != seen.back())
        seen.push_back(Get(cust_, 0));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(runtime_.LastError(), 0);
}

// A read that stops to fetch a column the finds left out goes on where it
// was, in its own direction.
TEST_F(FindServer, SequentialReadAcrossReReads) {
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    for (int32_t index : {0, 1}) {
        for (int32_t findType : {GT, LT}) {
            SCOPED_TRACE(std::string("index ") + std::to_string(index) + " " + FindTypeName(findType));
            Clear(cust_);
            std::vector<std::string> seen;
            while (Find(cust_, index, findType) == 0) {
                seen.push_back(Get(cust_, 0) + Get(cust_, 2));
                ASSERT_LT(seen.size(), 10u);
            }
            if (findType == GT) {
                EXPECT_EQ(seen, (std::vector<std::string>{"1Oslo", "2Rome", "3Bonn", "4Lima", "5Kiev", "6Nice"}));
            } else {
                EXPECT_EQ(seen, (std::vector<std::string>{"6Nice", "5Kiev", "4Lima", "3Bonn", "2Rome", "1Oslo"}));
            }
        }
    }
}

// A table kept in memory: read once by its first find, then every find is
// answered from the rows held, with the errors and states of the server's.
TEST_F(FindServer, StaticTableAnswersFromMemory) {
    CDriverFile* file = OpenParts();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(SetTableStaticMode(file, 1), 0);
    Clear(parts_);
    ASSERT_EQ(Find(parts_, 1, FIRST), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get(parts_, 1) + Get(parts_, 2) + Get(parts_, 3), "A1a1");
    EXPECT_EQ(file->recordState, kRecordFound);
    const uint64_t loaded = Trips(parts_);

    std::vector<std::string> seen;
    while (Find(parts_, 1, GT) == 0) seen.push_back(Get(parts_, 1) + Get(parts_, 2));
    EXPECT_EQ(seen, (std::vector<std::string>{"A2", "B1", "B5", "C3"}));
    EXPECT_EQ(runtime_.LastError(), 42);
    EXPECT_EQ(file->recordState, kRecordFound) << "the last record stays current";
    EXPECT_EQ(Get(parts_, 1) + Get(parts_, 2), "C3");

    // clang-format off
    const std::vector<FindCase> cases = {
        {1, EQ, {"B", "5"}, "B5", 0}, {1, GE, {"B"}, "B1", 0}, {1, LE, {"B", "3"}, "B1", 0},
        {1, LT, {"A", "1"}, "", 41},  {1, EQ, {"B", "2"}, "", 25}, {1, LAST, {}, "C3", 0},
    };
    // clang-format on
    for (const FindCase& c : cases) {
        SCOPED_TRACE(CaseName(c));
        Clear(parts_);
        for (size_t i = 0; i < c.key.size(); ++i) Put(parts_, static_cast<int32_t>(i) + 1, c.key[i]);
        EXPECT_EQ(Find(parts_, c.index, c.findType), c.error);
        if (c.expected.empty()) {
            EXPECT_EQ(file->recordState, kNoRecord);
        } else {
            EXPECT_EQ(Get(parts_, 1) + Get(parts_, 2), c.expected);
        }
    }
    EXPECT_EQ(Trips(parts_), loaded) << "no statement after the rows were read";
}

TEST_F(FindServer, StateAfterFailedFinds) {
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    // Not found without a record found since the clear.
    Clear(cust_);
    Put(cust_, 0, "99");
    EXPECT_EQ(Find(cust_, 0, EQ), 25);
    EXPECT_EQ(file->recordState, kNoRecord);
    EXPECT_EQ(file->rowLoaded, 0);
    EXPECT_EQ(file->bufferChanged, 1) << "the buffer holds the key put into it";

    // A failed EQ after a find keeps the record current but drops its RowID.
    Clear(cust_);
    Put(cust_, 0, "4");
    ASSERT_EQ(Find(cust_, 0, EQ), 0);
    EXPECT_NE(file->currentRowId, nullptr);
    Put(cust_, 0, "99");
    EXPECT_EQ(Find(cust_, 0, EQ), 25);
    EXPECT_EQ(file->recordState, kRecordFound);
    EXPECT_EQ(file->rowLoaded, 1);
    EXPECT_EQ(file->bufferChanged, 1);
    EXPECT_EQ(file->currentRowId, nullptr);
    EXPECT_EQ(Get(cust_, 1), "Davis") << "the buffer keeps the record's values";
    EXPECT_EQ(file->lastRecordOperation, 2);

    // An index without segments is 79 and changes nothing.
    EXPECT_EQ(Find(cust_, 5, EQ), 79);
    EXPECT_EQ(file->recordState, kRecordFound);
}

// A failed GT or LT after a find leaves the table's key of the record found:
// the re-read of a column and an update of the record reach that row, not
// the row whose key the program typed.
TEST_F(FindServer, FailedFindKeepsTheFoundRowsKey) {
    CDriverFile* file = OpenParts();
    ASSERT_NE(file, nullptr);
    CTableDefinition* table = file->tableDefinition;
    CDBMS* dbms = file->dbms;
    struct Case {
        std::vector<std::string> found, typed;
        int32_t findType;
        uint16_t error;
    };
    for (const Case& c : {Case{{"A", "1"}, {"C", "3"}, GT, 42}, Case{{"C", "3"}, {"A", "1"}, LT, 41}}) {
        SCOPED_TRACE(FindTypeName(c.findType));
        Clear(parts_);
        Put(parts_, 1, c.found[0]);
        Put(parts_, 2, c.found[1]);
        ASSERT_EQ(Find(parts_, 1, EQ), 0);
        Put(parts_, 1, c.typed[0]);
        Put(parts_, 2, c.typed[1]);
        ASSERT_EQ(Find(parts_, 1, c.findType), c.error);
        ASSERT_EQ(file->recordState, kRecordFound);

        const CDFIndex& primary = *table->GetDataFlexIndex(file->primaryIndex);
        EXPECT_EQ(std::string(primary.serverSegments[0]->key, primary.serverSegments[0]->keyLength), c.found[0]);
        EXPECT_EQ(std::string(primary.serverSegments[1]->key, primary.serverSegments[1]->keyLength), c.found[1]);

        // The record's description, not fetched yet, is re-read from its row.
        file->fields[3].valueState = kValueStale;
        EXPECT_EQ(RefreshRecordBuffer(file, 3, true, true), 0);
        const std::string lowered = c.found[0] == "A" ? "a" : "c";
        EXPECT_EQ(std::string(file->fields[3].value), lowered + c.found[1]);

        // An update by the table's key changes the found row only.
        CFieldValueList values = table->BuildParameterList();
        for (CFieldValueBuffer& entry : values.entries) entry.parameterIndex = -1;
        CFieldValueBuffer& descr = values[static_cast<size_t>(table->FindColumnByName("descr"))];
        descr.parameterIndex = 0;
        descr.parameterMode = kParamBoundValue;
        descr.SetBytes("changed", 7);
        values.count = 1;
        ASSERT_TRUE(dbms->UpdateRecord(table, &values)) << dbms->m_ErrorText;
        EXPECT_EQ(admin_.Value("select string_agg(code || part, ',' order by code, part) from " + schema_ +
                               ".parts where descr = 'changed'"),
                  c.found[0] + c.found[1]);
        admin_.Exec("update " + schema_ + ".parts set descr = lower(code) || part");
    }
}

// A key longer than the find keeps at hand comes back whole after a failed
// find as well.
TEST_F(FindServer, FailedFindKeepsALongKey) {
    admin_.Exec("create table " + schema_ + ".longkeys (code varchar(200), part varchar(200), primary key (code, part))");
    const std::string code(200, 'k'), part(150, 'p');
    admin_.Exec("insert into " + schema_ + ".longkeys values ('" + code + "', '" + part + "')");
    int32_t handle = 0;
    CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*longkeys=2", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    Clear(handle);
    Put(handle, 1, code);
    Put(handle, 2, part);
    ASSERT_EQ(Find(handle, 1, EQ), 0);
    Put(handle, 1, "z");
    Put(handle, 2, "z");
    ASSERT_EQ(Find(handle, 1, GT), 42);
    const CDFIndex& primary = *file->tableDefinition->GetDataFlexIndex(file->primaryIndex);
    EXPECT_EQ(std::string(primary.serverSegments[0]->key, primary.serverSegments[0]->keyLength), code);
    EXPECT_EQ(std::string(primary.serverSegments[1]->key, primary.serverSegments[1]->keyLength), part);
}

// Through the entry points: a save after a failed GT whose key names
// another row must not write that row.
TEST_F(FindServer, SaveAfterFailedFindNeverWritesTheTypedRow) {
    CDriverFile* file = OpenParts();
    ASSERT_NE(file, nullptr);
    auto put = [this](int32_t field, const std::string& text) {
        DBDK_FieldPutString(parts_, field, text.c_str(), 0, static_cast<int32_t>(text.size()));
    };
    Clear(parts_);
    put(1, "A");
    put(2, "1");
    ASSERT_EQ(Find(parts_, 1, EQ), 0);
    put(1, "C");
    put(2, "3");
    ASSERT_EQ(Find(parts_, 1, GT), 42);
    runtime_.ClearError();
    put(3, "changed");
    DBDK_RecordSave(parts_);
    EXPECT_EQ(admin_.Value("select descr from " + schema_ + ".parts where code = 'C' and part = 3"), "c3");
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".parts where descr = 'changed' and code <> 'C'"), "0");
}

TEST_F(FindServer, KeyFieldsAtFindOthersOnFirstRead) {
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    Clear(cust_);
    Put(cust_, 1, "Davis");
    ASSERT_EQ(Find(cust_, 1, GE), 0);
    EXPECT_EQ(file->fields[0].valueState, kValueSet);
    EXPECT_EQ(file->fields[1].valueState, kValueSet);
    EXPECT_EQ(file->fields[2].valueState, kValueInRowBuffer) << "city waits in the row buffer";
    EXPECT_EQ(std::string(file->fields[1].value), "Davis");

    // The first find by an index and type fetches only key columns: the
    // city is re-read by the record's key on first use, and comes right.
    const uint64_t before = Trips(cust_);
    EXPECT_EQ(Get(cust_, 2), "Lima");
    EXPECT_GE(Trips(cust_), before + 1);
    EXPECT_EQ(file->fields[2].valueState, kValueSet);

    // A key field left out of fetching is fetched by a find on its index,
    // and is fetched again from then on.
    ASSERT_EQ(SelectedFieldsToFecth(file, 1, "FALSE"), 1);
    Put(cust_, 1, "Evans");
    Put(cust_, 0, "5");
    ASSERT_EQ(Find(cust_, 1, EQ), 0);
    EXPECT_EQ(file->fields[1].deselected, 0);
    EXPECT_EQ(Get(cust_, 1), "Evans");
    EXPECT_EQ(Get(cust_, 2), "Kiev");
}

TEST_F(FindServer, ServerValuesIntoFields) {
    admin_.Exec("create table " + schema_ + ".vals (id int4 primary key, bin bytea, born date, note varchar(8))");
    admin_.Exec("insert into " + schema_ +
                ".vals values (1, E'a\\\\\\\\b\\\\001'::bytea, '2024-02-29', null),"
                " (2, null, null, '')");
    int32_t handle = 0;
    CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*vals=4", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    Clear(handle);
    Put(handle, 1, "1");
    ASSERT_EQ(Find(handle, 1, EQ), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get(handle, 2), std::string("a\\b\x01", 4)) << "bytea arrives decoded";
    EXPECT_EQ(Get(handle, 3), "2024-02-29");
    EXPECT_EQ(Get(handle, 4), "");
    EXPECT_EQ(file->fields[4].valueState, kValueEmpty) << "NULL is the empty value, not a loaded one";

    // With the day first as the server date format, a date column's text
    // is reordered.
    auto* api = static_cast<CPgSqlApi*>(file->dbms);
    const int32_t style = api->GetDateStyle();
    api->SetDateStyle(1);
    file->fields[3].valueState = kValueInRowBuffer;
    EXPECT_EQ(Get(handle, 3), "29-02-2024");
    api->SetDateStyle(style);

    // A bytea value longer than the field's buffer is held whole (the
    // buffer grows): its read raises, and a cut one could be written back.
    CDriverField narrow{};
    narrow.dataType = kDfBinary;
    narrow.bufferLength = 3;
    const std::string escaped = "\\\\\\001xyz\\\\";
    StoreServerValueInField(file->dbms, narrow, escaped.data(), static_cast<int32_t>(escaped.size()), 17);
    EXPECT_EQ(narrow.valueLength, 6);
    EXPECT_EQ(std::string(narrow.value, 6), std::string("\\\x01xyz\\", 6));
    StoreServerValueInField(file->dbms, narrow, "\\x41424344", 10, 17);
    EXPECT_EQ(std::string(narrow.value, static_cast<size_t>(narrow.valueLength)), "ABCD");
    std::free(narrow.value);
}

TEST_F(FindServer, RereadTakesTheServersCurrentValues) {
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    Clear(cust_);
    runtime_.ClearError();
    DBDK_FileReread(cust_);
    EXPECT_EQ(runtime_.LastError(), 25) << "no current record";

    Put(cust_, 0, "2");
    ASSERT_EQ(Find(cust_, 0, EQ), 0);
    EXPECT_EQ(Get(cust_, 2), "Rome");
    admin_.Exec("update " + schema_ + ".cust set city = 'Pisa' where \"RECNUM\" = 2");

    // With rereads switched off nothing happens.
    file->fileMode = 1;
    runtime_.ClearError();
    DBDK_FileReread(cust_);
    EXPECT_EQ(runtime_.LastError(), 0);
    EXPECT_EQ(Get(cust_, 2), "Rome");

    file->fileMode = 0;
    DBDK_FileReread(cust_);
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get(cust_, 2), "Pisa");
    EXPECT_EQ(file->recordState, kRecordFound);

    // The row gone: the reread fails as an EQ find does.
    admin_.Exec("delete from " + schema_ + ".cust where \"RECNUM\" = 2");
    runtime_.ClearError();
    DBDK_FileReread(cust_);
    EXPECT_EQ(runtime_.LastError(), 25);
}

TEST_F(FindServer, RoundTripsOfRepeatedFinds) {
    admin_.Exec("insert into " + schema_ +
                ".cust select i, 'N' || lpad(i::text, 4, '0'), 'c' from "
                "generate_series(7, 106) i");
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->maxRows, 10);

    // A read by GT starts with one row per statement and goes on in blocks
    // of the file's row count: from then on a GT that follows a GT reads on
    // in the rows already fetched, without a statement.
    Clear(cust_);
    Put(cust_, 0, "20");
    ASSERT_EQ(Find(cust_, 0, GT), 0);
    ASSERT_EQ(Find(cust_, 0, GT), 0);
    uint64_t before = Trips(cust_);
    for (int expected = 23; expected <= 30; ++expected) {
        ASSERT_EQ(Find(cust_, 0, GT), 0);
        EXPECT_EQ(Get(cust_, 0), std::to_string(expected));
    }
    EXPECT_EQ(Trips(cust_), before) << "no statement for GTs inside the block";

    // A key field changed in between: a new statement from the new key.
    Put(cust_, 0, "50");
    before = Trips(cust_);
    ASSERT_EQ(Find(cust_, 0, GT), 0);
    EXPECT_EQ(Get(cust_, 0), "51");
    EXPECT_GT(Trips(cust_), before);

    // A sequential read of N rows costs about N / 10 statements.
    Clear(cust_);
    before = Trips(cust_);
    int rows = 0;
    while (Find(cust_, 0, GT) == 0) ++rows;
    const uint64_t trips = Trips(cust_) - before;
    EXPECT_EQ(rows, 106);
    EXPECT_GE(trips, 10u);
    EXPECT_LE(trips, 106u / 10 + 8);
}

// Finds whose select lists differ between one statement run and the next
// share the table's row buffer: each run must read every fetched field from
// its own column of the result. Steps: an index, its key, and the fields
// read with their values ("" reads nothing).
struct SelectionStep {
    const char* what;
    int32_t index;
    std::vector<std::pair<int32_t, std::string>> key;   // field, value
    std::vector<std::pair<int32_t, std::string>> read;  // field, expected value
    int32_t deselect = -1;                               // field left out of fetching before the find
    int32_t reselect = -1;                               // field fetched again before the find
};

TEST_F(FindServer, SelectionChangedBetweenFindsStillMapsTheRow) {
    const bool icf = g_DriverSettings.m_IcfEnabled;
    const int32_t checkpoint = g_DriverSettings.m_IcfCheckPoint;
    struct Restore {
        bool icf;
        int32_t checkpoint;
        ~Restore() {
            g_DriverSettings.m_IcfEnabled = icf;
            g_DriverSettings.m_IcfCheckPoint = checkpoint;
        }
    } restore{icf, checkpoint};

    const std::vector<std::pair<bool, std::vector<SelectionStep>>> runs = {
        // Fetch flags changed by the program: name leaves the select list,
        // so city moves to the name's place in the result; then city leaves
        // it for name, the result as wide as before; then both are back.
        {false,
         {{"all fields", 0, {{0, "2"}}, {{1, "Baker"}, {2, "Rome"}}},
          {"name deselected", 0, {{0, "4"}}, {{2, "Lima"}}, 1},
          {"again without name", 0, {{0, "6"}}, {{2, "Nice"}}},
          {"city deselected, name back: as many columns", 0, {{0, "3"}}, {{1, "Baker"}}, 2, 1},
          {"city selected again", 0, {{0, "1"}}, {{1, "Adams"}, {2, "Oslo"}}, -1, 2},
          {"all fields again", 0, {{0, "5"}}, {{1, "Evans"}, {2, "Kiev"}}},
          {"by the name index", 1, {{1, "Adams"}, {0, "1"}}, {{1, "Adams"}, {2, "Oslo"}}}}},
        // The column cache learns other columns per index: the finds by
        // RECNUM fetch city, those by name fetch name, on cursors of their
        // own that take turns on the same row buffer.
        {true,
         {{"RECNUM learns city", 0, {{0, "2"}}, {{2, "Rome"}}},
          {"RECNUM again", 0, {{0, "3"}}, {{2, "Bonn"}}},
          {"name learns name", 1, {{1, "Davis"}, {0, "4"}}, {{1, "Davis"}}},
          {"name again", 1, {{1, "Evans"}, {0, "5"}}, {{1, "Evans"}}},
          {"RECNUM after name", 0, {{0, "6"}}, {{2, "Nice"}}},
          {"name after RECNUM", 1, {{1, "Adams"}, {0, "1"}}, {{1, "Adams"}}},
          {"RECNUM once more", 0, {{0, "4"}}, {{2, "Lima"}}},
          {"name reading city", 1, {{1, "Baker"}, {0, "2"}}, {{1, "Baker"}, {2, "Rome"}}}}},
    };
    for (const auto& [withIcf, steps] : runs) {
        g_DriverSettings.m_IcfEnabled = withIcf;
        g_DriverSettings.m_IcfCheckPoint = 1;
        CDriverFile* file = OpenCust();  // a handle of its own per run
        ASSERT_NE(file, nullptr);
        for (const SelectionStep& step : steps) {
            SCOPED_TRACE(std::string(withIcf ? "cache: " : "flags: ") + step.what);
            if (step.deselect >= 0) {
                ASSERT_EQ(SelectedFieldsToFecth(file, step.deselect, "FALSE"), 1);
            }
            if (step.reselect >= 0) {
                ASSERT_EQ(SelectedFieldsToFecth(file, step.reselect, "TRUE"), 1);
            }
            Clear(cust_);
            for (const auto& [field, value] : step.key) Put(cust_, field, value);
            ASSERT_EQ(Find(cust_, step.index, EQ), 0) << runtime_.LastErrorText();
            for (const auto& [field, value] : step.read) EXPECT_EQ(Get(cust_, field), value) << "field " << field;
        }
    }
}

TEST_F(FindServer, TraceAndCommandTraceOfAFind) {
    CDriverFile* file = OpenCust();
    ASSERT_NE(file, nullptr);
    const std::string tracePath = (root_ / "trace.txt").string(), commandPath = (root_ / "command.txt").string();
    {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        g_Tracer.m_MainSink = MakeTraceSink(tracePath.c_str());
        g_Tracer.m_CommandSink = MakeTraceSink(commandPath.c_str());
        g_Tracer.m_On = true;
        g_Tracer.m_Level = 3;
        SeparatorWritten = false;
    }
    Clear(cust_);
    Put(cust_, 1, "Davis");
    ASSERT_EQ(Find(cust_, 1, GE), 0);
    Put(cust_, 1, "Zulu");
    ASSERT_EQ(Find(cust_, 1, GT), 42);
    g_Tracer.m_MainSink->Flush();
    g_Tracer.m_CommandSink->Flush();

    std::vector<std::string> lines = kvx_test::TraceLinesWithoutStamps(tracePath);
    std::vector<std::string> finds;
    for (const std::string& line : lines)
        if (line == kSeparator || line.rfind("RecordFind", 0) == 0 || line.rfind("FIND ", 0) == 0 ||
            line.rfind("FetchNextRecord", 0) == 0)
            finds.push_back(line);
    const std::string table = file->dbms->GetQualifiedTableName(file->tableDefinition);
    const std::string index = std::string(" IndexName: ") + file->indexes[1].nativeName;
    const std::string handle = " FileHandle: " + std::to_string(cust_);
    EXPECT_EQ(finds,
              (std::vector<std::string>{
                  kSeparator, "RecordFind - Begin", "FIND GE " + table + " BY INDEX.1 MAX_ROWS=10" + index + handle,
                  "FetchNextRecord: " + table + " [FOUND] RECNUM=4", "RecordFind - End", kSeparator,
                  "RecordFind - Begin", "FIND GT " + table + " BY INDEX.1 MAX_ROWS=10" + index + handle,
                  "FetchNextRecord: " + table + " [NOT FOUND]", "RecordFind - End", kSeparator}));
    std::vector<std::string> commands;
    for (const std::string& line : kvx_test::TraceLinesWithoutStamps(commandPath))
        if (line.rfind("vfind", 0) == 0) commands.push_back(line);
    const std::string h = std::to_string(cust_);
    EXPECT_EQ(commands, (std::vector<std::string>{"vfind " + h + " 1 3", "vfind " + h + " 1 4"}));
}

}  // namespace
