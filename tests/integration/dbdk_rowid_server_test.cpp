// RowIDs against the real server with the test host's runtime: for keys of
// an integer, a blank-padded text, a date and two segments, the RowID of a
// found record finds the same row again after the buffer was cleared; a
// RowID of no row raises 25 and leaves a cleared buffer; the find's trace
// line shows the RowID the runtime gets.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/rowid.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "runtime/driver_state.h"
#include "runtime/trace.h"
#include "support/driver_test_support.h"
#include "support/pg_test_support.h"

namespace {

namespace fs = std::filesystem;

using kvx_test::Env;
using kvx_test::UniqueName;

struct KeyCase {
    const char* table;
    int32_t fields;
    std::vector<std::string> key;  // the runtime's texts of the key fields
    std::string value;             // the row's last column
};

class RowIdServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        root_ = fs::path(::testing::TempDir()) / UniqueName("kvx_d4r_");
        kvx_test::StartHostDriver(root_);
        // The date keys below are written month/day/year ("02/29/2024" for the row 2024-02-29),
        // and the finds on them are expected to succeed under this setting, which is made before
        // the login.
        setenv("KVX_DATE_ORDER", "0", 1);

        // A schema of the test's own, so the tables below can keep fixed names; TearDown drops it
        // with cascade.
        schema_ = UniqueName("kvx_d4r_s_");
        const std::string s = schema_ + ".";
        admin_.Exec("create schema " + schema_);
        admin_.Exec("create table " + s + "k_int (id int4 primary key, v varchar(10))");
        admin_.Exec("insert into " + s + "k_int values (1, 'one'), (20, 'twenty'), (300, 'many')");
        admin_.Exec("create table " + s + "k_text (code varchar(8) primary key, v varchar(10))");
        admin_.Exec("insert into " + s + "k_text values ('ab', 'x'), ('abc', 'y'), ('b', 'z')");
        admin_.Exec("create table " + s + "k_date (d date primary key, v varchar(10))");
        admin_.Exec("insert into " + s + "k_date values ('2024-02-29', 'leap'), ('1999-12-31', 'eve')");
        admin_.Exec("create table " + s + "k_two (code varchar(6), n int4, v varchar(10), primary key (code, n))");
        admin_.Exec("insert into " + s + "k_two values ('A', 1, 'a1'), ('A', 2, 'a2'), ('B', 1, 'b1')");
        // The record identity: the primary key, though a unique index on a
        // nullable label comes first by name; without a primary key the
        // unique index whose columns cannot be NULL.
        admin_.Exec("create table " + s + "k_pk (region int4, code varchar(4), label varchar(10),"
                    " constraint k_pk_z_key primary key (region, code))");
        // This unique index sorts before k_pk_z_key by name, and its column holds NULL in two
        // rows; the third test still expects the identity on k_pk_z_key.
        admin_.Exec("create unique index k_pk_a_label on " + s + "k_pk (label)");
        admin_.Exec("insert into " + s + "k_pk values (1, 'a', null), (1, 'b', 'bee'), (2, 'a', null)");
        // k_nn has no primary key: of its two unique indexes, the one first by name is on the
        // nullable label, and only k_nn_z_code covers a column that takes no NULL.
        admin_.Exec("create table " + s + "k_nn (label varchar(10), code varchar(4) not null, v varchar(10))");
        admin_.Exec("create unique index k_nn_a_label on " + s + "k_nn (label)");
        admin_.Exec("create unique index k_nn_z_code on " + s + "k_nn (code)");
        admin_.Exec("insert into " + s + "k_nn values (null, 'p', 'pv'), (null, 'q', 'qv'), ('l', 'r', 'rv')");
        // Cleared first, so the error checked after the login comes from the login alone.
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
    void TearDown() override {
        StopTrace();
        // Each handle Open recorded is released before the host driver stops.
        for (int32_t handle : handles_) runtime_.ReleaseHandle(handle);
        kvx_test::StopHostDriver();
        unsetenv("KVX_DATE_ORDER");
        // schema_ is still empty when SetUp ended before naming it, and then no drop is sent.
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The open name has the form "//host/database*schema*table=fields", e.g.
    // "//localhost/postgres*kvx_d4r_s_...*k_two=3".
    int32_t Open(const char* table, int32_t fields) {
        const std::string name =
            "//" + host_ + "/" + database_ + "*" + schema_ + "*" + table + "=" + std::to_string(fields);
        const int32_t handle = kvx_test::OpenDriverFile(runtime_, name, handles_);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        return handle;
    }
    void Put(int32_t handle, int32_t field, const std::string& text) {
        DBDK_FieldPutString(handle, field, text.c_str(), 0, static_cast<int32_t>(text.size()));
    }
    std::string Get(int32_t handle, int32_t field) {
        // Reads at most 8191 characters and keeps the count returned. It then cuts trailing blanks
        // so that padded texts compare with plain ones. A text of only blanks, or none, gives "",
        // since npos + 1 wraps to 0.
        std::string buffer(8192, '\0');
        const int32_t n = DBDK_FieldGetString(handle, field, buffer.data(), 0, 8191);
        buffer.resize(static_cast<size_t>(n));
        return buffer.substr(0, buffer.find_last_not_of(' ') + 1);
    }
    // The buffer is cleared first so that no field of an earlier find stays in it. Key text k goes
    // into field k+1, and the EQ find runs on index 0. It returns the runtime's error: 0 when
    // found, 25 when no row matches.
    uint16_t FindByKey(int32_t handle, const std::vector<std::string>& key) {
        runtime_.ClearError();
        DBDK_FileClear(handle);
        for (size_t k = 0; k < key.size(); ++k) Put(handle, static_cast<int32_t>(k) + 1, key[k]);
        DBDK_RecordFind(handle, 0, kFindEQ);
        return runtime_.LastError();
    }
    uint16_t FindByRowId(int32_t handle, const std::string& bytes) {
        // The RowID built from the bytes is handed to the find by address and freed right after
        // it.
        HostRowId rowId = kvxhost::Runtime::MakeRowId(bytes);
        runtime_.ClearError();
        DBDK_FindByRowID(handle, &rowId);
        kvxhost::Runtime::FreeRowId(rowId);
        return runtime_.LastError();
    }
    std::string RowIdOf(int32_t handle) {
        // Starts empty, so that with no current record the bytes come back as "" (checked after
        // DBDK_FileClear).
        HostRowId rowId{0, nullptr};
        DBDK_GetRowID(handle, &rowId);
        std::string bytes = kvxhost::Runtime::RowIdBytes(rowId);
        kvxhost::Runtime::FreeRowId(rowId);
        return bytes;
    }
    // The main trace into a file of the test's own, at the given level.
    std::string StartTrace(int32_t level) {
        const std::string path = (root_ / "trace.txt").string();
        // The lock is taken around the swap of g_Tracer's sink and switches.
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        fs::remove(path);  // the sink writes no header, so a second one would not take the file
        g_Tracer.m_MainSink = MakeTraceSink(path.c_str());
        g_Tracer.m_On = true;
        g_Tracer.m_Level = level;
        return path;
    }
    static void StopTrace() {
        std::lock_guard<std::recursive_mutex> lock(TraceLock());
        g_Tracer.Close();
        g_Tracer.m_On = false;
    }
    static std::vector<std::string> TraceLinesOf(const std::string& path) {
        // Flushed first, so that every line written so far is in the file before it is read.
        g_Tracer.m_MainSink->Flush();
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The driver's state for the handle; each test asserts it is not null before use.
    CDriverFile* File(int32_t handle) { return static_cast<CDriverFile*>(runtime_.FileData(handle)); }

    kvxhost::Runtime runtime_;
    kvx_test::Admin admin_;
    fs::path root_;
    std::string schema_;
    std::vector<int32_t> handles_;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(RowIdServer, EachKeyTypeFindsItsRowAgain) {
    const std::vector<KeyCase> cases = {
        {"k_int", 2, {"20"}, "twenty"},
        {"k_text", 2, {"ab"}, "x"},
        {"k_date", 2, {"02/29/2024"}, "leap"},
        {"k_two", 3, {"A", "2"}, "a2"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.table);
        const int32_t handle = Open(c.table, c.fields);
        CDriverFile* file = File(handle);
        ASSERT_NE(file, nullptr);
        // The field count equals the table's column count, so the last field holds the row's last
        // column, v.
        const int32_t last = c.fields;
        ASSERT_EQ(FindByKey(handle, c.key), 0) << runtime_.LastErrorText();
        ASSERT_EQ(Get(handle, last), c.value);

        const std::string rowId = RowIdOf(handle);
        // Every RowID text has the length the file gives. It begins with the first key segment's
        // text, e.g. "20" for k_int or "ab" for k_text.
        EXPECT_EQ(static_cast<int32_t>(rowId.size()), RowIdTextLength(file));
        EXPECT_EQ(rowId.substr(0, c.key[0].size()), c.key[0]);

        // With the buffer cleared there is no current record: the RowID is null and the value
        // field is empty.
        DBDK_FileClear(handle);
        EXPECT_EQ(RowIdOf(handle), "") << "no current record: a null RowID";
        EXPECT_EQ(Get(handle, last), "");

        // Found by RowID, every key field and the value come back, the record counts as found, and
        // it yields the same RowID again.
        ASSERT_EQ(FindByRowId(handle, rowId), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Get(handle, last), c.value);
        for (size_t k = 0; k < c.key.size(); ++k) EXPECT_EQ(Get(handle, static_cast<int32_t>(k) + 1), c.key[k]);
        EXPECT_EQ(file->recordState, kRecordFound);
        EXPECT_EQ(RowIdOf(handle), rowId);
    }
}

TEST_F(RowIdServer, ARowIdOfNoRowRaises25AndClearsTheBuffer) {
    const int32_t handle = Open("k_two", 3);
    CDriverFile* file = File(handle);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FindByKey(handle, {"A", "1"}), 0) << runtime_.LastErrorText();
    std::string rowId = RowIdOf(handle);
    // The last bufferLength characters of the RowID hold field 2 (n). Writing "99" over the first
    // two of them names ('A', 99...), which k_two has no row for.
    const size_t second = rowId.size() - static_cast<size_t>(file->fields[2].bufferLength);
    rowId.replace(second, 2, "99");

    // A plain failed find keeps the record found before ...
    Put(handle, 2, "99");
    runtime_.ClearError();
    DBDK_RecordFind(handle, 0, kFindEQ);
    EXPECT_EQ(runtime_.LastError(), 25);
    EXPECT_EQ(file->recordState, kRecordFound);
    // ... a failed find by RowID leaves none.
    ASSERT_EQ(FindByKey(handle, {"A", "1"}), 0);
    EXPECT_EQ(FindByRowId(handle, rowId), 25);
    EXPECT_EQ(file->recordState, kNoRecord);
    // Both the key and the value fields read empty: the buffer was cleared.
    EXPECT_EQ(Get(handle, 1), "");
    EXPECT_EQ(Get(handle, 3), "");
    EXPECT_EQ(RowIdOf(handle), "");
}

TEST_F(RowIdServer, TheRecordIdentityIsThePrimaryKeyElseAUniqueIndexWithoutNulls) {
    const struct {
        const char* table;
        int32_t fields;
        const char* identity;  // the server index the record identity stands on
        std::vector<std::string> key;
        int32_t valueField;
        std::string value;
    } cases[] = {
        {"k_pk", 3, "k_pk_z_key", {"1", "b"}, 3, "bee"},
        {"k_nn", 3, "k_nn_z_code", {"", "q"}, 3, "qv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const int32_t handle = Open(c.table, c.fields);
        const CDriverFile* file = File(handle);
        ASSERT_NE(file, nullptr);
        // primaryIndex picks the index the record identity stands on; nativeName is its name on
        // the server.
        const CDriverIndex& identity = file->indexes[file->primaryIndex];
        ASSERT_NE(identity.nativeName, nullptr);
        EXPECT_STREQ(identity.nativeName, c.identity);
        // The row found over the identity is found again by its RowID.
        runtime_.ClearError();
        DBDK_FileClear(handle);
        // Empty key texts are not put. For k_nn the label stays cleared, and only code 'q' goes
        // in.
        for (size_t k = 0; k < c.key.size(); ++k)
            if (!c.key[k].empty()) Put(handle, static_cast<int32_t>(k) + 1, c.key[k]);
        // The find runs over the identity index itself rather than index 0.
        DBDK_RecordFind(handle, file->primaryIndex, kFindEQ);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        const std::string rowId = RowIdOf(handle);
        DBDK_FileClear(handle);
        ASSERT_EQ(FindByRowId(handle, rowId), 0) << runtime_.LastErrorText();
        EXPECT_EQ(Get(handle, c.valueField), c.value);
    }
}

// Field 0 of k_two reads as the RowID text. Put back into field 0 of a cleared buffer, it finds
// the same row with an EQ find on index 0.
TEST_F(RowIdServer, FieldZeroOfATwoSegmentKeyIsTheRowId) {
    const int32_t handle = Open("k_two", 3);
    ASSERT_EQ(FindByKey(handle, {"B", "1"}), 0) << runtime_.LastErrorText();
    const std::string rowId = RowIdOf(handle);
    std::string buffer(8192, '\0');
    const int32_t n = DBDK_FieldGetString(handle, 0, buffer.data(), 0, 8191);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), rowId);

    DBDK_FileClear(handle);
    // Only field 0 is put, so the find has nothing but the RowID to go by.
    Put(handle, 0, rowId);
    runtime_.ClearError();
    DBDK_RecordFind(handle, 0, kFindEQ);
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Get(handle, 3), "b1");
}

TEST_F(RowIdServer, FindTraceShowsTheRowIdTheRuntimeGets) {
    const std::vector<KeyCase> cases = {{"k_two", 3, {"A", "2"}, "a2"}, {"k_date", 2, {"12/31/1999"}, "eve"}};
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.table);
        const int32_t handle = Open(c.table, c.fields);
        // Started after the open, so that the trace file holds the find's lines and not the
        // open's.
        const std::string path = StartTrace(1);
        ASSERT_EQ(FindByKey(handle, c.key), 0) << runtime_.LastErrorText();
        // The lines are taken before RowIdOf runs, so its field reads cannot add to the count
        // below.
        const std::vector<std::string> lines = TraceLinesOf(path);
        StopTrace();
        const std::string rowId = RowIdOf(handle);
        ASSERT_FALSE(rowId.empty());

        CDriverFile* file = File(handle);
        // The expected end of the find's line: the table's qualified name, [FOUND] and the RowID
        // in quotes. It is matched as a suffix, since lines may carry text before it.
        const std::string found = "FetchNextRecord: " +
                                  std::string(file->dbms->GetQualifiedTableName(file->tableDefinition)) +
                                  " [FOUND] RowID='" + rowId + "'";
        int32_t foundLines = 0, keyReads = 0;
        for (const std::string& line : lines) {
            if (line.size() >= found.size() && line.compare(line.size() - found.size(), found.size(), found) == 0)
                ++foundLines;
            // Counts the GetString lines of this handle, i.e. the field reads the find made.
            if (line.find("GetString: (" + std::to_string(handle) + ",") != std::string::npos) ++keyReads;
        }
        EXPECT_EQ(foundLines, 1);
        // The key fields are read once, for the RowID the line shows too.
        EXPECT_EQ(keyReads, static_cast<int32_t>(c.key.size()));
    }
}

}  // namespace
