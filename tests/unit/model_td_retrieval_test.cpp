// Stored definitions without a server: the ".td" name of an ".int" path,
// writing from a copy, and deleting by the same name rule.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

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

TEST(TdName, TheWholeFileNameLowerCasedWithOnlyItsLastIntReplaced) {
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
        {"/My.Int.Files/Orders.INT", nullptr, "/My.Int.Files/orders.td"},      // folders are not cut
        {"/data/STW.internal.INT", nullptr, "/data/stw.internal.td"},          // only the last ".int"
        {"/data/stw.int.bak", nullptr, "/data/stw.int.bak.td"},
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

// ".td" files where other users can write: a link another user made in a
// folder they can write is not followed (to write, read or remove), a
// folder others can write is refused, and a definition of another user
// (or one anyone may write) is never read; each refusal says why in the
// trace. The caller's own files and links in its own folders work as before.
TEST_F(TdModeTest, OtherUsersLinksFoldersAndFilesAreRefusedWithTheReason) {
    const std::optional<runtime_test::OtherUser> other = runtime_test::OtherUserWhenRoot();
    if (!other) GTEST_SKIP() << "needs root to plant another user's links and files";
    Mode(kTableDefinitionTdFile);
    runtime_test::FileTrace trace(dir_.File("trace.txt"), 0);
    std::strcpy(table_.tableName, "stw");
    std::strcpy(table_.qualifiedName, "\"stw\"");
    table_.loaded = 1;
    CDriverFile* file = File("/data/STW.INT");

    // A valid definition of the caller's, to plant elsewhere.
    const std::string own = dir_.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    Local_TD_Path(own.c_str());
    ASSERT_EQ(CreateTableDefinitionFile(file), 0) << api_.m_ErrorText;
    const std::string definition = runtime_test::ReadFile(own + "/stw.td");
    ASSERT_GT(definition.size(), 100u);
    ASSERT_NE(LoadTableDefinitionFile(file), nullptr);
    auto plant = [&](const std::string& path, uid_t uid, mode_t mode) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << definition; }
        ASSERT_EQ(chown(path.c_str(), uid, other->gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    auto names = [](const std::string& folder) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        return found;
    };
    auto refused = [&](const std::string& folder, const std::string& why) {
        Local_TD_Path(folder.c_str());
        EXPECT_EQ(LoadTableDefinitionFile(file), nullptr);
        EXPECT_THAT(trace.Body(), ::testing::Contains(::testing::HasSubstr(why)));
    };

    // Root's folder, reached through another user's link in a folder
    // everyone may write: root's file keeps its 5 bytes, nothing is made
    // there, and it is neither read nor removed.
    runtime_test::TempDir shared, rootFolder;
    ASSERT_EQ(chmod(shared.Path().c_str(), 01777), 0);
    ASSERT_EQ(chmod(rootFolder.Path().c_str(), 0755), 0);
    { std::ofstream(rootFolder.File("stw.td")) << "root!"; }
    ASSERT_EQ(symlink(rootFolder.Path().c_str(), shared.File("td").c_str()), 0);
    ASSERT_EQ(lchown(shared.File("td").c_str(), other->uid, other->gid), 0);
    const std::string linkReason = "/td is a symbolic link of another user in a folder other users can write";
    Local_TD_Path(shared.File("td").c_str());
    EXPECT_EQ(CreateTableDefinitionFile(file), -1);
    EXPECT_EQ(api_.m_ErrorCode, 57);
    EXPECT_THAT(trace.Body(), ::testing::Contains(::testing::AllOf(::testing::HasSubstr("Open File Error"),
                                                                   ::testing::HasSubstr(linkReason))));
    EXPECT_EQ(runtime_test::ReadFile(rootFolder.File("stw.td")), "root!");
    EXPECT_EQ(names(rootFolder.Path()), std::vector<std::string>{"stw.td"});
    EXPECT_EQ(DeleteTableDefinitionFile("/data/STW.INT"), 0);
    EXPECT_EQ(runtime_test::ReadFile(rootFolder.File("stw.td")), "root!");
    plant(rootFolder.File("stw.td"), 0, 0644);
    refused(shared.File("td"), linkReason);

    // Folders other users can write: for all (sticky or not) and for a
    // group; nothing written, nothing read, the caller's own file included.
    for (const mode_t mode : {mode_t{01777}, mode_t{0777}, mode_t{02775}}) {
        SCOPED_TRACE("folder mode " + std::to_string(mode));
        runtime_test::TempDir open;
        ASSERT_EQ(chmod(open.Path().c_str(), mode), 0);
        if (mode == 02775) {
            ASSERT_EQ(chown(open.Path().c_str(), 0, other->gid), 0);
        }
        Local_TD_Path(open.Path().c_str());
        EXPECT_EQ(CreateTableDefinitionFile(file), -1);
        EXPECT_TRUE(names(open.Path()).empty());
        plant(open.File("stw.td"), geteuid(), 0644);
        refused(open.Path(), "can be written by other users");
    }

    // Another user's definition in a folder of the caller's, whatever its
    // mode, and the caller's own that anyone may write.
    const std::string theirs = dir_.File("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    for (const mode_t mode : {mode_t{0666}, mode_t{0644}}) {
        plant(theirs + "/stw.td", other->uid, mode);
        refused(theirs, "the file belongs to another user");
    }
    plant(theirs + "/stw.td", geteuid(), 0666);
    refused(theirs, "the file can be written by other users");

    // The caller's own: root's file, and a link it made in its own folder.
    plant(theirs + "/stw.td", 0, 0644);
    Local_TD_Path(theirs.c_str());
    EXPECT_NE(LoadTableDefinitionFile(file), nullptr);
    const std::string linked = dir_.File("linked");
    ASSERT_EQ(mkdir(linked.c_str(), 0755), 0);
    ASSERT_EQ(symlink((theirs + "/stw.td").c_str(), (linked + "/stw.td").c_str()), 0);
    Local_TD_Path(linked.c_str());
    EXPECT_NE(LoadTableDefinitionFile(file), nullptr);
    // A write replaces the link with the file, as before.
    ASSERT_EQ(CreateTableDefinitionFile(file), 0) << api_.m_ErrorText;
    struct stat info {};
    ASSERT_EQ(lstat((linked + "/stw.td").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0022, 0u);
}

// A ".td" file is the caller's alone to write, whatever the umask (one of
// 002 would let the file's group write it), and one its group or others may
// write is not read: someone else could have put another table's
// definition in it. Such a file is replaced by the next write.
TEST_F(TdModeTest, FilesOthersOrTheGroupMayWriteAreNeitherMadeNorRead) {
    Mode(kTableDefinitionTdFile);
    runtime_test::FileTrace trace(dir_.File("trace.txt"), 0);
    std::strcpy(table_.tableName, "stw");
    std::strcpy(table_.qualifiedName, "\"stw\"");
    table_.loaded = 1;
    const std::string folder = dir_.File("td");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Local_TD_Path(folder.c_str());
    CDriverFile* file = File("/data/STW.INT");
    const std::string td = folder + "/stw.td";
    auto mode = [&] {
        struct stat info {};
        EXPECT_EQ(stat(td.c_str(), &info), 0);
        return info.st_mode & 07777;
    };

    for (const mode_t mask : {mode_t{002}, mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t saved = umask(mask);
        const int32_t written = CreateTableDefinitionFile(file);
        umask(saved);
        ASSERT_EQ(written, 0) << api_.m_ErrorText;
        EXPECT_EQ(mode() & 0022, 0u);
        EXPECT_EQ(mode() & 0600, 0600u);
        EXPECT_NE(LoadTableDefinitionFile(file), nullptr);
    }
    for (const mode_t writable : {mode_t{0664}, mode_t{0620}, mode_t{0646}}) {
        SCOPED_TRACE("file mode " + std::to_string(writable));
        ASSERT_EQ(chmod(td.c_str(), writable), 0);
        EXPECT_EQ(LoadTableDefinitionFile(file), nullptr);
        EXPECT_THAT(trace.Body(), ::testing::Contains(::testing::HasSubstr("the file can be written by other users")));
        const mode_t saved = umask(0);
        EXPECT_EQ(CreateTableDefinitionFile(file), 0) << api_.m_ErrorText;
        umask(saved);
        EXPECT_EQ(mode() & 0022, 0u);
        EXPECT_NE(LoadTableDefinitionFile(file), nullptr);
    }
    // A write refused (a folder anyone may write) is traced as refused, and
    // never as created.
    auto created = [&] {
        const std::vector<std::string> lines = trace.Body();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Created Table Definition File") != std::string::npos;
        });
    };
    const auto before = created();
    EXPECT_GT(before, 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(CreateTableDefinitionFile(file), -1);
    EXPECT_EQ(created(), before);
    ASSERT_FALSE(trace.Body().empty());
    EXPECT_THAT(trace.Body().back(), ::testing::HasSubstr("Open File Error"));
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
}
