// Whole tables through the loaded driver: emptied ("zerofile"), dropped
// ("delete_db") with their ".int" files, and the ".int" files that a new
// table, a restructure, an abort and CALL_DRIVER 16 write, read back by the
// driver's own open.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/runtime_test_support.h"
#include "support/attribute_ids.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using namespace kvx_test;

using runtime_test::ReadFile;

class TableFiles : public kvx_test::SessionSchemaTest {
protected:
    TableFiles() : SessionSchemaTest("kvx_r3_", "kvx_r3_s_") {}

    void SetUp() override {
        SetUpInSchema(folder_.Path() + ";/nowhere");
    }
    std::string IntFile(const std::string& table) const { return folder_.File(table + ".int"); }
    bool Exists(const std::string& name) {
        return admin_.Value("select to_regclass('" + schema_ + "." + name + "') is not null") == "t";
    }
    // A new RECNUM table (name, amount; index 1 on name) made by a
    // structure edit, with its ".int" in the open path's first folder.
    void CreateTable(int32_t h, const std::string& table) {
        s().StructureStart(h);
        s().SetAttributeText(kPhysicalName, h, 0, 0, table);
        int32_t n = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, n, 0, "name");
        s().SetAttribute(kFieldType, h, n, 0, 0);
        s().SetAttribute(kFieldLength, h, n, 0, 20);
        n = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, n, 0, "amount");
        s().SetAttribute(kFieldType, h, n, 0, 1);
        s().SetAttribute(kFieldLength, h, n, 0, 8);
        s().SetAttribute(kFieldPrecision, h, n, 0, 2);
        s().SetAttribute(kIndexSegments, h, 1, 0, 1);
        s().SetAttribute(kSegmentField, h, 1, 1, 1);
        Ok("define " + table);
        s().StructureEnd(h);
        Ok("end " + table);
    }
    std::string Recnums(const std::string& table) {
        return admin_.Value("select coalesce(string_agg(\"RECNUM\"::text, ',' order by \"RECNUM\"), '') from " + schema_ +
                            "." + table);
    }

    runtime_test::TempDir folder_;
};

TEST_F(TableFiles, NewTableGetsAnIntFileThatOpensIt) {
    CreateTable(-3, "golden");
    EXPECT_EQ(ReadFile(IntFile("golden")),
              "DRIVER_NAME KVX_PG\n"
              "DB_NAME " + database_ + "\n"
              "TABLE_NAME golden\n"
              "SCHEMA_NAME " + Env("PGUSER", "postgres") + "\n"
              "PG_NAMESPACE " + schema_ + "\n"
              "ENCODING_ID 6\n"
              "NUMBER_DF_FIELDS 2\n"
              "PRIMARY_KEY_INDEX_NUMBER 1\n"
              "SET_MODE YES\n"
              "MAX_QUERY_ROWS 10\n"
              "ROW_CACHING YES\n"
              "\n"
              "FIELD_NUMBER 1\n"
              "COLUMN_INDEX 1\n"
              "\n"
              "INDEX_NUMBER 1\n"
              "INDEX_NUMBER_SEGMENTS 1\n"
              "INDEX_SEGMENT_FIELD 1\n"
              "\n");
    const int32_t h = s().Open("golden");
    ASSERT_NE(h, 0) << s().LastErrorText();
    const kvxhost::Session::FileShape shape = s().ReadStructure(h);
    ASSERT_EQ(shape.fields.size(), 3u);
    EXPECT_EQ(shape.fields[1].name, "name");
    EXPECT_EQ(shape.fields[1].length, 20);
    EXPECT_EQ(shape.fields[2].precision, 2);
    s().PutField(h, 1, "Ann");
    s().Save(h);
    Ok("save");

    // CALL_DRIVER 16 writes the same file under another name.
    EXPECT_EQ(s().CallDriver(h, 16, std::string("Copy.INT  "), std::nullopt).result, 0);
    Ok("write");
    // The open table knows its server index.
    std::string expected = ReadFile(IntFile("golden"));
    expected.replace(expected.find("INDEX_NUMBER_SEGMENTS 1\n"), 24, "INDEX_NUMBER_SEGMENTS 1\nINDEX_NATIVE_CREATED 1\n");
    EXPECT_EQ(ReadFile(folder_.File("copy.int")), expected);
    s().Close(h);
}

// The ".int" after an edit of a table opened through it: rewritten with the
// new field after End, unchanged after Abort, with EPOCH_YEAR as written.
TEST_F(TableFiles, RestructureAndAbortRewriteTheIntFile) {
    CreateTable(-4, "epoch");
    std::string text = ReadFile(IntFile("epoch"));
    const size_t at = text.find("ROW_CACHING YES\n");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 16, "EPOCH_YEAR 30\n");
    std::ofstream(IntFile("epoch"), std::ios::binary) << text;
    // End opened the new table once and keeps its definition: forget it, so
    // the open reads the edited file.
    EXPECT_EQ(s().CallDriver(0, 88, std::nullopt, std::nullopt).result, 0);

    int32_t h = s().Open("epoch");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttributeText(kFieldName, h, 1, 0, "title");
    s().StructureAbort(h);
    Ok("abort");
    text.replace(text.find("INDEX_NUMBER_SEGMENTS 1\n"), 24, "INDEX_NUMBER_SEGMENTS 1\nINDEX_NATIVE_CREATED 1\n");
    EXPECT_EQ(ReadFile(IntFile("epoch")), text);

    s().StructureStart(h);
    const int32_t added = s().CreateField(h);
    s().SetAttributeText(kFieldName, h, added, 0, "code");
    s().SetAttribute(kFieldLength, h, added, 0, 5);
    s().StructureEnd(h);
    Ok("end");
    std::string expected = text;
    expected.replace(expected.find("NUMBER_DF_FIELDS 2"), 18, "NUMBER_DF_FIELDS 3");
    EXPECT_EQ(ReadFile(IntFile("epoch")), expected);
    h = s().Open("epoch");
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(s().ReadStructure(h).fields.size(), 4u);

    // A file that cannot be written is reported, and the old one stays.
    s().StructureStart(h);
    const std::string away = folder_.Path() + ".away";
    std::filesystem::rename(folder_.Path(), away);
    s().StructureEnd(h);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_NE(s().LastErrorText().find("not written"), std::string::npos) << s().LastErrorText();
    std::filesystem::rename(away, folder_.Path());
    EXPECT_EQ(ReadFile(IntFile("epoch")), expected);
}

// A table opened in the direct form has no ".int": neither End nor Abort
// writes one, and dropping it leaves an ".int" of the same name alone.
TEST_F(TableFiles, DirectFormTablesHaveNoIntFile) {
    CreateRecnumTable("plain", ", name varchar(20)");
    int32_t h = s().Open(Direct("plain", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().StructureAbort(h);
    s().StructureStart(h);
    s().StructureEnd(h);
    Ok("edit");
    EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));

    std::ofstream(IntFile("plain")) << "kept\n";
    h = s().Open(Direct("plain", 1));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().calls().FileDelete(h);
    Ok("delete");
    EXPECT_FALSE(Exists("plain"));
    EXPECT_EQ(ReadFile(IntFile("plain")), "kept\n");
}

// Two new tables whose ".int" names meet (the name cut to 31 characters, the
// same name in another schema): the second End is refused with the file and
// the table it holds, and nothing of the first table changes. The same table
// made again keeps its own file.
TEST_F(TableFiles, NewTableNeverTakesAnotherTablesIntFile) {
    const std::string other = schema_ + "_b";
    admin_.Exec("create schema " + other);
    struct Case {
        std::string first, second, secondSchema, file;
        bool refused;
    };
    const Case cases[] = {
        {std::string(31, 'q') + "first", std::string(31, 'q') + "second", schema_, std::string(31, 'q'), true},
        {"twin", "twin", other, "twin", true},
        {"again", "again", schema_, "again", false},
    };
    int32_t h = -10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        CreateTable(--h, c.first);
        int32_t open = s().Open(c.file);
        ASSERT_NE(open, 0) << s().LastErrorText();
        s().PutField(open, 1, "kept");
        s().Save(open);
        Ok("save");
        s().Close(open);
        const std::string file = ReadFile(IntFile(c.file)), catalogue = Catalogue(c.first);

        s().CallDriver(0, 93, c.secondSchema, std::nullopt, 1);
        --h;
        s().StructureStart(h);
        s().SetAttributeText(kPhysicalName, h, 0, 0, c.second);
        const int32_t n = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, n, 0, "other");
        s().SetAttribute(kFieldLength, h, n, 0, 5);
        s().ClearErrors();
        s().StructureEnd(h);
        if (!c.refused) {
            Ok("made again");
            continue;
        }
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_NE(s().LastErrorText().find(IntFile(c.file)), std::string::npos) << s().LastErrorText();
        EXPECT_NE(s().LastErrorText().find(schema_ + "." + c.first), std::string::npos) << s().LastErrorText();
        s().StructureAbort(h);
        EXPECT_EQ(ReadFile(IntFile(c.file)), file);
        EXPECT_EQ(Catalogue(c.first), catalogue);
        EXPECT_EQ(admin_.Value("select to_regclass('" + c.secondSchema + "." + c.second + "') is null"), "t");
        open = s().Open(c.file);
        ASSERT_NE(open, 0) << s().LastErrorText();
        s().Find(open, 0, kvxhost::FindMode::FIRST);
        EXPECT_EQ(s().GetField(open, 1).substr(0, 4), "kept");
        s().Close(open);
    }
    admin_.Exec("drop schema " + other + " cascade");
}

// With several folders on the open path a new table's ".int" goes into the
// first, where it would come before another table's of the same ".int" name
// in a later folder: a program opening that table by its ".int" would reach
// the new one's rows. The End is refused naming that file and its table,
// and nothing changes. The same table made again still takes its name, and
// a table of that name in another schema overrides the later folder's.
TEST_F(TableFiles, NewTableNeverHidesAnotherTablesIntFileInALaterFolder) {
    std::filesystem::create_directory(folder_.File("first"));
    std::filesystem::create_directory(folder_.File("later"));
    s().runtime().SetOpenPath(folder_.File("later"));
    const std::string table = std::string(31, 'w') + "kept";
    CreateTable(-30, table);
    int32_t open = s().Open(std::string(31, 'w'));
    ASSERT_NE(open, 0) << s().LastErrorText();
    s().PutField(open, 1, "kept");
    s().Save(open);
    Ok("save");
    s().Close(open);
    const std::string later = folder_.File("later/" + std::string(31, 'w') + ".int");
    const std::string file = ReadFile(later), catalogue = Catalogue(table);

    s().runtime().SetOpenPath(folder_.File("first") + ";" + folder_.File("later"));
    const std::string other = std::string(31, 'w') + "other";
    s().StructureStart(-31);
    s().SetAttributeText(kPhysicalName, -31, 0, 0, other);
    const int32_t n = s().CreateField(-31);
    s().SetAttributeText(kFieldName, -31, n, 0, "name");
    s().SetAttribute(kFieldLength, -31, n, 0, 5);
    s().StructureEnd(-31);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_NE(s().LastErrorText().find(later), std::string::npos) << s().LastErrorText();
    EXPECT_NE(s().LastErrorText().find(schema_ + "." + table), std::string::npos) << s().LastErrorText();
    s().StructureAbort(-31);
    EXPECT_FALSE(Exists(other));
    EXPECT_TRUE(std::filesystem::is_empty(folder_.File("first")));
    EXPECT_EQ(ReadFile(later), file);
    EXPECT_EQ(Catalogue(table), catalogue);
    open = s().Open(std::string(31, 'w'));
    ASSERT_NE(open, 0) << s().LastErrorText();
    s().Find(open, 0, kvxhost::FindMode::FIRST);
    EXPECT_EQ(s().GetField(open, 1).substr(0, 4), "kept");
    s().Close(open);

    // The same table made again takes the first folder.
    CreateTable(-32, table);
    EXPECT_TRUE(std::filesystem::exists(folder_.File("first/" + std::string(31, 'w') + ".int")));

    // A table of the same name in another schema, made by a program whose
    // own folder comes first.
    const std::string other_schema = schema_ + "_t";
    admin_.Exec("create schema " + other_schema);
    s().runtime().SetOpenPath(folder_.File("later"));
    CreateTable(-33, "twin");
    const std::string twin = ReadFile(folder_.File("later/twin.int"));
    s().runtime().SetOpenPath(folder_.File("first") + ";" + folder_.File("later"));
    s().CallDriver(0, 93, other_schema, std::nullopt, 1);
    CreateTable(-34, "twin");
    EXPECT_NE(ReadFile(folder_.File("first/twin.int")).find("PG_NAMESPACE " + other_schema), std::string::npos);
    EXPECT_EQ(ReadFile(folder_.File("later/twin.int")), twin);
    s().CallDriver(0, 93, schema_, std::nullopt, 1);
    admin_.Exec("drop schema " + other_schema + " cascade");
}

// Whatever lies at the path of a new table's ".int" that is no ".int" of
// another table: a folder is refused before anything is made; a file the
// reader cannot take (no header, bytes that are no text) is replaced, and
// the table opens by its new file.
TEST_F(TableFiles, ANewTablesIntPathHoldingNoIntIsRefusedOrReplaced) {
    std::filesystem::create_directory(IntFile("infolder"));
    s().StructureStart(-40);
    s().SetAttributeText(kPhysicalName, -40, 0, 0, "infolder");
    const int32_t n = s().CreateField(-40);
    s().SetAttributeText(kFieldName, -40, n, 0, "name");
    s().SetAttribute(kFieldLength, -40, n, 0, 5);
    s().StructureEnd(-40);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_NE(s().LastErrorText().find(IntFile("infolder")), std::string::npos) << s().LastErrorText();
    s().StructureAbort(-40);
    EXPECT_FALSE(Exists("infolder"));
    EXPECT_TRUE(std::filesystem::is_directory(IntFile("infolder")));

    const std::string garbage[] = {std::string("\0\x01\xff TABLE_NAME\n", 16) + std::string(5000, 'z'),
                                   "DRIVER_NAME KVX_PG\n" + std::string(200, 'T') + "\n", ""};
    int32_t h = -41;
    for (const std::string& text : garbage) {
        SCOPED_TRACE(h);
        std::ofstream(IntFile("replaced"), std::ios::binary) << text;
        CreateTable(--h, "replaced");
        const int32_t open = s().Open("replaced");
        ASSERT_NE(open, 0) << s().LastErrorText();
        s().Close(open);
    }
}

// The writer takes every folder the reader finds: the open path in other
// letters than the disk's folder, a folder reached through a link (also by
// its real path); a folder elsewhere stays refused.
TEST_F(TableFiles, IntFileIsWrittenWhereverTheReaderFindsTheFolder) {
    std::filesystem::create_directory(folder_.File("Data"));
    std::filesystem::create_directory_symlink(folder_.File("Data"), folder_.File("link"));
    std::filesystem::create_directory(folder_.File("elsewhere"));
    s().runtime().SetOpenPath(folder_.File("data"));
    CreateTable(-20, "spelled");
    EXPECT_TRUE(std::filesystem::exists(folder_.File("Data/spelled.int")));
    int32_t h = s().Open("spelled");
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(s().CallDriver(h, 16, std::string("copy.int"), std::nullopt).result, 0) << s().LastErrorText();
    EXPECT_TRUE(std::filesystem::exists(folder_.File("Data/copy.int")));
    s().Close(h);

    s().runtime().SetOpenPath(folder_.File("link"));
    h = s().Open("spelled");
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(s().CallDriver(h, 16, folder_.File("Data/real.int"), std::nullopt).result, 0) << s().LastErrorText();
    EXPECT_TRUE(std::filesystem::exists(folder_.File("Data/real.int")));
    for (const std::string& away : {folder_.File("elsewhere/x.int"), std::string("../elsewhere/x.int")}) {
        SCOPED_TRACE(away);
        EXPECT_EQ(s().CallDriver(h, 16, away, std::nullopt).result, -1);
        EXPECT_NE(s().LastErrorText().find("only inside the folder"), std::string::npos) << s().LastErrorText();
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder_.File("elsewhere")));
    s().Close(h);
}

// A table's database set for a new table (kvx_table_db_name): a name the
// server would cut to 63 bytes is refused, as the login's are; a valid one
// is where the table is made, as its ".int" says.
TEST_F(TableFiles, ANewTableIsMadeInTheDatabaseItsIntNames) {
    constexpr int32_t kTableDbName = 1407;
    const std::string other = NewDatabase();
    Admin(other).Exec("create schema " + schema_);
    const std::string longer = other + std::string(64 - other.size(), 'x');
    struct Case {
        std::string table, database;
        int32_t error;
        std::string madeIn;
    };
    const Case cases[] = {{"cut", longer, 4097, database_}, {"elsewhere", other, 0, other}};
    int32_t h = -20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        s().StructureStart(--h);
        s().SetAttributeText(kPhysicalName, h, 0, 0, c.table);
        const int32_t n = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, n, 0, "name");
        s().SetAttribute(kFieldLength, h, n, 0, 5);
        s().ClearErrors();
        s().SetAttributeText(kTableDbName, h, 0, 0, c.database);
        EXPECT_EQ(s().LastError(), c.error) << s().LastErrorText();
        s().ClearErrors();
        s().StructureEnd(h);
        Ok("end");
        EXPECT_NE(ReadFile(IntFile(c.table)).find("DB_NAME " + c.madeIn + "\n"), std::string::npos);
        EXPECT_EQ(Admin(c.madeIn).Value("select to_regclass('" + schema_ + "." + c.table + "') is not null"), "t");
        if (c.madeIn != database_) EXPECT_FALSE(Exists(c.table));
        s().CallDriver(0, 88, std::nullopt, std::nullopt);
        const int32_t open = s().Open(c.table);
        ASSERT_NE(open, 0) << s().LastErrorText();
        s().PutField(open, 1, "here");
        s().Save(open);
        Ok("save");
        s().Close(open);
        EXPECT_EQ(Admin(c.madeIn).Value("select count(*) from " + schema_ + "." + c.table), "1");
    }
}

// An ".int" that names another server holds another table, whatever its
// name: a new table of that name on this server never replaces it.
TEST_F(TableFiles, ANewTableNeverTakesAnotherServersIntFile) {
    CreateTable(-30, "srv");
    std::string text = ReadFile(IntFile("srv"));
    text.insert(text.find('\n') + 1, "SERVER_NAME prodhost\n");
    std::ofstream(IntFile("srv"), std::ios::binary) << text;
    const std::string catalogue = Catalogue("srv");
    s().StructureStart(-31);
    s().SetAttributeText(kPhysicalName, -31, 0, 0, "srv");
    const int32_t n = s().CreateField(-31);
    s().SetAttributeText(kFieldName, -31, n, 0, "other");
    s().SetAttribute(kFieldLength, -31, n, 0, 5);
    s().StructureEnd(-31);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_NE(s().LastErrorText().find("prodhost"), std::string::npos) << s().LastErrorText();
    s().StructureAbort(-31);
    EXPECT_EQ(ReadFile(IntFile("srv")), text);
    EXPECT_EQ(Catalogue("srv"), catalogue);
}

// Index names are cut to the server's 63 bytes: two tables whose names
// share their first 55 bytes make the same name for index 1. Adding that
// index to the second never drops the first table's: refused, naming it.
TEST_F(TableFiles, AddingAnIndexNeverDropsAnotherTablesIndex) {
    const std::string stem(54, 'k');
    admin_.Exec("create table " + schema_ + "." + stem + "ka (name varchar(20))");
    admin_.Exec("create index " + stem + "k_index01 on " + schema_ + "." + stem + "ka (name)");
    std::filesystem::create_directory(folder_.File("second"));
    s().runtime().SetOpenPath(folder_.File("second"));
    int32_t h = -41;
    s().StructureStart(h);
    s().SetAttributeText(kPhysicalName, h, 0, 0, stem + "kb");
    const int32_t n = s().CreateField(h);
    s().SetAttributeText(kFieldName, h, n, 0, "name");
    s().SetAttribute(kFieldLength, h, n, 0, 20);
    s().StructureEnd(h);
    Ok("second table");
    const std::string first = Catalogue(stem + "ka"), second = Catalogue(stem + "kb");
    h = s().Open(stem.substr(0, 31));
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    const int32_t x = s().CreateIndex(h);
    s().SetAttribute(kIndexSegments, h, x, 0, 1);
    s().SetAttribute(kSegmentField, h, x, 1, 1);
    Ok("index");
    s().ClearErrors();
    s().StructureEnd(h);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_NE(s().LastErrorText().find(stem + "ka"), std::string::npos) << s().LastErrorText();
    EXPECT_EQ(Catalogue(stem + "ka"), first);
    EXPECT_EQ(Catalogue(stem + "kb"), second);
    s().StructureAbort(h);
    s().Close(h);
}

// A link at a new table's ".int" path is replaced by the file, which takes
// the mode of a new file, not the link target's; a name refused when it was
// set leaves the table without one, and the End sends nothing.
TEST_F(TableFiles, ANewTablesIntIsItsOwnFileAndNeedsAName) {
    const std::string target = folder_.File("target");
    std::ofstream(target) << "";
    chmod(target.c_str(), 0666);
    std::filesystem::create_symlink(target, IntFile("linked"));
    CreateTable(-50, "linked");
    struct stat made {};
    ASSERT_EQ(lstat(IntFile("linked").c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile(target), "");

    s().StructureStart(-51);
    s().SetAttributeText(kPhysicalName, -51, 0, 0, std::string(70, 'n'));
    EXPECT_EQ(s().LastError(), 4097);
    s().ClearErrors();
    const int32_t n = s().CreateField(-51);
    s().SetAttributeText(kFieldName, -51, n, 0, "name");
    s().SetAttribute(kFieldLength, -51, n, 0, 5);
    s().StructureEnd(-51);
    EXPECT_EQ(s().LastError(), 25000);
    // Refused by the driver, not by the server for an empty name.
    EXPECT_NE(s().LastErrorText().find("no name"), std::string::npos) << s().LastErrorText();
    s().StructureAbort(-51);
}

TEST_F(TableFiles, DeleteDropsTableSequenceAndFilesOrNothing) {
    CreateTable(-5, "gone");
    CreateTable(-6, "viewed");
    admin_.Exec("create view " + schema_ + ".v as select * from " + schema_ + ".viewed");

    int32_t h = s().Open("gone");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().calls().FileDelete(h);
    Ok("delete");
    EXPECT_FALSE(Exists("gone"));
    EXPECT_FALSE(Exists("gone_dfseq"));
    EXPECT_FALSE(std::filesystem::exists(IntFile("gone")));
    EXPECT_EQ(s().runtime().FileData(h), nullptr);

    // Refused by the server (a view depends on it), and refused inside a
    // transaction: table, sequence, file and handle stay.
    const std::string before = ReadFile(IntFile("viewed"));
    h = s().Open("viewed");
    ASSERT_NE(h, 0) << s().LastErrorText();
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction);
        s().ClearErrors();
        if (inTransaction) s().Begin();
        s().calls().FileDelete(h);
        EXPECT_NE(s().LastError(), 0);
        EXPECT_NE(s().LastErrorText().find(inTransaction ? "inside a transaction" : "depend"), std::string::npos)
            << s().LastErrorText();
        if (inTransaction) s().Abort();
        EXPECT_TRUE(Exists("viewed"));
        EXPECT_TRUE(Exists("viewed_dfseq"));
        EXPECT_EQ(ReadFile(IntFile("viewed")), before);
        EXPECT_NE(s().runtime().FileData(h), nullptr);
    }
    s().ClearErrors();
    s().Clear(h);
    s().PutField(h, 1, "still");
    s().Save(h);
    Ok("save after the refusals");
    s().Close(h);
}

TEST_F(TableFiles, ZerofileEmptiesTheTableAndStartsRecnumAgain) {
    CreateTable(-7, "zf");
    const int32_t h = s().Open("zf");
    ASSERT_NE(h, 0) << s().LastErrorText();
    for (const char* name : {"a", "b", "c"}) {
        s().Clear(h);
        s().PutField(h, 1, name);
        s().Save(h);
    }
    Ok("rows");
    s().calls().FileDeleteAllRecords(h);
    Ok("zerofile");
    EXPECT_EQ(Recnums("zf"), "");
    EXPECT_EQ(s().GetField(h, 1).find_first_not_of(' '), std::string::npos);  // the buffer was cleared
    s().PutField(h, 1, "first");
    s().Save(h);
    Ok("save");
    EXPECT_EQ(Recnums("zf"), "1");

    // Inside a transaction that is aborted: the row comes back and the
    // sequence stays behind it, so the next save does not collide.
    s().Begin();
    s().calls().FileDeleteAllRecords(h);
    Ok("zerofile in a transaction");
    s().Abort();
    EXPECT_EQ(Recnums("zf"), "1");
    s().Clear(h);
    s().PutField(h, 1, "second");
    s().Save(h);
    Ok("save after the abort");
    // Numbers the sequence had handed out before stay used (it caches them).
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".zf where \"RECNUM\" > 1"), "1");
    s().Close(h);
}

// The dynamic structure change (CALL_DRIVER 101, 0 begins, 1 ends): an
// overlap added to a table opened in the direct form is taken; a plain
// field is refused at the end; a table opened through its ".int" is
// refused at the begin.
TEST_F(TableFiles, DynamicStructureChangeTakesOnlyOverlaps) {
    CreateTable(-30, "dyn");
    int32_t h = s().Open(Direct("dyn", 2));
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(s().CallDriver(h, 101, std::nullopt, std::nullopt, 0).result, 0) << s().LastErrorText();
    int32_t n = s().CreateField(h);
    EXPECT_EQ(n, 3);
    // The range of the overlap is the program's to give: all of name.
    s().SetAttribute(kFieldType, h, n, 0, 3, 0);
    s().SetAttribute(kFieldLength, h, n, 0, 20, 0);
    s().SetAttribute(1518, h, n, 0, 1, 0);  // first field
    s().SetAttribute(1512, h, n, 0, 1, 0);  // last field
    s().SetAttribute(1516, h, n, 0, 1, 0);  // from its first byte
    s().SetAttribute(1514, h, n, 0, 20, 0);  // to its 20th
    Ok("overlap");
    EXPECT_EQ(s().CallDriver(h, 101, std::nullopt, std::nullopt, 1).result, 0) << s().LastErrorText();
    EXPECT_EQ(s().GetAttribute(111, h), 3);
    EXPECT_EQ(s().GetAttribute(kFieldType, h, 3), 3);
    s().Clear(h);
    s().PutField(h, 1, "widget");
    EXPECT_EQ(s().GetField(h, 3).substr(0, 6), "widget");

    EXPECT_EQ(s().CallDriver(h, 101, std::nullopt, std::nullopt, 0).result, 0) << s().LastErrorText();
    n = s().CreateField(h);
    s().SetAttribute(kFieldType, h, n, 0, 0, 0);
    s().SetAttribute(kFieldLength, h, n, 0, 5, 0);
    EXPECT_EQ(s().CallDriver(h, 101, std::nullopt, std::nullopt, 1).result, -1);
    EXPECT_NE(s().LastErrorText().find("Only DF_OVERLAP fields are allowed to be added"), std::string::npos)
        << s().LastErrorText();
    s().Close(h);

    h = s().Open("dyn");
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(s().CallDriver(h, 101, std::nullopt, std::nullopt, 0).result, -1);
    EXPECT_NE(s().LastErrorText().find("Dynamic Structure change cannot be used against a table open thru INT file"),
              std::string::npos)
        << s().LastErrorText();
    s().Close(h);
}

}  // namespace
