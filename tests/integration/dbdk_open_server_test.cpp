// Opening tables in this process against the real server with the test
// host's runtime: ".int" and direct names, RECNUM and two-segment keys,
// inverse-key columns, a field count the table does not have, lazy opens,
// the table-definition modes (also after an insert), closing and
// de-initialisation.
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/entry_frame.h"
#include "dbdk/file_open.h"
#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "model/df_index.h"
#include "model/driver_file.h"
#include "model/find_statement.h"
#include "model/table_definition.h"
#include "model/td_cache.h"
#include "model/td_retrieval.h"
#include "pg/connection_calls.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/file_search.h"
#include "runtime/settings.h"
#include "support/pg_test_support.h"

namespace {

using kvx_test::Env;
using kvx_test::UniqueName;
using kvx_test::WriteSavedPort;

namespace fs = std::filesystem;

// The shared admin connection with what this file watches besides.
class Admin : public kvx_test::Admin {
public:
    // Counts the backends logged in as the role through the admin connection. A failed query gives
    // no tuples, so the answer is then 0 and never reaches stoul with an empty value.
    size_t Backends(const std::string& role) {
        PGresult* result =
            PQexec(Raw(), ("select count(*) from pg_stat_activity where usename = '" + role + "'").c_str());
        size_t count = PQntuples(result) == 1 ? std::stoul(PQgetvalue(result, 0, 0)) : 0;
        PQclear(result);
        return count;
    }
    // The role's backends once the ones that are leaving have gone.
    size_t SettledBackends(const std::string& role) {
        size_t count = Backends(role);
        // Polls at most 100 times, 30 ms apart, so it waits about 3 s at most and stops as soon as
        // none remain. A count still above 0 after that is returned as it stands, for the caller
        // to assert on.
        for (int i = 0; i < 100 && count > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            count = Backends(role);
        }
        return count;
    }
};

// Sets the global reload switch for the life of the scope and clears it on destruction. A test
// that returns early on a failed assertion still leaves the switch off for the tests after it.
struct ForceDefinitionReloadScope {
    ForceDefinitionReloadScope() { ForceDefinitionReload = 1; }
    ~ForceDefinitionReloadScope() { ForceDefinitionReload = 0; }
};

// Each test gets a fresh temporary root, an ".int" folder on the runtime's open path, and a unique
// schema and login role that own three tables. It is logged in before the test body runs, and
// TearDown undoes all of this in reverse.
class OpenServer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG_SERVER();
        ASSERT_TRUE(admin_.Ok());
        root_ = fs::path(::testing::TempDir()) / UniqueName("kvx_d2_");
        WriteSavedPort(root_);
        // The driver's registry root is this test's own folder; TearDown unsets it again.
        setenv("KVX_REGISTRY_ROOT", root_.c_str(), 1);
        ints_ = root_ / "ints";
        fs::create_directories(ints_);
        // The open path lists a folder that does not exist before the ".int" folder, so every
        // search has to pass over a missing entry before it finds anything.
        runtime_.SetOpenPath("/nonexistent_kvx;" + ints_.string());
        // The driver's loader globals point at the test host's runtime table from here until
        // TearDown nulls them. They are set before Login below calls into the driver.
        g_LoaderGlobals = kvxhost::Runtime::Table();

        // Unique names keep repeated or parallel runs from meeting each other's schema or role.
        schema_ = UniqueName("kvx_d2_s_");
        role_ = UniqueName("kvx_d2_r_");
        // The password is "pw_" plus the role name, which Login rebuilds the same way.
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        admin_.Exec("create schema " + schema_ + " authorization " + role_);
        // Tables are created under the test role, so that role owns them and its login can open
        // them. The reset below returns the admin connection to its own role.
        admin_.Exec("set role " + role_);
        // RECNUM table. The unique index on (name, RECNUM) is the server index that the ".int"'s
        // two-segment index 1 is expected to match.
        admin_.Exec("create table " + schema_ +
                   ".cust (\"RECNUM\" int8 not null, name varchar(20), city varchar(10))");
        admin_.Exec("create unique index cust_rec on " + schema_ + ".cust (\"RECNUM\")");
        admin_.Exec("create unique index cust_name on " + schema_ + ".cust (name, \"RECNUM\")");
        // No RECNUM column: the primary key (code, part) becomes the driver's primary index, on
        // fields 1 and 2.
        admin_.Exec("create table " + schema_ +
                   ".parts (code varchar(10), part int4, descr varchar(30), primary key (code, part))");
        // NAME_INVC and NAME_invd are the inverse-key columns of NAME, deliberately in different
        // case.
        admin_.Exec("create table " + schema_ +
                   ".people (id int4 primary key, \"NAME\" varchar(20), \"NAME_INVC\" varchar(20),"
                   " \"NAME_invd\" varchar(20))");
        admin_.Exec("reset role");
        Login();
    }
    void TearDown() override {
        // Lazy mode is a driver-wide setting that some tests switch on; it would outlive the test
        // if not reset.
        g_DriverSettings.m_LazyOpenMode = false;
        // Every handle Open allocated is released, including those whose open failed.
        for (int32_t handle : handles_) runtime_.ReleaseHandle(handle);
        DBDK_Logout("");
        DBDK_Deinitialize();
        g_LoaderGlobals = nullptr;
        unsetenv("KVX_REGISTRY_ROOT");
        // The names are empty when SetUp stopped before making them, and then there is nothing on
        // the server to drop.
        if (!schema_.empty()) admin_.Exec("drop schema if exists " + schema_ + " cascade");
        if (!role_.empty()) {
            // The role's sessions are ended, and waited for below, before the role itself is
            // dropped.
            admin_.Exec("select pg_terminate_backend(pid) from pg_stat_activity where usename = '" + role_ + "'");
            admin_.SettledBackends(role_);
            admin_.Exec("drop role if exists " + role_);
        }
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void Login() {
        // Clears the last error first, so the assertion below sees only what this login raised.
        runtime_.ClearError();
        // The server is given as host//database, e.g. "localhost//postgres".
        DBDK_Login((host_ + "//" + database_).c_str(), role_.c_str(), ("pw_" + role_).c_str());
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    }
    // Opens through the driver on a fresh handle: the record, or none.
    CDriverFile* Open(const std::string& name, int32_t* handleOut = nullptr) {
        runtime_.ClearError();
        int32_t handle = runtime_.AllocateHandle();
        handles_.push_back(handle);
        // The entry point takes the handle by pointer. A copy is passed so that the handle
        // reported and later released is the one allocated here, whatever the driver writes back.
        int32_t passed = handle;
        DBDK_FileOpen(name.c_str(), 0, &passed);
        if (handleOut) *handleOut = handle;
        // The record the driver hung on the handle, or null when the open failed.
        return static_cast<CDriverFile*>(runtime_.FileData(handle));
    }
    std::string Direct(const std::string& table, int fields) const {
        // E.g. "//localhost/postgres*kvx_d2_s_x*parts=3": host, database, schema, table and the
        // field count the caller claims.
        return "//" + host_ + "/" + database_ + "*" + schema_ + "*" + table + "=" + std::to_string(fields);
    }
    // An ".int" file in the folder on the runtime's open path.
    void WriteInt(const std::string& fileName, const std::string& table, const std::vector<std::string>& lines) {
        // Written into the folder on the runtime's open path, so a bare table name finds it.
        std::ofstream out(ints_ / fileName);
        out << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
            << schema_ << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME " << table << "\n";
        for (const std::string& line : lines) out << line << "\n";
    }
    void WriteCustInt(const std::string& fileName, int fields) {
        // Fields 1 and 2 (name and city). Field 1 is keyed by index 1, whose two segments are
        // field 1 then field 0, mirroring cust_name on (name, RECNUM). A count other than 2 does
        // not match the table (see IntFileDeclaringMoreFieldsFailsCleanly).
        WriteInt(fileName, "cust",
                 {"NUMBER_DF_FIELDS " + std::to_string(fields), "", "FIELD_NUMBER 1", "FIELD_INDEX 1",
                  "FIELD_NUMBER 2", "", "INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 2", "INDEX_SEGMENT_FIELD 1",
                  "INDEX_SEGMENT_FIELD 0"});
    }
    // Position of the named column in the table definition.
    static int32_t ColumnOf(const CTableDefinition* table, const char* name) { return table->FindColumnByName(name); }

    kvxhost::Runtime runtime_;
    Admin admin_;
    fs::path root_, ints_;
    std::string schema_, role_;
    std::vector<int32_t> handles_;
    const std::string host_ = Env("PGHOST", "localhost");
    const std::string database_ = Env("PGDATABASE", "postgres");
};

TEST_F(OpenServer, RecnumTableByIntFileFoundWithoutRegardToCase) {
    // The file on disk is "Cust.INT" and the open asks for "CUST", so the lookup has to ignore
    // case both in the name and in the extension.
    WriteCustInt("Cust.INT", 2);
    int32_t handle = 0;
    CDriverFile* file = Open("CUST", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastError() << " " << runtime_.LastErrorText();
    EXPECT_EQ(runtime_.IntFileDoneCount(), 1);
    // The record's key is the lower-cased path, not the spelling found on disk.
    EXPECT_EQ(std::string(file->physicalName), (ints_ / "cust.int").string()) << "the key stays lower-cased";
    EXPECT_EQ(file->openedFromIntFile, 1);
    EXPECT_EQ(file->hasRecnum, 1);
    EXPECT_EQ(file->numFields, 2);
    EXPECT_EQ(file->primaryIndex, 0);
    // The record is tied to the login for the host and is the head of that login's file list until
    // closed.
    EXPECT_EQ(file->login, FindServerLogin(host_.c_str()));
    EXPECT_EQ(file->login->firstFile, file);
    EXPECT_STREQ(file->namespaceName, schema_.c_str());

    CTableDefinition* table = file->tableDefinition;
    ASSERT_NE(table, nullptr);
    // Three column definitions: RECNUM, name and city. RECNUM is not counted in the two fields.
    EXPECT_EQ(table->FieldDefinitionCount(), 3);
    EXPECT_TRUE(table->fieldDefinitions[0]->isIdentity) << "RECNUM comes from the server";
    // Index 0 on RECNUM plus the ".int"'s index 1.
    ASSERT_EQ(table->DataFlexIndexCount(), 2);
    const CDFIndex& byName = *table->dfIndexes[1];
    ASSERT_EQ(byName.ServerSegmentCount(), 2);
    EXPECT_EQ(byName.serverSegments[0]->segmentField, ColumnOf(table, "name"));
    EXPECT_EQ(byName.serverSegments[1]->segmentField, ColumnOf(table, "RECNUM"));
    // A non-negative native index means the driver matched the two segments to the server index
    // cust_name.
    EXPECT_GE(byName.nativeIndex, 0) << "matched to cust_name";

    DBDK_FileClose(handle, 0);
    EXPECT_EQ(runtime_.LastError(), 0);
    EXPECT_EQ(runtime_.FileData(handle), nullptr);
    // Closing unlinks the record from the login, whose list is empty again.
    EXPECT_EQ(FindServerLogin(host_.c_str())->firstFile, nullptr);
    // The handle no longer has a record, so the second close raises 72 instead of acting twice.
    DBDK_FileClose(handle, 0);
    EXPECT_EQ(runtime_.LastError(), 72) << "a second close finds no record";
}

TEST_F(OpenServer, DirectNamesWithATwoSegmentKeyAndSuffixedInverseKeys) {
    CDriverFile* parts = Open(Direct("parts", 3));
    ASSERT_NE(parts, nullptr) << runtime_.LastErrorText();
    // A direct name keeps the bare table name as its physical name, not a path.
    EXPECT_STREQ(parts->physicalName, "parts");
    EXPECT_EQ(parts->openedFromIntFile, 0);
    EXPECT_EQ(parts->hasRecnum, 0);
    EXPECT_EQ(parts->numFields, 3);
    // Without RECNUM there is no index 0 to use, so the primary index must be one of the server's
    // keys.
    ASSERT_GE(parts->primaryIndex, 1);
    const CDriverIndex& primary = parts->indexes[parts->primaryIndex];
    ASSERT_EQ(primary.numSegments, 2);
    EXPECT_EQ(primary.segments[0].segmentField, 1);
    EXPECT_EQ(primary.segments[1].segmentField, 2);
    EXPECT_EQ(parts->primaryIndexNotUnique, 0);
    // Field 0 still exists, as an entry with an empty name, so field numbers keep starting at 1.
    EXPECT_EQ(parts->tableDefinition->fieldDefinitions[0]->fieldName[0], '\0') << "field 0 placeholder";

    // NAME_INVC and NAME_invd (any case) belong to NAME.
    CDriverFile* people = Open(Direct("people", 2));
    ASSERT_NE(people, nullptr) << runtime_.LastErrorText();
    // Only id and NAME count as fields; the two inverse-key columns are counted apart.
    ASSERT_EQ(people->numFields, 2);
    ASSERT_EQ(people->numInvKFields, 2);
    const CDriverField& name = people->fields[2];
    EXPECT_STREQ(name.fieldName, "NAME");
    ASSERT_GE(name.inverseKeyC, 0);
    ASSERT_GE(name.inverseKeyD, 0);
    EXPECT_STREQ(people->inverseKeyColumns[name.inverseKeyC].invkName, "NAME_INVC");
    EXPECT_STREQ(people->inverseKeyColumns[name.inverseKeyD].invkName, "NAME_invd");
    const CFieldDefinition& definition = *people->tableDefinition->fieldDefinitions[2];
    // Slot 1 of the inverse-key columns holds the descending one, NAME_invd.
    EXPECT_EQ(definition.inverseKeyColumn[1], ColumnOf(people->tableDefinition, "NAME_invd"));

    // More fields than the table has: the open fails and leaves nothing.
    EXPECT_EQ(Open(Direct("parts", 4)), nullptr);
    EXPECT_EQ(runtime_.LastError(), 25000);
    EXPECT_EQ(runtime_.LastErrorText(), "Incorrect number of fields : 4 != 3");
    // The list still starts with people, the most recent good open, so the failed record was never
    // linked in.
    EXPECT_EQ(FindServerLogin(host_.c_str())->firstFile, people);
}

TEST_F(OpenServer, IntIndexesUseTheInverseKeyColumnOfTheirCaseAndDirection) {
    // Four one-segment indexes on field 2 (NAME): case ignored, descending, both, and neither.
    WriteInt("people.int", "people",
             {"NUMBER_DF_FIELDS 2", "FIELD_NUMBER 1", "FIELD_NUMBER 2", "INVERSE_KEYC NAME_INVC",
              "INVERSE_KEYD NAME_invd", "INDEX_NUMBER 1", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 2",
              "INDEX_SEGMENT_CASE IGNORED", "INDEX_NUMBER 2", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 2",
              "INDEX_SEGMENT_DIRECTION DESCENDING", "INDEX_NUMBER 3", "INDEX_NUMBER_SEGMENTS 1",
              "INDEX_SEGMENT_FIELD 2", "INDEX_SEGMENT_CASE IGNORED", "INDEX_SEGMENT_DIRECTION DESCENDING",
              "INDEX_NUMBER 4", "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 2"});
    CDriverFile* file = Open("people");
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    CTableDefinition* table = file->tableDefinition;
    // Index 0 plus the four from the file.
    ASSERT_EQ(table->DataFlexIndexCount(), 5);
    struct Case {
        int index;
        const char* column;
        bool caseless, descending;
    };
    // Case ignored maps to NAME_INVC and descending to NAME_invd. Both together are also served by
    // NAME_invd, as index 2 is. Each server segment stays plain, because the chosen column already
    // carries the order.
    for (const Case& c : {Case{1, "NAME_INVC", false, false}, Case{2, "NAME_invd", false, false},
                          Case{3, "NAME_invd", false, false}, Case{4, "NAME", false, false}}) {
        const CIndexSegment& segment = *table->dfIndexes[static_cast<size_t>(c.index)]->serverSegments.at(0);
        EXPECT_EQ(segment.segmentField, ColumnOf(table, c.column)) << "index " << c.index;
        EXPECT_EQ(segment.segmentCase, c.caseless) << "index " << c.index;
        EXPECT_EQ(segment.segmentDirection, c.descending) << "index " << c.index;
        // The DataFlex segment keeps the field with its case and direction.
        EXPECT_EQ(table->dfIndexes[static_cast<size_t>(c.index)]->dfSegments.at(0)->segmentField, 2);
    }
    // Index 3's DataFlex segment keeps both the ignored case and the descending direction that the
    // server segment dropped.
    EXPECT_EQ(table->dfIndexes[3]->dfSegments[0]->segmentCase, 1);
    EXPECT_EQ(table->dfIndexes[3]->dfSegments[0]->segmentDirection, 1);
}

TEST_F(OpenServer, IntFileDeclaringMoreFieldsFailsCleanly) {
    // Five fields are declared while cust has two beside RECNUM.
    WriteCustInt("cust.int", 5);
    // The error log is emptied so that only this open's errors are present.
    runtime_.ClearErrorLog();
    int32_t handle = 0;
    EXPECT_EQ(Open("cust", &handle), nullptr);
    EXPECT_EQ(runtime_.LastError(), 25000);
    EXPECT_EQ(runtime_.LastErrorText(), "Incorrect number of fields : 5 != 2");
    // A failed open leaves no record on the handle and none in the login's list.
    EXPECT_EQ(runtime_.FileData(handle), nullptr);
    EXPECT_EQ(FindServerLogin(host_.c_str())->firstFile, nullptr);
    auto* api = static_cast<CPgSqlApi*>(FindServerLogin(host_.c_str())->dbms);
    // The connection manager's table count falls back to 0, so the definition read during the
    // failed open was released with the record.
    EXPECT_EQ(api->ConnectionManager().m_TableCount, 0) << "the definition went with the record";

    // A missing ".int" is 4271 with its path.
    EXPECT_EQ(Open("nosuchtable"), nullptr);
    EXPECT_EQ(runtime_.LastError(), 4271);
    // The error text is the path of the ".int" that was not found.
    EXPECT_EQ(runtime_.LastErrorText(), "./nosuchtable.int");
}

// An ".int" as other DataFlex drivers write it: words where this reader
// wants numbers. A word reads as 0 and a number as its leading digits, so
// the file opens; the trace names each such line.
TEST_F(OpenServer, IntFileWithWordsForNumbersOpens) {
    admin_.Exec("set role " + role_);
    admin_.Exec("create table " + schema_ + ".orders (\"RECNUM\" int8 not null, placed timestamp, total numeric(8,2))");
    admin_.Exec("create unique index orders_rec on " + schema_ + ".orders (\"RECNUM\")");
    admin_.Exec("reset role");
    // DATETIME, "23 bytes" and "none" stand where numbers are wanted. Per the comment above, "23
    // bytes" reads as 23 and "none" as 0, which the related-file check below confirms.
    WriteInt("orders.int", "orders",
             {"NUMBER_DF_FIELDS 2", "FIELD_NUMBER 1", "FIELD_TYPE DATETIME", "FIELD_LENGTH 23 bytes",
              "FIELD_NUMBER 2", "FIELD_TYPE 1", "FIELD_PRECISION 2", "FIELD_RELATED_FILE none"});
    CDriverFile* file = Open("orders");
    ASSERT_NE(file, nullptr) << runtime_.LastError() << " " << runtime_.LastErrorText();
    EXPECT_EQ(runtime_.LastError(), 0);
    EXPECT_EQ(file->numFields, 2);
    EXPECT_EQ(file->fields[2].relatedFile, 0);
}

// Only regular files are read as ".int" files: a link to an endless device
// or a FIFO without a writer would hold the open for ever.
TEST_F(OpenServer, IntFileThatIsNoRegularFileIsRefusedAtOnce) {
    // A FIFO with no writer, a link to an endless device, and a folder, each named like an ".int".
    ASSERT_EQ(mkfifo((ints_ / "piped.int").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", ints_ / "endless.int");
    fs::create_directory(ints_ / "folder.int");
    for (const char* name : {"piped", "endless", "folder"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        int32_t handle = 0;
        EXPECT_EQ(Open(name, &handle), nullptr);
        // Read whole, it would hold the open for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(runtime_.LastError(), 4271);
        // Each refusal is reported like a missing file: 4271 with the full path.
        EXPECT_EQ(runtime_.LastErrorText(), (ints_ / (std::string(name) + ".int")).string());
        EXPECT_EQ(runtime_.FileData(handle), nullptr);
    }

    // A stored definition file that is no regular file is passed over: the
    // table opens from its ".int".
    GetDriverState()->tableDefinitionMode = kTableDefinitionTdFile;
    WriteCustInt("cust.int", 2);
    for (const char* kind : {"fifo", "link"}) {
        SCOPED_TRACE(kind);
        const fs::path td = ints_ / "cust.td";
        fs::remove(td);
        // The first letter of the kind picks a FIFO or a link to /dev/zero.
        if (kind[0] == 'f')
            ASSERT_EQ(mkfifo(td.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", td);
        const auto start = std::chrono::steady_clock::now();
        CDriverFile* file = Open("cust");
        // Read whole, it would hold the open for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        ASSERT_NE(file, nullptr) << runtime_.LastError() << " " << runtime_.LastErrorText();
        // The bad ".td" was passed over, so the definition came from the ".int" and the catalogue.
        EXPECT_EQ(file->definitionFromStore, 0);
    }
}

// A full path with capitals in its folders and its name is opened as given,
// also when a folder of the lower-cased path exists beside it, and also by
// the lazy open and the stored-definition file; the record keeps the
// lower-cased path as its key. A name in another case is found without
// regard to case.
TEST_F(OpenServer, IntPathWithCapitalFoldersOpensTheFileAsGiven) {
    const fs::path upper = root_ / "Data" / "Sales", lower = root_ / "data" / "sales";
    fs::create_directories(upper);
    fs::create_directories(lower);
    WriteCustInt("cust.int", 2);
    fs::rename(ints_ / "cust.int", upper / "CUST.int");
    // The lower-cased path names another table.
    WriteInt("cust.int", "parts", {"NUMBER_DF_FIELDS 3"});
    fs::rename(ints_ / "cust.int", lower / "cust.int");

    struct Case {
        fs::path name;
        bool lazy;
        uint32_t mode;
    };
    // The cases cover the full name with extension, a lazy open without extension, the
    // stored-definition mode, and a lower-case name that must still find CUST.int.
    for (const Case& c : {Case{upper / "CUST.int", false, kTableDefinitionIntFile},
                          Case{upper / "CUST", true, kTableDefinitionIntFile},
                          Case{upper / "CUST", false, kTableDefinitionTdFile},
                          Case{upper / "cust", false, kTableDefinitionIntFile}}) {
        SCOPED_TRACE(c.name.string() + (c.lazy ? " lazy" : "") + " mode " + std::to_string(c.mode));
        g_DriverSettings.m_LazyOpenMode = c.lazy;
        GetDriverState()->tableDefinitionMode = c.mode;
        int32_t handle = 0;
        CDriverFile* file = Open(c.name.string(), &handle);
        ASSERT_NE(file, nullptr) << runtime_.LastError() << " " << runtime_.LastErrorText();
        // For the lazy case this first use loads the definition. In every case it must answer the
        // same record.
        ASSERT_EQ(GetDriverTable(handle, true), file) << runtime_.LastErrorText();
        EXPECT_STREQ(file->tableName, "cust");
        EXPECT_EQ(file->numFields, 2);
        // Even though the upper-case file was read, its key is the lower-cased path, which here is
        // also a real, different file.
        EXPECT_EQ(std::string(file->physicalName), (lower / "cust.int").string()) << "the key stays lower-cased";
        DBDK_FileClose(handle, 0);
    }
    // The ".td" is written beside the ".int" actually read, under the lower-case table name.
    EXPECT_TRUE(fs::exists(upper / "cust.td")) << "beside its \".int\"";
    EXPECT_FALSE(fs::exists(lower / "cust.td"));
}

TEST_F(OpenServer, LazyOpenReadsTheCatalogueOnFirstUse) {
    g_DriverSettings.m_LazyOpenMode = true;
    WriteCustInt("cust.int", 2);
    // The total of server round trips, sampled before and after to show which steps reach the
    // server.
    uint64_t before = PgRoundTripTotal();
    int32_t handle = 0;
    CDriverFile* file = Open("cust", &handle);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    EXPECT_EQ(PgRoundTripTotal(), before) << "no statement before the first use";
    EXPECT_EQ(file->lazyOpen, 1);
    // A lazy open reads neither the ".int" contents nor the catalogue yet.
    EXPECT_EQ(file->tableDefinition, nullptr);

    // Its ".int" goes away: the first use fails with 4271 and the file stays lazy.
    fs::rename(ints_ / "cust.int", ints_ / "elsewhere");
    runtime_.ClearError();
    // The first use fails while the ".int" is gone. It leaves no fields, no definition and no
    // table count behind, so a later use can try again.
    EXPECT_EQ(GetDriverTable(handle, true), nullptr);
    EXPECT_EQ(runtime_.LastError(), 4271);
    EXPECT_EQ(file->lazyOpen, 1);
    EXPECT_EQ(file->tableDefinition, nullptr);
    EXPECT_EQ(file->fields, nullptr);
    EXPECT_EQ(static_cast<CPgSqlApi*>(file->dbms)->ConnectionManager().m_TableCount, 0);

    fs::rename(ints_ / "elsewhere", ints_ / "cust.int");
    runtime_.ClearError();
    before = PgRoundTripTotal();
    EXPECT_EQ(GetDriverTable(handle, true), file);
    EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    // This use loads the table: it costs round trips and ends the lazy state.
    EXPECT_GT(PgRoundTripTotal(), before);
    EXPECT_EQ(file->lazyOpen, 0);
    EXPECT_EQ(file->numFields, 2);
    ASSERT_NE(file->tableDefinition, nullptr);
    EXPECT_EQ(file->tableDefinition->DataFlexIndexCount(), 2);

    // A lazy direct name gets its field array at once, its columns later;
    // closing it costs nothing on the server.
    int32_t direct = 0;
    CDriverFile* parts = Open(Direct("parts", 3), &direct);
    ASSERT_NE(parts, nullptr) << runtime_.LastErrorText();
    // A direct name carries its field count, so the field array exists before any column is read.
    EXPECT_EQ(parts->numFields, 3);
    before = PgRoundTripTotal();
    DBDK_FileClose(direct, 0);
    EXPECT_EQ(runtime_.LastError(), 0);
    EXPECT_EQ(PgRoundTripTotal(), before);
    // The lazy cust record is the list head again once parts is closed.
    EXPECT_EQ(FindServerLogin(host_.c_str())->firstFile, file);
}

TEST_F(OpenServer, StoredDefinitionsOpenWithoutTheCatalogue) {
    WriteCustInt("cust.int", 2);
    const struct {
        uint32_t mode;
        bool stored;
    } modes[] = {{kTableDefinitionCached, true}, {kTableDefinitionTdFile, true}, {kTableDefinitionIntFile, false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        GetDriverState()->tableDefinitionMode = m.mode;
        int32_t first = 0;
        ASSERT_NE(Open("cust", &first), nullptr) << runtime_.LastErrorText();
        DBDK_FileClose(first, 0);
        // Each open is expected to report the ".int" as done exactly once, including opens served
        // from a store.
        int32_t done = runtime_.IntFileDoneCount();

        uint64_t before = PgRoundTripTotal();
        int32_t second = 0;
        CDriverFile* file = Open("cust", &second);
        ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
        // A stored definition asks the server nothing: the login learned
        // the stamps of its tables once.
        if (m.stored) {
            EXPECT_EQ(PgRoundTripTotal() - before, 0u) << "no round trip";
        } else {
            // More than one statement, since a catalogue read is not a single query.
            EXPECT_GT(PgRoundTripTotal() - before, 1u) << "catalogue statements";
        }
        EXPECT_EQ(file->definitionFromStore, m.stored ? 1 : 0);
        EXPECT_EQ(file->numFields, 2);
        EXPECT_EQ(file->hasRecnum, 1);
        EXPECT_EQ(file->tableDefinition->DataFlexIndexCount(), 2);
        EXPECT_EQ(runtime_.IntFileDoneCount(), done + 1) << "the runtime hears when the \".int\" is done with";
        DBDK_FileClose(second, 0);
    }
    // The ".td" mode left its file beside the ".int".
    EXPECT_TRUE(fs::exists(ints_ / "cust.td"));

    // With the reload switch the store is emptied and the catalogue read again.
    GetDriverState()->tableDefinitionMode = kTableDefinitionCached;
    // This open stays open; its handle is released in TearDown.
    ASSERT_NE(Open("cust"), nullptr);
    ForceDefinitionReloadScope reload;
    uint64_t before = PgRoundTripTotal();
    // Under the reload switch the store is ignored, so this open reads the catalogue even though a
    // cached definition exists.
    CDriverFile* file = Open("cust");
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    EXPECT_GT(PgRoundTripTotal(), before);
    EXPECT_EQ(file->definitionFromStore, 0);
}

// Each mode's next open after a program inserted: the stored definition
// (or the catalogue) still gives RECNUM back from the server and finds the
// rows by either index.
TEST_F(OpenServer, EachDefinitionModeServesTheNextOpenAfterAnInsert) {
    admin_.Exec("set role " + role_);
    admin_.Exec("create sequence " + schema_ + ".orders_dfseq");
    // RECNUM defaults from a sequence, so every insert, from any handle, takes the next server
    // value.
    admin_.Exec("create table " + schema_ + ".orders (\"RECNUM\" int8 not null default nextval('" + schema_ +
                ".orders_dfseq'), name varchar(20) not null)");
    admin_.Exec("create unique index orders_rec on " + schema_ + ".orders (\"RECNUM\")");
    admin_.Exec("create unique index orders_name on " + schema_ + ".orders (name)");
    admin_.Exec("reset role");
    WriteInt("orders.int", "orders",
             {"NUMBER_DF_FIELDS 1", "", "FIELD_NUMBER 1", "FIELD_INDEX 1", "", "INDEX_NUMBER 1",
              "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 1"});
    auto get = [](int32_t handle, int32_t field) {
        // Reads at most 255 characters. A negative count becomes an empty string, and trailing
        // blanks are cut. An all-blank value gives npos + 1 = 0, hence an empty string.
        std::string buffer(256, '\0');
        const int32_t n = DBDK_FieldGetString(handle, field, buffer.data(), 0, 255);
        buffer.resize(static_cast<size_t>(std::max(n, 0)));
        return buffer.substr(0, buffer.find_last_not_of(' ') + 1);
    };
    auto put = [](int32_t handle, int32_t field, const std::string& text) {
        DBDK_FieldPutString(handle, field, text.c_str(), 0, static_cast<int32_t>(text.size()));
    };
    // Inserts name; answers the RECNUM the record buffer got back.
    auto insert = [&](int32_t handle, const std::string& name) {
        runtime_.ClearError();
        // Clearing first leaves RECNUM empty, so the server's default supplies it.
        DBDK_FileClear(handle);
        put(handle, 1, name);
        DBDK_RecordSave(handle);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        // Field 0 is RECNUM as written back into the buffer after the save.
        return get(handle, 0);
    };
    auto find = [&](int32_t handle, int32_t index, int32_t field, const std::string& key) {
        runtime_.ClearError();
        DBDK_FileClear(handle);
        put(handle, field, key);
        // Clears, puts the key into the one field, and finds on the given index with EQ. The error
        // of that find is the answer.
        DBDK_RecordFind(handle, index, kFindEQ);
        return runtime_.LastError();
    };

    const struct {
        uint32_t mode;
        bool stored;
    } modes[] = {{kTableDefinitionCached, true}, {kTableDefinitionTdFile, true}, {kTableDefinitionIntFile, false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        GetDriverState()->tableDefinitionMode = m.mode;
        // Emptying the cache and the ".td" makes the first open of each mode read the catalogue
        // and store it anew.
        ClearTableDefinitionCache();
        fs::remove(ints_ / "orders.td");
        // The mode in the names keeps the unique name index from rejecting the rows of a later
        // round.
        const std::string first = "first" + std::to_string(m.mode), second = "second" + std::to_string(m.mode);

        int32_t handle = 0;
        ASSERT_NE(Open("orders", &handle), nullptr) << runtime_.LastErrorText();
        const std::string firstRecnum = insert(handle, first);
        EXPECT_EQ(firstRecnum, admin_.Value("select \"RECNUM\" from " + schema_ + ".orders where name = '" + first +
                                            "'"));

        // The next open, while the first handle is still open, and after it
        // was closed.
        for (bool firstOpen : {true, false}) {
            SCOPED_TRACE(firstOpen ? "beside the first handle" : "after it");
            if (!firstOpen) DBDK_FileClose(handle, 0);
            int32_t next = 0;
            CDriverFile* file = Open("orders", &next);
            ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
            EXPECT_EQ(file->definitionFromStore, m.stored ? 1 : 0);
            const std::string name = second + (firstOpen ? "a" : "b");
            const std::string recnum = insert(next, name);
            EXPECT_EQ(recnum, admin_.Value("select \"RECNUM\" from " + schema_ + ".orders where name = '" + name +
                                           "'"))
                << "RECNUM read back from the server";
            // Find on RECNUM and on the name index both work from the record opened second.
            ASSERT_EQ(find(next, 0, 0, firstRecnum), 0) << runtime_.LastErrorText();
            EXPECT_EQ(get(next, 1), first);
            ASSERT_EQ(find(next, 1, 1, name), 0) << runtime_.LastErrorText();
            EXPECT_EQ(get(next, 0), recnum);
            if (firstOpen) {
                // The first handle inserts again after the second one did.
                const std::string third = insert(handle, name + "c");
                // The first handle's insert after the second's takes the next sequence value, e.g.
                // 5 then 6. Its RECNUM therefore comes from the server, not from a count kept by
                // that handle.
                EXPECT_EQ(third, std::to_string(std::stoll(recnum) + 1));
            }
            DBDK_FileClose(next, 0);
        }
    }
    // Leaves the driver-wide mode at the cached setting for the tests after this one.
    GetDriverState()->tableDefinitionMode = kTableDefinitionCached;
}

// A stored definition file serves only the table its ".int" names: one
// whose name holds ".int" gets a file of its own, and where two data
// folders share one local definition folder, the file written for one
// table is not taken for the other of the same name in another namespace.
// The table that finds no definition of its own reads the catalogue and
// writes its own; eager and lazy opens alike.
TEST_F(OpenServer, StoredDefinitionFileServesOnlyTheTableItsIntNames) {
    const std::string other = schema_ + "_b";
    admin_.Exec("create schema " + other + " authorization " + role_);
    admin_.Exec("set role " + role_);
    // Drops the second schema when the test ends, also when an assertion returns early.
    struct DropOther {
        Admin& admin;
        std::string schema;
        ~DropOther() { admin.Exec("drop schema if exists " + schema + " cascade"); }
    } dropOther{admin_, other};
    // One row each, so the first row found names the table that was read.
    for (const auto& [table, row] : {std::pair{schema_ + ".v_good", "good"}, std::pair{schema_ + ".v_evil", "evil"},
                                     std::pair{other + ".cust", "cust b"}}) {
        admin_.Exec("create table " + table + " (\"RECNUM\" int8 not null, name varchar(20), city varchar(10))");
        admin_.Exec("create unique index on " + table + " (\"RECNUM\")");
        admin_.Exec("insert into " + table + " values (1, '" + row + "', 'x')");
    }
    // The fixture's cust gets the row "cust a" to tell it from the other schema's "cust b".
    admin_.Exec("insert into " + schema_ + ".cust values (1, 'cust a', 'x')");
    admin_.Exec("reset role");
    auto writeInt = [&](const fs::path& path, const std::string& nspace, const std::string& table) {
        std::ofstream out(path);
        out << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME " << nspace
            << "\nPG_NAMESPACE " << nspace << "\nTABLE_NAME " << table << "\nNUMBER_DF_FIELDS 2\n";
    };
    const fs::path a = root_ / "a", b = root_ / "b", local = root_ / "td";
    for (const fs::path& folder : {a, b, local}) fs::create_directories(folder);
    writeInt(a / "stw.int", schema_, "v_good");
    // Its name holds ".int", so cutting at the first ".int" would give it stw.td, the file of
    // v_good.
    writeInt(a / "stw.internal.int", schema_, "v_evil");
    writeInt(a / "cust.int", schema_, "cust");
    writeInt(b / "cust.int", other, "cust");
    // The name of the first row the open table finds.
    auto firstName = [&](int32_t handle) {
        runtime_.ClearError();
        DBDK_FileClear(handle);
        // GE on index 0 from a cleared buffer finds the row with the lowest RECNUM, here the only
        // row.
        DBDK_RecordFind(handle, 0, kFindGE);
        std::string buffer(64, '\0');
        const int32_t n = DBDK_FieldGetString(handle, 1, buffer.data(), 0, 63);
        buffer.resize(static_cast<size_t>(std::max(n, 0)));
        return buffer.substr(0, buffer.find_last_not_of(' ') + 1);
    };
    struct Step {
        fs::path intFile;
        std::string table, nspace, row;
        int stored;
    };
    // Opens, finds the first row and closes again.
    auto run = [&](const Step& step) {
        SCOPED_TRACE(step.intFile.string());
        int32_t handle = 0;
        CDriverFile* file = Open(step.intFile.string(), &handle);
        ASSERT_NE(file, nullptr) << runtime_.LastError() << " " << runtime_.LastErrorText();
        EXPECT_EQ(firstName(handle), step.row) << runtime_.LastErrorText();
        EXPECT_STREQ(file->tableName, step.table.c_str());
        EXPECT_STREQ(file->namespaceName, step.nspace.c_str());
        EXPECT_STREQ(file->tableDefinition->schemaName, step.nspace.c_str());
        EXPECT_EQ(file->definitionFromStore, step.stored);
        DBDK_FileClose(handle, 0);
    };
    GetDriverState()->tableDefinitionMode = kTableDefinitionTdFile;
    for (const bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "eager");
        g_DriverSettings.m_LazyOpenMode = lazy;
        // The ".td" files are removed at the start of each round, so the lazy round starts as the
        // eager one did.
        for (const fs::path& folder : {a, local})
            for (const char* td : {"stw.td", "stw.internal.td", "cust.td"}) fs::remove(folder / td);
        // With no local folder, each ".td" is written beside its ".int".
        Local_TD_Path(nullptr);
        // The first open of each file reads the catalogue. The next open of stw.internal.int uses
        // its own ".td", and stw.int then still gets v_good from stw.td.
        for (const Step& step : {Step{a / "stw.int", "v_good", schema_, "good", 0},
                                 Step{a / "stw.internal.int", "v_evil", schema_, "evil", 0},
                                 Step{a / "stw.internal.int", "v_evil", schema_, "evil", 1},
                                 Step{a / "stw.int", "v_good", schema_, "good", 1}})
            run(step);
        EXPECT_TRUE(fs::exists(a / "stw.internal.td"));

        Local_TD_Path(local.c_str());
        // Both cust files share the local cust.td. The first open of b finds a's definition there
        // and must not use it, so it reads its catalogue and writes its own. b then opens from the
        // store, and a must read the catalogue again.
        for (const Step& step : {Step{a / "cust.int", "cust", schema_, "cust a", 0},
                                 Step{b / "cust.int", "cust", other, "cust b", 0},
                                 Step{b / "cust.int", "cust", other, "cust b", 1},
                                 Step{a / "cust.int", "cust", schema_, "cust a", 0}})
            run(step);
    }
    // Restores the ".td" placement and the mode for the tests after this one.
    Local_TD_Path(nullptr);
    GetDriverState()->tableDefinitionMode = kTableDefinitionCached;
}

TEST_F(OpenServer, DeinitializeEndsEveryLoginAndALoginAfterItWorks) {
    WriteCustInt("cust.int", 2);
    ASSERT_NE(Open("cust"), nullptr) << runtime_.LastErrorText();
    auto* api = static_cast<CPgSqlApi*>(FindServerLogin(host_.c_str())->dbms);
    // An open transaction keeps at least one server session of the role alive.
    ASSERT_TRUE(api->BeginTransaction());
    EXPECT_GE(admin_.Backends(role_), 1u);

    DBDK_Deinitialize();
    // Deinitialising drops the driver state itself, not just the logins.
    EXPECT_EQ(GetDriverState(), nullptr);
    // No session of the role may outlive the deinitialise, open transaction included.
    EXPECT_EQ(admin_.SettledBackends(role_), 0u) << "no backend left behind";

    Login();
    // One server known after the new login.
    EXPECT_EQ(DBDK_GetServerName(0, nullptr, 0), 1);
    EXPECT_NE(Open("cust"), nullptr) << runtime_.LastErrorText();
}

}  // namespace

// A stored definition (cached, or in a ".td" file) keeps the lengths its
// ".int" gave text and binary fields; an edit of a table opened from it
// ends: whether another program changed the table is told by the
// catalogue, never by those lengths.
TEST_F(OpenServer, EditsOfTablesOpenedFromStoredDefinitionsEnd) {
    // Both stored-definition modes are run, each from an empty store.
    for (const uint32_t mode : {kTableDefinitionCached, kTableDefinitionTdFile}) {
        SCOPED_TRACE(mode);
        GetDriverState()->tableDefinitionMode = mode;
        ClearTableDefinitionCache();
        fs::remove(ints_ / "memo.td");
        admin_.Exec("set role " + role_);
        // The table is dropped and made again, since the round before added a column to it.
        admin_.Exec("drop table if exists " + schema_ + ".memo");
        admin_.Exec("create table " + schema_ + ".memo (\"RECNUM\" int8 not null, note text, picture bytea)");
        admin_.Exec("create unique index on " + schema_ + ".memo (\"RECNUM\")");
        admin_.Exec("reset role");
        WriteInt("memo.int", "memo",
                 {"NUMBER_DF_FIELDS 2", "FIELD_NUMBER 1", "FIELD_LENGTH 1024", "FIELD_NUMBER 2", "FIELD_LENGTH 100"});
        int32_t first = 0;
        ASSERT_NE(Open("memo", &first), nullptr) << runtime_.LastErrorText();
        DBDK_FileClose(first, 0);
        int32_t handle = 0;
        CDriverFile* file = Open("memo", &handle);
        ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
        // The second open is served from the stored definition.
        EXPECT_EQ(file->definitionFromStore, 1);
        // A copy is passed by pointer, as in Open, so the handle used for the edit stays the one
        // opened.
        int32_t edit = handle;
        DBDK_StructureStart(&edit, "KVX_PG");
        const int32_t added = DBDK_FieldCreate(handle, 0);
        DBDK_AttributeSetString(handle, added, 0, 207, "extra", 1);
        DBDK_AttributeSetNumeric(handle, added, 0, 203, 5, 1);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        DBDK_StructureEnd(handle, 0, nullptr, nullptr);
        EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        // Four live columns, RECNUM, note and picture plus the added one, show the edit reached
        // the server.
        EXPECT_EQ(admin_.Value("select count(*) from pg_attribute where attrelid = '" + schema_ +
                               ".memo'::regclass and attnum > 0 and not attisdropped"),
                  "4");
    }
    // Leaves the driver-wide mode at the cached setting for the tests after this one.
    GetDriverState()->tableDefinitionMode = kTableDefinitionCached;
}
