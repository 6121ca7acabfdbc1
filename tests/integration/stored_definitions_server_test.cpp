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
        std::ofstream(settings_.File("orvane.ini")) << "[PGSQL]\nTableDefinition=" << Mode() << "\n";
        ASSERT_EQ(chdir(settings_.Path().c_str()), 0);
        SetUpInSchema(data_.Path());
    }
    // The TableDefinition setting of the program.
    virtual const char* Mode() const { return "TdFile"; }
    void TearDown() override {
        SessionSchemaTest::TearDown();
        if (!before_.empty()) {
            EXPECT_EQ(chdir(before_.c_str()), 0);
        }
    }

    // An ".int" of the table cust with index 1 on code and index 2 on the
    // field given.
    // Without SERVER_NAME when namesServer is false: the program's current
    // login is the table's server.
    void WriteCustInt(const std::filesystem::path& path, int fields, int index2Field, bool namesServer = true) {
        std::ofstream(path) << "DRIVER_NAME KVX_PG\n"
                            << (namesServer ? "SERVER_NAME " + host_ + "\n" : std::string()) << "DB_NAME " << database_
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
// its own LOCAL_TD_PATH: a column renamed or dropped outside the driver (seen
// once a statement met it), and a field added with the ".int" rewritten, are
// seen at the next open; the program never fails for good with a column
// that is gone.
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

    // Renamed outside the driver: the stored definition still names b. The
    // program learned the table's stamp before: the first statement that
    // meets the change (here the save) is refused with the server's error,
    // and the next open reads the table anew.
    admin_.Exec("alter table " + schema_ + ".cust rename column b to bb");
    {
        const int32_t h = s().Open(data_.File("cust.int"));
        ASSERT_NE(h, 0) << s().LastErrorText();
        FindByIndex2(h, "", "c2");
        s().PutField(h, 2, "refused");
        s().Save(h);
        EXPECT_NE(s().LastError(), 0) << "saved through a column that is gone";
        s().Close(h);
    }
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

// A program that ends and another that starts: logged out, then in again
// on the same server under the name given.
void NextProgram(kvxhost::Session& s, const std::string& server, const std::string& database,
                 const std::string& user, const std::string& password, const std::string& schema) {
    s.Logout("");
    s.Login(server + "//" + database, user, password);
    s.CallDriver(0, 93, schema, std::nullopt, 1);
    s.CallDriver(0, 96, std::string("2"), std::nullopt, 1);
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Workstations that name one server differently (its address and
// "localhost") share a data folder: its ".td" file serves them all as it
// was written, and is not written again at every open.
TEST_F(StoredDefinitions, OneServerNamedTwoWaysKeepsItsDefinitionFile) {
    CreateRecnumTable("cust", ", code int, b varchar(10), c varchar(10)");
    admin_.Exec("insert into " + schema_ + ".cust (code, b, c) values (2, 'b2', 'c2')");
    WriteCustInt(data_.File("cust.int"), 3, 3, false);
    std::string written;
    for (const char* name : {"127.0.0.1", "localhost", "127.0.0.1", "localhost"}) {
        SCOPED_TRACE(name);
        NextProgram(s(), name, database_, user_, password_, schema_);
        if (s().LastError() != 0) GTEST_SKIP() << "the server is not reached as " << name << ": " << s().LastErrorText();
        const int32_t h = s().Open(data_.File("cust.int"));
        ASSERT_NE(h, 0) << s().LastErrorText();
        EXPECT_EQ(FindByIndex2(h, "", "c2"), "2");
        s().Close(h);
        const std::string text = FileText(data_.File("cust.td"));
        ASSERT_FALSE(text.empty());
        if (written.empty()) written = text;
        EXPECT_TRUE(text == written) << "the definition file was written again";
    }
}

// Every mode that keeps a definition: the program's own cache, or ".td"
// files.
class StoredDefinitionsInEachMode : public StoredDefinitions, public ::testing::WithParamInterface<const char*> {
protected:
    const char* Mode() const override { return GetParam(); }

    void WriteKidInt() {
        std::ofstream(data_.File("kid.int"))
            << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME " << schema_
            << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME kid\nNUMBER_DF_FIELDS 2\n\n"
            << "INDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 2\n\n";
    }
    // kid opened, a new record with the code (none: left to the server)
    // and name saved, closed: "saved", or the error the save met.
    std::string Save(const std::string& code, const std::string& name) {
        s().ClearErrors();
        const int32_t h = s().Open(data_.File("kid.int"));
        if (h == 0) return "not opened: " + s().LastErrorText();
        s().Clear(h);
        if (!code.empty()) s().PutField(h, 1, code);
        s().PutField(h, 2, name);
        s().Save(h);
        const std::string result =
            s().LastError() == 0 ? "saved" : std::to_string(s().LastError()) + " " + s().LastErrorText();
        s().Close(h);
        return result;
    }
    std::string Code(const std::string& name) {
        return admin_.Value("select code from " + schema_ + ".kid where name = '" + name + "'");
    }
    void Next() { NextProgram(s(), host_, database_, user_, password_, schema_); }
};

// A column made an identity after its definition was stored, and one whose
// identity was dropped: the next program's saves leave the first to the
// server and give the second its value; within a program, a save that met
// the change (the server's refusal) makes the next open read the table anew.
TEST_P(StoredDefinitionsInEachMode, AnIdentityAddedOrDroppedIsSeen) {
    CreateRecnumTable("kid", ", code int not null, name varchar(10)");
    WriteKidInt();
    const std::string kid = schema_ + ".kid";
    EXPECT_EQ(Save("1", "a"), "saved");
    EXPECT_EQ(Save("2", "a2"), "saved");

    admin_.Exec("alter table " + kid + " alter column code add generated always as identity (start with 100)");
    Next();
    EXPECT_EQ(Save("", "b"), "saved");
    EXPECT_EQ(Code("b"), "100");

    admin_.Exec("alter table " + kid + " alter column code drop identity");
    Next();
    EXPECT_EQ(Save("7", "c"), "saved");
    EXPECT_EQ(Code("c"), "7");

    // The same program: the definition it holds (cache or file) was read
    // before the change.
    admin_.Exec("alter table " + kid + " alter column code add generated always as identity (start with 200)");
    Save("", "d1");  // may meet the change
    EXPECT_EQ(Save("", "d"), "saved");
    EXPECT_EQ(admin_.Value("select code >= 200 from " + kid + " where name = 'd'"), "t") << Code("d");
}

INSTANTIATE_TEST_SUITE_P(Modes, StoredDefinitionsInEachMode, ::testing::Values("Cached", "TdFile"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
