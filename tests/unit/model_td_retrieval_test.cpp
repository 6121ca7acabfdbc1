// Stored definitions without a server: the ".td" name of an ".int" path,
// writing from a copy, and deleting by the same name rule.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dbdk/definition_logins.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "model/td_file.h"
#include "model/td_retrieval.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "runtime/file_search.h"
#include "support/runtime_test_support.h"

namespace {

// A DriverState in a given table-definition mode and an optional local
// folder, for one test.
class TdModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = GetDriverState();
        state_ = {};
        SetDriverState(&state_);
    }
    void TearDown() override {
        FreeDriverFile(file_);
        ReleaseLocalTdPath();
        SetDriverState(saved_);
    }
    void Mode(uint32_t mode) { state_.tableDefinitionMode = mode; }
    // An open file of path whose definition lives in table_.
    CDriverFile* File(const std::string& path) {
        file_ = AllocateDriverFile();
        file_->physicalName = strdup(path.c_str());
        file_->tableDefinition = &table_;
        file_->dbms = &api_;
        return file_;
    }

    DriverState* saved_ = nullptr;
    DriverState state_{};
    runtime_test::TempDir dir_;
    CPgSqlApi api_;
    CTableDefinition table_;
    CDriverFile* file_ = nullptr;
};

}  // namespace

TEST(TdName, OnlyTheFileNameIsLowerCased) {
    struct Case {
        const char* path;
        const char* localFolder;
        const char* expected;
    } cases[] = {
        {"/Data/Sub/Customer.INT", nullptr, "/Data/Sub/customer.td"},
        {"/Data/Sub/Customer.INT", "/Td", "/Td/customer.td"},
        {"Customer.int", nullptr, "customer.td"},
        {"Customer.int", "/Td/", "/Td/customer.td"},
        {"/Data/ORDERS", nullptr, "/Data/orders.td"},                // no ".int": appended
        {"/My.Int.Files/Orders.INT.bak", nullptr, "/My.Int.Files/orders.td"},  // folders are not cut
        {"/data/ÄRGER.INT", nullptr, "/data/ärger.td"},              // by Unicode rules
        {"/data/", nullptr, ""},                                      // no file name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Local_TD_Path(c.localFolder);
        EXPECT_EQ(TableDefinitionFileName(c.path), c.expected);
    }
    ReleaseLocalTdPath();
    EXPECT_EQ(TableDefinitionFileName(("/" + std::string(5000, 'a') + ".int").c_str()), "");
}

TEST_F(TdModeTest, CreateWritesACopyAndDeleteFindsItInTheLocalFolder) {
    Mode(kTableDefinitionTdFile);
    std::string data = dir_.File("Data");
    std::string local = dir_.File("Local");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(local);
    Local_TD_Path(local.c_str());

    std::strcpy(table_.tableName, "customer");
    std::strcpy(table_.schemaName, "public");
    std::strcpy(table_.qualifiedName, "\"public\".\"customer\"");
    table_.options.namespaceNameDefaulted = 1;
    table_.options.fileHandle = 12;
    table_.loaded = 1;
    CDriverFile* file = File(data + "/Customer.INT");

    ASSERT_EQ(CreateTableDefinitionFile(file), 0) << api_.m_ErrorText;
    std::string stored = local + "/customer.td";
    ASSERT_TRUE(std::filesystem::exists(stored));
    // The open table keeps its schema; the stored definition has none, so
    // that it follows the default namespace.
    EXPECT_STREQ(table_.schemaName, "public");
    EXPECT_STREQ(table_.qualifiedName, "\"public\".\"customer\"");
    CTableDefinition back;
    CTDFile reader;
    reader.Open(stored.c_str(), true);
    reader.ReadTableDefinition(back);
    EXPECT_STREQ(back.schemaName, "");
    EXPECT_EQ(back.options.fileHandle, 12);

    // The structure change deletes by the same rule: the local folder's file.
    EXPECT_EQ(DeleteTableDefinitionFile((data + "/Customer.INT").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_EQ(DeleteTableDefinitionFile((data + "/Customer.INT").c_str()), 0);  // missing: no error

    // A folder that does not exist: nothing written, -1.
    ReleaseLocalTdPath();
    free(file_->physicalName);
    file_->physicalName = strdup((data + "/none/Customer.INT").c_str());
    EXPECT_EQ(CreateTableDefinitionFile(file), -1);
    EXPECT_EQ(api_.m_ErrorCode, 57);
}

TEST_F(TdModeTest, NothingStoredMeansNoDefinition) {
    // Mode IntFile keeps nothing; TdFile without a file and Cached without
    // an entry find nothing; no login is looked for.
    for (uint32_t mode : {kTableDefinitionIntFile, kTableDefinitionTdFile, kTableDefinitionCached}) {
        Mode(mode);
        CDriverFile* file = File(dir_.File("nothing.int"));
        uint8_t dump = 7;
        EXPECT_EQ(GetTableDefinition(file, &dump, ServerLoginsForDefinitions()), -1) << mode;
        EXPECT_EQ(dump, 1);
        EXPECT_EQ(file->tableNumber, 0);
        FreeDriverFile(file_);
        file_ = nullptr;
    }
}
