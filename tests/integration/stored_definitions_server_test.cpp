// Stored table definitions (".td" files, TableDefinition=TdFile) serve only
// the table, server and ".int" text they were made from, and only while the
// table is as it was: another data folder's ".int" of the same name sharing
// LOCAL_TD_PATH keeps its own indexes, and a table another program changed
// is read again from the catalogue rather than stopping the program.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using kvxhost::FindMode;
using runtime_test::TempDir;

using kvx_test::Trimmed;

// A program whose settings file (in its current folder) chooses ".td" files.
class StoredDefinitions : public kvx_test::SessionSchemaTest {
protected:
    StoredDefinitions() : SessionSchemaTest("kvx_sd_", "kvx_sd_s_") {}

    void SetUp() override {
        char before[4096];
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        before_ = before;
        std::ofstream(settings_.File("orvane.ini")) << "[PGSQL]\nTableDefinition=TdFile\n";
        ASSERT_EQ(chdir(settings_.Path().c_str()), 0);
        SetUpInSchema(data_.Path());
    }
    void TearDown() override {
        SessionSchemaTest::TearDown();
        if (!before_.empty()) {
            EXPECT_EQ(chdir(before_.c_str()), 0);
        }
    }

    // An ".int" of the table cust with index 1 on code and index 2 on the
    // field given.
    void WriteCustInt(const std::filesystem::path& path, int fields, int index2Field) {
        std::ofstream(path) << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                            << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                            << "\nTABLE_NAME cust\nNUMBER_DF_FIELDS " << fields
                            << "\n\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n"
                            << "\nINDEX_NUMBER 2\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD " << index2Field
                            << "\n\n";
    }
    std::string Column(const std::string& column, int code) {
        return admin_.Value("select " + column + " from " + schema_ + ".cust where code = " + std::to_string(code));
    }
    // The code of the row found EQ on index 2 with b and c put in fields 2
    // and 3; "none" when nothing was found or the find failed.
    std::string FindByIndex2(int32_t h, const std::string& b, const std::string& c) {
        s().ClearErrors();
        s().Clear(h);
        s().PutField(h, 2, b);
        s().PutField(h, 3, c);
        s().Find(h, 2, FindMode::EQ);
        if (s().LastError() != 0) return "none (" + std::to_string(s().LastError()) + " " + s().LastErrorText() + ")";
        return Trimmed(s().GetField(h, 1));
    }

    TempDir settings_, data_;
    std::string before_;
};

// Two data folders whose ".int" files name the same table and share one
// LOCAL_TD_PATH, with index 2 on field b in one and on field c in the
// other: each finds and saves by its own index, in either order.
TEST_F(StoredDefinitions, FoldersSharingLocalTdPathKeepTheirOwnIndexes) {
    CreateRecnumTable("cust", ", code int, b varchar(10), c varchar(10)");
    admin_.Exec("insert into " + schema_ + ".cust (code, b, c) values (2, 'b2', 'c2'), (3, 'b1', 'c3')");
    TempDir f1, f2, local;
    WriteCustInt(f1.File("cust.int"), 3, 2);
    WriteCustInt(f2.File("cust.int"), 3, 3);
    ASSERT_EQ(s().CallDriver(0, 58, local.Path(), std::nullopt, 0).result, 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int32_t h = s().Open(f1.File("cust.int"));
        ASSERT_NE(h, 0) << s().LastErrorText();
        EXPECT_EQ(FindByIndex2(h, "b1", "c2"), "3") << "f1: index 2 on b";
        s().Close(h);
        EXPECT_TRUE(std::filesystem::exists(local.File("cust.td")));

        h = s().Open(f2.File("cust.int"));
        ASSERT_NE(h, 0) << s().LastErrorText();
        ASSERT_EQ(FindByIndex2(h, "b1", "c2"), "2") << "f2: index 2 on c";
        s().PutField(h, 3, "c2" + std::to_string(round));
        s().Save(h);
        Ok("save");
        s().Close(h);
        EXPECT_EQ(Column("c", 2), "c2" + std::to_string(round));
        EXPECT_EQ(Column("c", 3), "c3") << "the b1 row is not changed";
        admin_.Exec("update " + schema_ + ".cust set c = 'c2' where code = 2");
    }
}

// Another program changes the table while this one keeps its definition in
// its own LOCAL_TD_PATH: a column renamed or dropped outside the driver, and
// a field added with the ".int" rewritten, are seen at the next open; the
// program never fails for good with a column that is gone.
TEST_F(StoredDefinitions, AChangedTableIsReadAgainAtTheNextOpen) {
    CreateRecnumTable("cust", ", code int, b varchar(10), c varchar(10)");
    admin_.Exec("insert into " + schema_ + ".cust (code, b, c) values (2, 'b2', 'c2')");
    TempDir local;
    WriteCustInt(data_.File("cust.int"), 3, 3);
    ASSERT_EQ(s().CallDriver(0, 58, local.Path(), std::nullopt, 0).result, 0);
    auto findAndSave = [&](const std::string& value) {
        const int32_t h = s().Open(data_.File("cust.int"));
        EXPECT_NE(h, 0) << s().LastErrorText();
        if (h == 0) return;
        EXPECT_EQ(FindByIndex2(h, "", "c2"), "2");
        s().PutField(h, 2, value);
        s().Save(h);
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().Close(h);
    };
    findAndSave("first");
    ASSERT_TRUE(std::filesystem::exists(local.File("cust.td")));

    // Renamed outside the driver: the stored definition still names b.
    admin_.Exec("alter table " + schema_ + ".cust rename column b to bb");
    findAndSave("renamed");
    EXPECT_EQ(Column("bb", 2), "renamed");
    findAndSave("again");
    EXPECT_EQ(Column("bb", 2), "again");

    // A field added by another program, its ".int" rewritten with it.
    admin_.Exec("alter table " + schema_ + ".cust add column extra varchar(5)");
    admin_.Exec("update " + schema_ + ".cust set extra = 'x'");
    WriteCustInt(data_.File("cust.int"), 4, 3);
    int32_t h = s().Open(data_.File("cust.int"));
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(FindByIndex2(h, "", "c2"), "2");
    EXPECT_EQ(Trimmed(s().GetField(h, 4)), "x");
    s().Close(h);

    // Dropped outside the driver, the ".int" left as it was before the add.
    admin_.Exec("alter table " + schema_ + ".cust drop column extra");
    WriteCustInt(data_.File("cust.int"), 3, 3);
    findAndSave("dropped");
    EXPECT_EQ(Column("bb", 2), "dropped");
}

}  // namespace
