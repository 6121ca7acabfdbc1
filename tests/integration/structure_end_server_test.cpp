// The end of a structure edit keeps the server's catalogue and the table's
// ".int" file in step: it is refused inside a program's transaction, a file
// that cannot be written fails it before anything is committed, and the
// program hears of each step as that step runs.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "autovacuum_at_work.h"
#include "busy_programs.h"
#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/attribute_ids.h"
#include "support/flat_sql.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using namespace kvx_test;
using runtime_test::ReadFile;

constexpr int32_t kOwner = 128;  // DF_FILE_OWNER

class StructureEnd : public kvx_test::SessionSchemaTest {
protected:
    StructureEnd() : SessionSchemaTest("kvx_r4_", "kvx_r4_s_") {}

    void SetUp() override {
        // The statements run are traced (level 0).
        SetUpInSchema(folder_.Path(), 0);
    }
    std::string IntFile(const std::string& table) const { return folder_.File(table + ".int"); }
    int32_t ColumnCount(const std::string& table) {
        return std::stoi(admin_.Value("select count(*) from information_schema.columns where table_schema = '" +
                                      schema_ + "' and table_name = '" + table + "'"));
    }
    // A new RECNUM table in an edit on handle h (not ended): name, and
    // index 1 over it.
    void DefineNewTable(int32_t h, const std::string& table) {
        s().StructureStart(h);
        s().SetAttributeText(kPhysicalName, h, 0, 0, table);
        const int32_t n = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, n, 0, "name");
        s().SetAttribute(kFieldType, h, n, 0, 0);
        s().SetAttribute(kFieldLength, h, n, 0, 20);
        s().SetAttribute(kIndexSegments, h, 1, 0, 1);
        s().SetAttribute(kSegmentField, h, 1, 1, 1);
        Ok("define " + table);
    }
    // The table made and opened through its ".int", with an edit that adds
    // the field "code" started on it: its handle.
    int32_t OpenWithEdit(const std::string& table) {
        DefineNewTable(-2, table);
        s().StructureEnd(-2);
        Ok("create " + table);
        const int32_t h = s().Open(table);
        EXPECT_NE(h, 0) << s().LastErrorText();
        StartAddingCode(h, table);
        return h;
    }
    // Starts an edit on the open table h that adds the field "code".
    void StartAddingCode(int32_t h, const std::string& table) {
        s().StructureStart(h);
        const int32_t added = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, added, 0, "code");
        s().SetAttribute(kFieldLength, h, added, 0, 5);
        Ok("edit " + table);
    }
    // Whether the edit on handle h is still in progress.
    bool EditOpen(int32_t h) {
        if (h < 0) return s().runtime().FileData(h) != nullptr;
        s().GetAttribute(kNumberFields, h, 0, 0, 1);
        return s().LastError() == 0;
    }
    // The table opens through its ".int" with as many fields as the server
    // has columns.
    void OpensAsTheServerHasIt(const std::string& table) {
        const int32_t h = s().Open(table);
        ASSERT_NE(h, 0) << s().LastErrorText();
        EXPECT_EQ(static_cast<int32_t>(s().ReadStructure(h).fields.size()), ColumnCount(table));
        s().Close(h);
    }
    // Whether a lock on table q (schema.table) is waited for, within five
    // seconds.
    bool LockAwaited(const std::string& q) {
        for (int i = 0; i < 500; ++i) {
            if (admin_.Value("select count(*) from pg_locks where not granted and relation = '" + q + "'::regclass") !=
                "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The End of the edit on handle h, run on a thread of its own.
    class EndOnThread {
    public:
        EndOnThread(kvxhost::Session& session, int32_t h)
            : thread_([this, &session, h] {
                  session.StructureEnd(h);
                  error = session.LastError();
                  text = session.LastErrorText();
                  ended = true;
              }) {}
        ~EndOnThread() { Join(); }
        void Join() {
            if (thread_.joinable()) thread_.join();
        }
        // Whether the End answered within the time given (it may go on).
        bool EndsWithin(std::chrono::milliseconds limit) {
            for (auto waited = std::chrono::milliseconds(0); !ended && waited < limit;
                 waited += std::chrono::milliseconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return ended;
        }
        std::atomic<bool> ended{false};
        int32_t error = -1;
        std::string text;

    private:
        std::thread thread_;  // last: it starts once the members above are made
    };
    std::vector<std::string> LeftoverFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
            if (entry.path().filename().string().rfind(".kvx_int_", 0) == 0) names.push_back(entry.path().string());
        return names;
    }

    // The End of the edit on h that lengthens field 1 to 30, refused for
    // the ACCESS EXCLUSIVE lock on linked (a table tied to table by a
    // foreign key over that field), left table and its ".int" as they were
    // (catalogue, file): once the holder is gone the same edit ends, the
    // field lengthened and keyed's key kept.
    void RefusedForLinkedTableThenEnds(const EndOnThread& end, int32_t h, const std::string& table,
                                       const std::string& linked, const std::string& keyed,
                                       const std::string& catalogue, const std::string& file) {
        EXPECT_EQ(end.error, 25000);
        EXPECT_NE(end.text.find("ACCESS EXCLUSIVE lock on table"), std::string::npos) << end.text;
        EXPECT_NE(end.text.find(linked), std::string::npos) << end.text;
        EXPECT_EQ(Catalogue(table), catalogue);
        EXPECT_EQ(ReadFile(IntFile(table)), file);
        ASSERT_TRUE(EditOpen(h));
        s().StructureEnd(h);
        Ok("the End again once the holder's transaction is over");
        EXPECT_EQ(admin_.Value("select character_maximum_length from information_schema.columns where table_schema = '" +
                               schema_ + "' and table_name = '" + table + "' and column_name = 'name'"),
                  "30");
        EXPECT_EQ(admin_.Value("select count(*) from pg_constraint where contype = 'f' and conrelid = '" + keyed +
                               "'::regclass"),
                  "1");
        OpensAsTheServerHasIt(table);
    }

    runtime_test::TempDir folder_;
};

// The Ends whose lock waits for other programs, each as the test's login
// (a superuser) and as an application login that owns the schema and its
// tables but is not a superuser, which the server shows next to nothing of
// other logins' sessions.
enum class LoginKind { kSuperuser, kOwner };

class StructureEndBesideOthers : public StructureEnd, public ::testing::WithParamInterface<LoginKind> {
protected:
    void SetUp() override {
        StructureEnd::SetUp();
        if (HasFatalFailure() || GetParam() == LoginKind::kSuperuser) return;
        role_ = UniqueName("kvx_r4_app_");
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        admin_.Exec("alter schema " + schema_ + " owner to " + role_);
        Relogin();
    }
    void TearDown() override {
        StructureEnd::TearDown();
        if (!role_.empty()) admin_.Exec("drop role if exists " + role_);
    }
    // The session logged in anew as the test's login, in the schema.
    void Relogin() {
        s().Logout("");
        if (role_.empty()) {
            LoginInSchema();
            return;
        }
        s().Login(host_ + "//" + database_, role_, "pw_" + role_);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    }
    // A table the admin made (schema.table), owned as the login's are.
    void Own(const std::string& q) {
        if (!role_.empty()) admin_.Exec("alter table " + q + " owner to " + role_);
    }

    std::string role_;  // the owner login, when the session logs in as one
};

INSTANTIATE_TEST_SUITE_P(Logins, StructureEndBesideOthers,
                         ::testing::Values(LoginKind::kSuperuser, LoginKind::kOwner),
                         [](const ::testing::TestParamInfo<LoginKind>& info) {
                             return info.param == LoginKind::kSuperuser ? "Superuser" : "Owner";
                         });

// Inside the program's transaction the end is refused and changes nothing:
// a commit or an abort of the transaction cannot part the catalogue from the
// ".int". Once the transaction is over the same edit ends, and the table
// opens by its ".int" as the server has it.
TEST_F(StructureEnd, EndInsideAProgramTransactionIsRefused) {
    const auto sql = [&](const std::string& text) { return FlatSql(s(), text); };
    const std::string marks = schema_ + ".marks";
    admin_.Exec("create table " + marks + " (id int)");
    struct Case {
        const char* table;
        bool newTable, commit;
        bool bySql;  // begun and ended by the program's own SQL statements
    };
    const Case cases[] = {{"tx_new_commit", true, true, false},     {"tx_new_abort", true, false, false},
                          {"tx_open_commit", false, true, false},   {"tx_open_abort", false, false, false},
                          {"tx_sql_new_rollback", true, false, true}, {"tx_sql_open_rollback", false, false, true},
                          {"tx_sql_open_commit", false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        int32_t h = -5;
        if (c.newTable)
            DefineNewTable(h, c.table);
        else
            h = OpenWithEdit(c.table);
        const std::string catalogue = Catalogue(c.table), file = ReadFile(IntFile(c.table));
        admin_.Exec("delete from " + marks);
        if (c.bySql) {
            ASSERT_EQ(sql("begin"), 0);
            ASSERT_EQ(sql("insert into " + marks + " values (1)"), 0);
        } else {
            s().Begin();
            Ok("begin");
        }
        s().StructureEnd(h);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_EQ(s().LastErrorText(),
                  c.bySql ? "A table cannot be created or restructured inside a transaction begun by SQL statements: "
                            "end the transaction first"
                          : "A table cannot be created or restructured inside a transaction");
        EXPECT_EQ(Catalogue(c.table), catalogue);
        EXPECT_EQ(ReadFile(IntFile(c.table)), file);
        EXPECT_TRUE(EditOpen(h));
        if (c.bySql) {
            EXPECT_EQ(sql(c.commit ? "commit" : "rollback"), 0);
            s().ClearErrors();
        } else if (c.commit) {
            s().Commit();
        } else {
            s().Abort();
        }
        Ok("end of the transaction");
        if (c.bySql) EXPECT_EQ(admin_.Value("select count(*) from " + marks), c.commit ? "1" : "0");
        s().StructureEnd(h);
        Ok("end after the transaction");
        OpensAsTheServerHasIt(c.table);
    }
}

// An End made from a definition that another program's structure change
// has outdated since the table was opened (a column dropped, added,
// renamed or of another type, an index made) is refused with a text before
// anything changes: the server keeps the other program's table and the
// ".int" stays as it was. Opened again, the same edit ends.
TEST_F(StructureEnd, AnEndFromADefinitionAnotherProgramOutdatedIsRefused) {
    const struct Case {
        const char* table;
        const char* change;  // by the other program: of ALTER TABLE, or an index made
        bool reopens;        // the ".int" still opens the changed table
    } cases[] = {
        {"od_drop", "drop column name", false},
        {"od_add", "add column other int", true},
        {"od_rename", "rename column name to title", true},
        {"od_type", "alter column name type varchar(30)", true},
        {"od_index", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        int32_t h = OpenWithEdit(c.table);
        const std::string q = schema_ + "." + c.table;
        admin_.Exec(c.change[0] ? "alter table " + q + " " + c.change : "create index on " + q + " (name)");
        const std::string catalogue = Catalogue(c.table), file = ReadFile(IntFile(c.table));
        s().StructureEnd(h);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_NE(s().LastErrorText().find("was changed by another program since this program opened it"),
                  std::string::npos)
            << s().LastErrorText();
        EXPECT_EQ(Catalogue(c.table), catalogue);
        EXPECT_EQ(ReadFile(IntFile(c.table)), file);
        EXPECT_TRUE(LeftoverFiles().empty());
        s().StructureAbort(h);
        s().Close(h);
        if (!c.reopens) continue;
        h = s().Open(c.table);
        ASSERT_NE(h, 0) << s().LastErrorText();
        StartAddingCode(h, c.table);
        s().StructureEnd(h);
        Ok("the edit from the table as it is");
        OpensAsTheServerHasIt(c.table);
    }
}

// The lengths an ".int" gives text and binary fields (FIELD_LENGTH) are the
// program's own: the columns on the server stay text and bytea, whatever the
// file says. No such length ever makes an End look like another program's
// change: every edit (none, a field added, renamed or dropped, an index
// made or dropped) of a table another tool made, with an ".int" written as
// shops write them (CRLF line ends), and of one the driver made with such
// lengths, ends, the server changed as asked and the lengths kept.
TEST_F(StructureEnd, LengthsAnIntGivesTextAndBinaryFieldsNeverRefuseAnEnd) {
    CreateRecnumTable("lt_tool", ", code varchar(10), description text, remark text, picture bytea, scan bytea");
    {
        std::ofstream out(IntFile("lt_tool"), std::ios::binary);
        const char* lines[] = {"DRIVER_NAME KVX_PG", "TABLE_NAME lt_tool", "NUMBER_DF_FIELDS 5", "",
                               "FIELD_NUMBER 1", "FIELD_LENGTH 10", "", "FIELD_NUMBER 2", "FIELD_LENGTH 1024", "",
                               "FIELD_NUMBER 3", "FIELD_LENGTH 1048576", "", "FIELD_NUMBER 4", "FIELD_LENGTH 100", "",
                               "FIELD_NUMBER 5", "FIELD_LENGTH 1024", "", "INDEX_NUMBER 1",
                               "INDEX_NUMBER_SEGMENTS 1", "INDEX_SEGMENT_FIELD 1"};
        for (const char* line : lines) out << line << "\r\n";
    }
    // The driver's own: ASCII 10, text 1024 and 100000, binary 100 and 1024.
    s().StructureStart(-3);
    s().SetAttributeText(kPhysicalName, -3, 0, 0, "lt_made");
    const struct {
        const char* name;
        int32_t type, length;
    } made[] = {{"code", 0, 10}, {"description", 5, 1024}, {"remark", 5, 100000}, {"picture", 6, 100},
                {"scan", 6, 1024}};
    for (const auto& f : made) {
        const int32_t n = s().CreateField(-3);
        s().SetAttributeText(kFieldName, -3, n, 0, f.name);
        s().SetAttribute(kFieldType, -3, n, 0, f.type);
        s().SetAttribute(kFieldLength, -3, n, 0, f.length);
    }
    s().SetAttribute(kIndexSegments, -3, 1, 0, 1);
    s().SetAttribute(kSegmentField, -3, 1, 1, 1);
    s().StructureEnd(-3);
    Ok("create lt_made");

    for (const std::string table : {"lt_tool", "lt_made"}) {
        SCOPED_TRACE(table);
        const std::vector<int32_t> lengths = table == "lt_tool" ? std::vector<int32_t>{1024, 1048576, 100, 1024}
                                                                : std::vector<int32_t>{1024, 100000, 100, 1024};
        int32_t index = 0;
        const struct Edit {
            const char* what;
            int32_t columns;  // the server's columns after it
            std::function<void(int32_t)> make;
        } edits[] = {
            {"none", 6, [](int32_t) {}},
            {"add a field", 7,
             [&](int32_t h) {
                 const int32_t n = s().CreateField(h);
                 s().SetAttributeText(kFieldName, h, n, 0, "extra");
                 s().SetAttribute(kFieldLength, h, n, 0, 8);
             }},
            {"rename a field", 7, [&](int32_t h) { s().SetAttributeText(kFieldName, h, 2, 0, "details"); }},
            {"add an index", 7,
             [&](int32_t h) {
                 index = s().CreateIndex(h);
                 s().SetAttribute(kIndexSegments, h, index, 0, 1);
                 s().SetAttribute(kSegmentField, h, index, 1, 6);
             }},
            {"drop the index", 7, [&](int32_t h) { s().DeleteIndex(h, index); }},
            {"drop a field", 6, [&](int32_t h) { s().DeleteField(h, 6); }},
        };
        for (const Edit& edit : edits) {
            SCOPED_TRACE(edit.what);
            const int32_t h = s().Open(table);
            ASSERT_NE(h, 0) << s().LastErrorText();
            s().StructureStart(h);
            edit.make(h);
            Ok(std::string("edit: ") + edit.what);
            s().StructureEnd(h);
            Ok(std::string("end: ") + edit.what);
            EXPECT_EQ(ColumnCount(table), edit.columns);
            const int32_t again = s().Open(table);
            ASSERT_NE(again, 0) << s().LastErrorText();
            for (size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(s().FieldLength(again, static_cast<int32_t>(i) + 2), lengths[i]) << i;
            s().Close(again);
        }
        EXPECT_EQ(admin_.Value("select string_agg(format_type(atttypid, atttypmod), ',' order by attnum) from pg_attribute"
                               " where attrelid = '" + schema_ + "." + table + "'::regclass and attnum > 0 and not attisdropped"),
                  (table == "lt_tool" ? "bigint" : "numeric(18,0)") + std::string(",character varying(10),text,text,bytea,bytea"));
        EXPECT_EQ(admin_.Value("select string_agg(attname, ',' order by attnum) from pg_attribute where attrelid = '" +
                               schema_ + "." + table + "'::regclass and attnum > 0 and not attisdropped"),
                  "RECNUM,code,details,remark,picture,scan");
    }
}

// Another program that read the table in its transaction and writes it
// after an End began is never made to fail: the End takes the lock its
// statements need at once and waits, as its ALTER would, for the other
// program's commit, which keeps its work; then the End runs.
TEST_F(StructureEnd, AnotherProgramsTransactionKeepsItsWorkWhileAnEndWaits) {
    const int32_t h = OpenWithEdit("lk_items");
    const std::string q = schema_ + ".lk_items";
    admin_.Exec("insert into " + q + " (name) values ('Bob')");
    Admin other(database_);
    ASSERT_TRUE(other.Ok()) << other.Error();
    other.Exec("begin");
    EXPECT_EQ(other.Value("select name from " + q + " where name = 'Bob'"), "Bob");
    EndOnThread end(s(), h);
    // The End waits for the table.
    EXPECT_TRUE(LockAwaited(q));
    const bool updated = other.TryExec("update " + q + " set name = 'Bob 42' where name = 'Bob'");
    const std::string why = other.Error();
    EXPECT_TRUE(updated) << why;
    EXPECT_TRUE(other.TryExec("commit")) << other.Error();
    end.Join();
    EXPECT_EQ(end.error, 0) << end.text;
    EXPECT_EQ(admin_.Value("select string_agg(name, ',') from " + q), "Bob 42");
    EXPECT_EQ(ColumnCount("lk_items"), 3);
    OpensAsTheServerHasIt("lk_items");
}

// An End waiting for another program's write transaction never holds up
// the programs that only read the table: a new connection reads it, again
// and again, while the End still waits. Without a limit of the server's the
// End waits until the writer commits and then runs, the writer's work kept.
// Where the server sets a limit on lock waits (lock_timeout) the End gives
// up once it has passed, saying which lock it waited for, nothing changed;
// the same edit ends once the writer has committed.
TEST_F(StructureEnd, ReadersPassWhileAnEndWaitsForAWriter) {
    const struct Case {
        const char* table;
        const char* serverLimit;  // PGOPTIONS of the End's login
    } cases[] = {{"lr_nolimit", ""}, {"lr_limit", "-c lock_timeout=5000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        if (c.serverLimit[0]) {
            s().Logout("");
            setenv("PGOPTIONS", c.serverLimit, 1);
            LoginInSchema();
            unsetenv("PGOPTIONS");
            if (HasFatalFailure()) return;
        }
        const int32_t h = OpenWithEdit(c.table);
        const std::string q = schema_ + "." + c.table;
        admin_.Exec("insert into " + q + " (name) values ('Ann')");
        const std::string catalogue = Catalogue(c.table), file = ReadFile(IntFile(c.table));
        Admin writer(database_);
        ASSERT_TRUE(writer.Ok()) << writer.Error();
        writer.Exec("begin");
        writer.Exec("update " + q + " set name = 'Ann 7'");
        EndOnThread end(s(), h);
        EXPECT_TRUE(LockAwaited(q));
        std::atomic<bool> read{false};
        std::string seen;
        std::thread reader([&] {
            Admin other(database_);
            for (int i = 0; i < 5; ++i) seen = other.Value("select string_agg(name, ',') from " + q);
            read = true;
        });
        for (int i = 0; i < 1000 && !read; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(read) << "the reader waited behind the End";
        EXPECT_FALSE(end.ended) << "the End did not wait for the writer";
        if (c.serverLimit[0]) {
            end.Join();
            EXPECT_EQ(end.error, 25000);
            EXPECT_NE(end.text.find("ACCESS EXCLUSIVE lock on table"), std::string::npos) << end.text;
            EXPECT_NE(end.text.find(c.table), std::string::npos) << end.text;
            EXPECT_EQ(Catalogue(c.table), catalogue);
            EXPECT_EQ(ReadFile(IntFile(c.table)), file);
            EXPECT_TRUE(EditOpen(h));
        }
        EXPECT_TRUE(writer.TryExec("commit")) << writer.Error();
        reader.join();
        EXPECT_EQ(seen, "Ann");
        if (c.serverLimit[0]) {
            s().StructureEnd(h);
            Ok("the End again after the writer's commit");
        } else {
            end.Join();
            EXPECT_EQ(end.error, 0) << end.text;
        }
        EXPECT_EQ(admin_.Value("select string_agg(name, ',') from " + q), "Ann 7");
        EXPECT_EQ(ColumnCount(c.table), 3);
        OpensAsTheServerHasIt(c.table);
    }
}

// An edit of an open table that gives it another physical name is refused
// at the End with a text, nothing changed: the table, its rows and its
// ".int" stay, no ".int" of the new name appears, and the edit stays open to
// be aborted. The name the table has already (in any letter case) is no new
// name: the edit ends and its ".int" is rewritten as always.
TEST_F(StructureEnd, ANewPhysicalNameOfAnOpenTableIsRefusedAtTheEnd) {
    const struct Case {
        const char* table;
        const char* name;  // DF_FILE_PHYSICAL_NAME set in the edit
        bool renames;
    } cases[] = {{"pn_old", "pn_new", true}, {"pn_path", "elsewhere/pn_path", true},
                 {"pn_same", "pn_same", false}, {"pn_case", "PN_CASE", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t h = OpenWithEdit(c.table);
        const std::string q = schema_ + "." + c.table;
        admin_.Exec("insert into " + q + " (name) values ('Ann'), ('Bob')");
        s().SetAttributeText(kPhysicalName, h, 0, 0, c.name);
        s().ClearErrors();
        const std::string catalogue = Catalogue(c.table), file = ReadFile(IntFile(c.table));
        s().StructureEnd(h);
        if (c.renames) {
            EXPECT_EQ(s().LastError(), 25000);
            EXPECT_NE(s().LastErrorText().find(c.name), std::string::npos) << s().LastErrorText();
            EXPECT_NE(s().LastErrorText().find("nothing was changed"), std::string::npos) << s().LastErrorText();
            EXPECT_EQ(Catalogue(c.table), catalogue);
            EXPECT_EQ(ReadFile(IntFile(c.table)), file);
            EXPECT_FALSE(std::filesystem::exists(IntFile("pn_new")));
            EXPECT_EQ(admin_.Value("select to_regclass('" + schema_ + ".pn_new') is null"), "t");
            EXPECT_TRUE(EditOpen(h));
            s().StructureAbort(h);
            s().Close(h);
        } else {
            Ok("the End under the name the table has");
            EXPECT_EQ(ColumnCount(c.table), 3);
            EXPECT_NE(ReadFile(IntFile(c.table)), file);
        }
        EXPECT_EQ(admin_.Value("select string_agg(name, ',' order by name) from " + q), "Ann,Bob");
        OpensAsTheServerHasIt(c.table);
    }
}

// A ".int" that cannot be written (its folder gone, a line the reader could
// not take back) fails the end before the server commits: the catalogue is
// as it was, the old file whole, no temporary file left, and the edit still
// open, so that the same edit ends once the cause is mended.
TEST_F(StructureEnd, UnwritableIntFileFailsTheEndBeforeTheCommit) {
    struct Case {
        const char* table;
        bool newTable, folderAway;
    };
    const Case cases[] = {{"unw_new_folder", true, true},
                          {"unw_new_owner", true, false},
                          {"unw_open_folder", false, true},
                          {"unw_open_owner", false, false}};
    const std::string away = folder_.Path() + ".away";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        int32_t h = -6;
        if (c.newTable)
            DefineNewTable(h, c.table);
        else
            h = OpenWithEdit(c.table);
        const std::string catalogue = Catalogue(c.table), file = ReadFile(IntFile(c.table));
        const std::string owner = s().GetAttributeText(kOwner, h, 0, 0, 600, 1);
        if (c.folderAway)
            std::filesystem::rename(folder_.Path(), away);
        else
            s().SetAttributeText(kOwner, h, 0, 0, std::string(80, 'o'));  // SCHEMA_NAME longer than a line
        Ok("break");
        s().StructureEnd(h);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_NE(s().LastErrorText().find("not written"), std::string::npos) << s().LastErrorText();
        if (c.folderAway)
            std::filesystem::rename(away, folder_.Path());
        else
            s().SetAttributeText(kOwner, h, 0, 0, owner);
        EXPECT_EQ(Catalogue(c.table), catalogue);
        EXPECT_EQ(ReadFile(IntFile(c.table)), file);
        EXPECT_EQ(LeftoverFiles(), std::vector<std::string>());
        EXPECT_TRUE(EditOpen(h));
        s().StructureEnd(h);
        Ok("end once mended");
        EXPECT_NE(Catalogue(c.table), catalogue);
        OpensAsTheServerHasIt(c.table);
    }
}

// The ".int" an End writes declares the fields the server has. A column the
// table has past the fields its ".int" declared (a crash between the commit
// and the ".int") is a field in the edit, and a new field of its name, made
// after it as the program counts, becomes it. A new field that could have
// no column (no length) is refused and changes nothing.
TEST_F(StructureEnd, EveryFieldTheIntDeclaresIsAServerColumn) {
    DefineNewTable(-2, "hidden");
    s().StructureEnd(-2);
    Ok("create");
    admin_.Exec("alter table " + schema_ + ".hidden add column code varchar(5)");
    s().CallDriver(0, 88, std::nullopt, std::nullopt);  // no definition stored before the column came
    int32_t h = s().Open("hidden");
    ASSERT_NE(h, 0) << s().LastErrorText();
    EXPECT_EQ(s().GetAttribute(kNumberFields, h), 1);
    s().StructureStart(h);
    const int32_t count = s().GetAttribute(kNumberFields, h, 0, 0, 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(s().CreateField(h), count + 1);
    s().SetAttributeText(kFieldName, h, count + 1, 0, "code");
    s().SetAttribute(kFieldLength, h, count + 1, 0, 5);
    Ok("edit");
    s().StructureEnd(h);
    Ok("end");
    OpensAsTheServerHasIt("hidden");
    EXPECT_EQ(ColumnCount("hidden"), 3);

    h = s().Open("hidden");
    ASSERT_NE(h, 0) << s().LastErrorText();
    const std::string catalogue = Catalogue("hidden"), file = ReadFile(IntFile("hidden"));
    s().StructureStart(h);
    EXPECT_EQ(s().CreateField(h), 3);
    s().StructureEnd(h);
    EXPECT_EQ(s().LastError(), 25000);
    EXPECT_NE(s().LastErrorText().find("Field 3 (FIELD3) cannot be added: it has no length"), std::string::npos)
        << s().LastErrorText();
    EXPECT_EQ(Catalogue("hidden"), catalogue);
    EXPECT_EQ(ReadFile(IntFile("hidden")), file);
    EXPECT_TRUE(EditOpen(h));
    s().StructureAbort(h);
    OpensAsTheServerHasIt("hidden");
}

// A column the table has past the fields its ".int" declares may be one the
// program never maps (another program's): a new field of its name takes it
// only as it stands, of the same type, and changes nothing of it (its
// default and nullability included). Any other is refused, and the column,
// its values and the ".int" stay as they were.
TEST_F(StructureEnd, ANewFieldNeverChangesAColumnTheIntLeftOut) {
    struct Case {
        const char* table;
        const char* column;  // the column "notes" as another program made it
        const char* value;
        bool taken;
        int32_t index = 0;  // an index on the new field: 1, 2 case-insensitive
    };
    // An index on the field would make a nullable column NOT NULL, and a
    // case-insensitive one would make it citext where the server has it.
    const bool citext = admin_.Value("select count(*) from pg_extension where extname = 'citext'") != "0";
    const Case cases[] = {{"unmapped_longer", "varchar(200)", "'a text longer than ten bytes'", false},
                          {"unmapped_number", "integer", "42", false},
                          {"unmapped_char", "char(10)", "'padded'", false},
                          {"unmapped_same", "varchar(10) default 'x'", "'kept'", true},
                          {"unmapped_notnull", "varchar(10) not null default 'x'", "'kept'", true},
                          {"unmapped_indexed", "varchar(10)", "'kept'", false, 1},
                          {"unmapped_keyed", "varchar(10) not null default 'x'", "'kept'", true, 1},
                          {"unmapped_caseless", "varchar(10) not null default 'x'", "'kept'", !citext, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        DefineNewTable(-2, c.table);
        s().StructureEnd(-2);
        Ok("create");
        const std::string q = schema_ + "." + c.table;
        admin_.Exec("alter table " + q + " add column notes " + c.column);
        admin_.Exec("insert into " + q + " (name, notes) values ('one', " + c.value + ")");
        admin_.Exec("insert into " + q + " (name) values ('two')");
        s().CallDriver(0, 88, std::nullopt, std::nullopt);  // no definition stored before the column came
        // The column as the server has it: type, nullability, default, values.
        const auto notes = [&] {
            return admin_.Value("select format_type(atttypid, atttypmod) || ' ' || attnotnull || ' ' || "
                                "coalesce(pg_get_expr(adbin, adrelid), '') || ' ' || (select string_agg(notes::text, "
                                "',') from " + q + ") from pg_attribute left join pg_attrdef on adrelid = attrelid and "
                                "adnum = attnum where attrelid = '" + q + "'::regclass and attname = 'notes'");
        };
        const std::string catalogue = Catalogue(c.table), file = ReadFile(IntFile(c.table)), before = notes();
        int32_t h = s().Open(c.table);
        ASSERT_NE(h, 0) << s().LastErrorText();
        s().StructureStart(h);
        const int32_t k = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, k, 0, "notes");
        s().SetAttribute(kFieldLength, h, k, 0, 10);
        if (c.index) {
            const int32_t x = s().CreateIndex(h);
            s().SetAttribute(kIndexSegments, h, x, 0, 1);
            s().SetAttribute(kSegmentField, h, x, 1, k);
            if (c.index == 2) s().SetAttribute(kSegmentCase, h, x, 1, 1);
        }
        Ok("edit");
        s().StructureEnd(h);
        EXPECT_EQ(notes(), before);
        if (c.taken) {
            Ok("end");
            h = s().Open(c.table);
            ASSERT_NE(h, 0) << s().LastErrorText();
            EXPECT_EQ(s().GetAttribute(kNumberFields, h), 2);
            s().Close(h);
            continue;
        }
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_NE(s().LastErrorText().find("Field 3 (notes) cannot take the column notes the table has"),
                  std::string::npos)
            << s().LastErrorText();
        EXPECT_EQ(Catalogue(c.table), catalogue);
        EXPECT_EQ(ReadFile(IntFile(c.table)), file);
        s().StructureAbort(h);
        s().Close(h);
    }
}

// A column another program made, taken as a field as it stands, keeps its
// NULLs and its type in later edits: an index made over it, or the field
// added to an index, takes it as it is. Only the program setting the field
// to take no NULL asks for that change.
TEST_F(StructureEnd, AnIndexNeverChangesAnAdoptedColumnUnasked) {
    constexpr int32_t kColumnAllowNull = 1502;
    DefineNewTable(-2, "adopted");
    s().StructureEnd(-2);
    Ok("create");
    const std::string q = schema_ + ".adopted";
    admin_.Exec("alter table " + q + " add column notes varchar(10)");
    admin_.Exec("insert into " + q + " (name, notes) values ('one', 'v1'), ('two', null), ('three', 'v3')");
    s().CallDriver(0, 88, std::nullopt, std::nullopt);
    int32_t h = s().Open("adopted");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    const int32_t added = s().CreateField(h);
    s().SetAttributeText(kFieldName, h, added, 0, "notes");
    s().SetAttribute(kFieldLength, h, added, 0, 10);
    s().StructureEnd(h);
    Ok("adopt");
    s().Close(h);
    const int32_t k = 2;  // the field that took the column, after "name"
    const auto notes = [&] {
        return admin_.Value("select attnotnull || ' ' || (select string_agg(coalesce(notes, '<null>'), ',' order by "
                            "name) from " + q + ") from pg_attribute where attrelid = '" + q +
                            "'::regclass and attname = 'notes'");
    };
    const std::string before = notes();
    ASSERT_EQ(before, "false v1,v3,<null>");
    for (const bool newIndex : {true, false}) {
        SCOPED_TRACE(newIndex ? "a new index" : "added to the index");
        h = s().Open("adopted");
        ASSERT_NE(h, 0) << s().LastErrorText();
        s().StructureStart(h);
        if (newIndex) {
            const int32_t x = s().CreateIndex(h);
            s().SetAttribute(kIndexSegments, h, x, 0, 1);
            s().SetAttribute(kSegmentField, h, x, 1, k);
        } else {  // index 2, made above, over name and then notes
            s().SetAttribute(kIndexSegments, h, 2, 0, 2);
            s().SetAttribute(kSegmentField, h, 2, 1, 1);
            s().SetAttribute(kSegmentField, h, 2, 2, k);
        }
        Ok("edit");
        s().StructureEnd(h);
        Ok("end");
        EXPECT_EQ(notes(), before);
        EXPECT_EQ(admin_.Value("select count(*) from pg_index where indrelid = '" + q + "'::regclass and " +
                               "(select attnum from pg_attribute where attrelid = '" + q +
                               "'::regclass and attname = 'notes') = any (indkey)"),
                  "1");
        s().Close(h);
    }
    // Asked for: no NULL in the same edit.
    h = s().Open("adopted");
    ASSERT_EQ(s().GetAttribute(kNumberFields, h), k);
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttribute(kColumnAllowNull, h, k, 0, 0);
    s().StructureEnd(h);
    Ok("asked");
    EXPECT_EQ(notes(), "true v1,v3, ");
}

// Several new fields over columns the ".int" left out: all are checked
// before any takes its column, so a refusal leaves the edit with every field
// the program made; a column is taken by one field only, and a second field
// of its name is added and refused by the server. Nothing changes either way.
TEST_F(StructureEnd, NewFieldsTakeColumnsTheIntLeftOutAllOrNone) {
    DefineNewTable(-2, "several");
    s().StructureEnd(-2);
    Ok("create");
    admin_.Exec("alter table " + schema_ + ".several add column a1 varchar(5), add column b1 varchar(200)");
    s().CallDriver(0, 88, std::nullopt, std::nullopt);
    // The abort writes the ".int" again from the open table: each case
    // starts from the file that left the columns out.
    const std::string catalogue = Catalogue("several"), file = ReadFile(IntFile("several"));
    const struct {
        const char* first;
        const char* second;
        const char* why;
    } cases[] = {{"a1", "b1", "cannot take the column b1"}, {"a1", "a1", "\"a1\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        std::ofstream(IntFile("several"), std::ios::trunc) << file;
        s().CallDriver(0, 88, std::nullopt, std::nullopt);
        const int32_t h = s().Open("several");
        ASSERT_NE(h, 0) << s().LastErrorText();
        s().StructureStart(h);
        for (const char* name : {c.first, c.second}) {
            const int32_t k = s().CreateField(h);
            s().SetAttributeText(kFieldName, h, k, 0, name);
            s().SetAttribute(kFieldLength, h, k, 0, 5);
        }
        Ok("edit");
        const int32_t count = s().GetAttribute(kNumberFields, h, 0, 0, 1);
        s().StructureEnd(h);
        EXPECT_EQ(s().LastError(), 25000);
        EXPECT_NE(s().LastErrorText().find(c.why), std::string::npos) << s().LastErrorText();
        s().ClearErrors();
        // Refused before any statement ran, or by the server: either way
        // the edit is as the program made it, its fields where they were.
        EXPECT_EQ(s().GetAttribute(kNumberFields, h, 0, 0, 1), count);
        EXPECT_EQ(s().GetAttributeText(kFieldName, h, count - 1, 0, 4096, 1), c.first);
        EXPECT_EQ(s().GetAttributeText(kFieldName, h, count, 0, 4096, 1), c.second);
        EXPECT_EQ(Catalogue("several"), catalogue);
        EXPECT_EQ(ReadFile(IntFile("several")), file);
        s().StructureAbort(h);
        s().Close(h);
    }
}

// Each progress message reaches the program right before the statement it
// names runs (the trace shows what ran by then), for a new table and an
// open one; a cancel at a later step rolls back what ran before it.
TEST_F(StructureEnd, ProgressMessagesComeAsTheirStatementsRun) {
    std::vector<std::string> steps;
    size_t seen = 0;
    const auto ranSoFar = [&] {
        const std::vector<std::string> lines = s().TraceLines();
        for (; seen < lines.size(); ++seen) {
            // The edit's statements, not the catalogue reads of the open.
            const size_t at = lines[seen].find("Execute : ");
            if (at != std::string::npos && lines[seen].compare(at + 10, 7, "select ") != 0)
                steps.push_back("run " + lines[seen].substr(at + 10));
        }
    };
    s().runtime().WatchProgress([&](const std::string& text) {
        ranSoFar();
        steps.push_back("say " + text);
    });
    // A message as expected; a statement that holds the expected text.
    const auto expectSteps = [&](const std::vector<std::string>& expected) {
        ranSoFar();
        ASSERT_EQ(steps.size(), expected.size()) << testing::PrintToString(steps);
        for (size_t i = 0; i < steps.size(); ++i) {
            const bool run = expected[i].rfind("run ", 0) == 0;
            EXPECT_TRUE(run ? steps[i].rfind("run ", 0) == 0 && steps[i].find(expected[i].substr(4)) != std::string::npos
                            : steps[i] == expected[i])
                << i << ": " << steps[i];
        }
    };

    DefineNewTable(-2, "steps");
    seen = s().TraceLines().size();
    s().StructureEnd(-2, 0, true);
    Ok("new table");
    expectSteps({"say Creating new Table steps", "run DROP TABLE IF EXISTS", "run drop sequence", "run create sequence",
                 "run CREATE TABLE", "run ALTER SEQUENCE", "say Creating new Indexes for Table steps",
                 "say Creating Index steps_index00", "run CREATE UNIQUE INDEX", "say Creating Index steps_index01",
                 "run ADD CONSTRAINT"});

    const int32_t h = s().Open("steps");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttributeText(kFieldName, h, 1, 0, "title");
    const int32_t added = s().CreateField(h);
    s().SetAttributeText(kFieldName, h, added, 0, "code");
    s().SetAttribute(kFieldLength, h, added, 0, 5);
    const int32_t index = s().CreateIndex(h);
    s().SetAttribute(kIndexSegments, h, index, 0, 1);
    s().SetAttribute(kSegmentField, h, index, 1, added);
    Ok("edit");
    const std::string catalogue = Catalogue("steps");
    // Cancelled at the index: the column was added, and is gone again.
    s().runtime().CancelProgressAt("Creating Index steps_index02");
    steps.clear();
    seen = s().TraceLines().size();
    s().StructureEnd(h, 0, true);
    EXPECT_EQ(s().LastErrorText(), "Execution has been canceled");
    s().runtime().CancelProgressAt("");
    // The table is locked and checked against the edit's definition first;
    // index 1 is made again over the renamed column.
    const std::vector<std::string> open = {"run LOCK TABLE",
                                           "say Restructuring Table steps",
                                           "run RENAME COLUMN",
                                           "say Adding new Column code",
                                           "run ADD COLUMN",
                                           "say Checking Indexes for restructuring needs",
                                           "run DROP CONSTRAINT IF EXISTS \"steps_index01\"",
                                           "run DROP INDEX IF EXISTS",
                                           "say Creating Index steps_index01",
                                           "run ADD CONSTRAINT \"steps_index01\" PRIMARY KEY",
                                           "run DROP INDEX IF EXISTS",
                                           "say Creating Index steps_index02"};
    expectSteps(open);
    EXPECT_EQ(Catalogue("steps"), catalogue);
    EXPECT_TRUE(EditOpen(h));

    steps.clear();
    seen = s().TraceLines().size();
    s().StructureEnd(h, 0, true);
    Ok("end");
    std::vector<std::string> done = open;
    done.push_back("run CREATE UNIQUE INDEX");
    expectSteps(done);
    OpensAsTheServerHasIt("steps");
}

// A table that other programs keep busy without a pause (readers and
// writers whose statements each take a while, one after another): the End
// gets its lock while they go on, and none of their statements is held up
// by its waiting for much longer than a second.
TEST_P(StructureEndBesideOthers, AnEndOnATableOthersKeepBusyGetsItsLockWhileTheyGoOn) {
    const struct Case {
        const char* table;
        int programs;
        std::vector<std::string> statements;  // "{T}": the table
        int64_t sleepMs;                      // the longest a statement sleeps
    } cases[] = {
        {"busy_read", 4, {"select count(*), pg_sleep(0.3) from {T}"}, 300},
        {"busy_read_long", 2, {"select count(*), pg_sleep(1) from {T}"}, 1000},
        {"busy_write",
         4,
         {"begin", "update {T} set name = name where name = 'n#'", "select pg_sleep(0.3)", "commit"},
         300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const int32_t h = OpenWithEdit(c.table);
        const std::string q = schema_ + "." + c.table;
        admin_.Exec("insert into " + q + " (name) select 'n' || i from generate_series(1, 20000) i");
        std::vector<std::string> statements;
        for (std::string statement : c.statements) {
            const size_t at = statement.find("{T}");
            statements.push_back(at == std::string::npos ? statement : statement.replace(at, 3, q));
        }
        BusyPrograms others(database_, c.programs, statements);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.sleepMs + 200));
        others.ResetLongest();
        EndOnThread end(s(), h);
        const bool ended = end.EndsWithin(std::chrono::seconds(30));
        const int64_t longest = others.LongestMs();
        others.Stop();
        end.Join();
        EXPECT_TRUE(ended) << "the End waited 30 s beside the busy programs";
        EXPECT_EQ(end.error, 0) << end.text;
        EXPECT_LT(longest, c.sleepMs + 2500) << "a statement of another program was held up by the End";
        EXPECT_EQ(others.Failures(), 0);
        EXPECT_EQ(ColumnCount(c.table), 3);
        OpensAsTheServerHasIt(c.table);
    }
}

// Another program idle in its transaction after a write holds the table
// for good, while others read it without a pause. With no limit of the
// server's on lock waits the End is refused once its own bound has passed,
// saying which lock it waited for and why, nothing changed; the readers
// were never held up for long, and the writer commits its work. Once that
// transaction is over the same edit ends.
TEST_P(StructureEndBesideOthers, AnEndBesideAProgramIdleInItsTransactionIsRefusedInBoundedTime) {
    const int32_t h = OpenWithEdit("idle_held");
    const std::string q = schema_ + ".idle_held";
    admin_.Exec("insert into " + q + " (name) select 'n' || i from generate_series(1, 2000) i");
    const std::string catalogue = Catalogue("idle_held"), file = ReadFile(IntFile("idle_held"));
    Admin writer(database_);
    writer.Exec("begin");
    writer.Exec("update " + q + " set name = 'written' where name = 'n1'");
    BusyPrograms readers(database_, 4, {"select count(*), pg_sleep(0.3) from " + q});
    EndOnThread end(s(), h);
    const bool ended = end.EndsWithin(std::chrono::seconds(40));
    const int64_t longest = readers.LongestMs();
    readers.Stop();
    EXPECT_TRUE(writer.TryExec("commit")) << writer.Error();
    end.Join();
    EXPECT_TRUE(ended) << "the End waited 40 s for the idle program";
    EXPECT_EQ(end.error, 25000);
    EXPECT_NE(end.text.find("ACCESS EXCLUSIVE lock on table"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("idle_held"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find("another program's transaction holds the table"), std::string::npos) << end.text;
    EXPECT_LT(longest, 300 + 2500) << "a reader was held up by the End";
    EXPECT_EQ(readers.Failures(), 0);
    EXPECT_EQ(Catalogue("idle_held"), catalogue);
    EXPECT_EQ(ReadFile(IntFile("idle_held")), file);
    EXPECT_EQ(admin_.Value("select count(*) from " + q + " where name = 'written'"), "1");
    ASSERT_TRUE(EditOpen(h));
    s().StructureEnd(h);
    Ok("the End again once the writer committed");
    OpensAsTheServerHasIt("idle_held");
}

// A table another table references (a key a DBA added, over a field the
// edit lengthens): the End's ALTER must lock the referencing table too.
// Another program idle in its transaction after reading that table holds
// it: the End is refused in bounded time, naming the lock and the table,
// nothing changed. Once that transaction is over the same edit ends, the
// key kept.
TEST_P(StructureEndBesideOthers, AnEndWaitsBoundedForATableThatReferencesIt) {
    DefineNewTable(-2, "fk_parent");
    s().StructureEnd(-2);
    Ok("create fk_parent");
    const std::string q = schema_ + ".fk_parent", child = schema_ + ".fk_child";
    admin_.Exec("insert into " + q + " (name) values ('Ann')");
    admin_.Exec("create unique index fk_parent_name on " + q + " (name)");
    admin_.Exec("create table " + child + " (id int, parent varchar(20) references " + q + " (name))");
    admin_.Exec("insert into " + child + " values (1, 'Ann')");
    Own(child);
    // A program that starts after the DBA's changes (one logged in before
    // them goes by the tables as its login learned them until it reads them
    // anew).
    Relogin();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t h = s().Open("fk_parent");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttribute(kFieldLength, h, 1, 0, 30);
    Ok("edit fk_parent");
    const std::string catalogue = Catalogue("fk_parent"), file = ReadFile(IntFile("fk_parent"));
    Admin reader(database_);
    reader.Exec("begin");
    EXPECT_EQ(reader.Value("select count(*) from " + child), "1");
    EndOnThread end(s(), h);
    const bool ended = end.EndsWithin(std::chrono::seconds(40));
    EXPECT_TRUE(reader.TryExec("commit")) << reader.Error();
    end.Join();
    ASSERT_TRUE(ended) << "the End waited 40 s for the program that read the referencing table";
    RefusedForLinkedTableThenEnds(end, h, "fk_parent", "fk_child", child, catalogue, file);
}

// The server's autovacuum at work on the table (slowly, as on a large
// table): the server cancels it only once a lock request has waited its
// deadlock_timeout, so the End gets its lock well within its bound.
TEST_P(StructureEndBesideOthers, AnEndGetsItsLockWhileAutovacuumWorksOnTheTable) {
    if (!AutovacuumAtWork::MaySetServer(admin_)) GTEST_SKIP() << "needs a superuser to set autovacuum_naptime";
    const int32_t h = OpenWithEdit("av_end");
    const std::string q = schema_ + ".av_end";
    admin_.Exec("insert into " + q + " (name) select 'n' || i from generate_series(1, 20000) i");
    AutovacuumAtWork autovacuum(database_, q);
    ASSERT_TRUE(autovacuum.Working()) << "no autovacuum worker came to the table";
    EndOnThread end(s(), h);
    const bool ended = end.EndsWithin(std::chrono::seconds(30));
    end.Join();
    EXPECT_TRUE(ended) << "the End waited 30 s beside autovacuum";
    EXPECT_EQ(end.error, 0) << end.text;
    EXPECT_EQ(ColumnCount("av_end"), 3);
}

// The same beside autovacuum for an End that lengthens a field another
// table's key references: the End locks both tables, and still gets its
// lock well within its bound, the key kept.
TEST_P(StructureEndBesideOthers, AnEndOverAKeyGetsItsLockWhileAutovacuumWorksOnTheTable) {
    if (!AutovacuumAtWork::MaySetServer(admin_)) GTEST_SKIP() << "needs a superuser to set autovacuum_naptime";
    DefineNewTable(-2, "av_parent");
    s().StructureEnd(-2);
    Ok("create av_parent");
    const std::string q = schema_ + ".av_parent", child = schema_ + ".av_child";
    admin_.Exec("insert into " + q + " (name) select 'n' || i from generate_series(1, 20000) i");
    admin_.Exec("create unique index av_parent_name on " + q + " (name)");
    admin_.Exec("create table " + child + " (id int, parent varchar(20) references " + q + " (name))");
    admin_.Exec("insert into " + child + " values (1, 'n1')");
    Own(child);
    Relogin();
    ASSERT_FALSE(HasFatalFailure());
    const int32_t h = s().Open("av_parent");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttribute(kFieldLength, h, 1, 0, 30);
    Ok("edit av_parent");
    AutovacuumAtWork autovacuum(database_, q);
    ASSERT_TRUE(autovacuum.Working()) << "no autovacuum worker came to the table";
    EndOnThread end(s(), h);
    const bool ended = end.EndsWithin(std::chrono::seconds(30));
    end.Join();
    EXPECT_TRUE(ended) << "the End waited 30 s beside autovacuum";
    EXPECT_EQ(end.error, 0) << end.text;
    EXPECT_EQ(admin_.Value("select character_maximum_length from information_schema.columns where table_schema = '" +
                           schema_ + "' and table_name = 'av_parent' and column_name = 'name'"),
              "30");
    EXPECT_EQ(admin_.Value("select count(*) from pg_constraint where contype = 'f' and conrelid = '" + child +
                           "'::regclass"),
              "1");
}

// Four reports read the table back to back, their statements of 1.9 to 3 s
// overlapping, so that the table is never free: the End gets its lock
// within its bound, and no report is held up much longer than the longest
// statement ahead of the lock.
TEST_P(StructureEndBesideOthers, AnEndGetsItsLockBesideReportsReadingBackToBack) {
    const int32_t h = OpenWithEdit("reports");
    const std::string q = schema_ + ".reports";
    admin_.Exec("insert into " + q + " (name) select 'n' || i from generate_series(1, 20000) i");
    BusyPrograms reports(database_, 4, {"select count(*), pg_sleep(1.5 + # * 0.375) from " + q});
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    reports.ResetLongest();
    EndOnThread end(s(), h);
    const bool ended = end.EndsWithin(std::chrono::seconds(30));
    end.Join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t longest = reports.LongestMs();
    reports.Stop();
    EXPECT_TRUE(ended) << "the End waited 30 s beside the reports";
    EXPECT_EQ(end.error, 0) << end.text;
    EXPECT_LT(longest, 2 * 3000 + 2500) << "a report was held up by the End";
    EXPECT_EQ(reports.Failures(), 0);
    EXPECT_EQ(ColumnCount("reports"), 3);
}

// A field whose column references another table (a key a DBA added) is
// lengthened: the End's ALTER makes that key again, which locks the
// referenced table as strongly as its own. Another program idle in its
// transaction after reading the referenced table holds it: the End is
// refused in bounded time, naming that table and why, nothing changed, and
// a reader of the End's own table is never held up for long meanwhile.
// Once that transaction is over the same edit ends, the key kept.
TEST_P(StructureEndBesideOthers, AnEndWaitsBoundedForATableItReferences) {
    DefineNewTable(-2, "fk_from");
    s().StructureEnd(-2);
    Ok("create fk_from");
    const std::string q = schema_ + ".fk_from", target = schema_ + ".fk_to";
    admin_.Exec("create table " + target + " (name varchar(20) primary key)");
    admin_.Exec("insert into " + target + " values ('Ann')");
    admin_.Exec("insert into " + q + " (name) values ('Ann')");
    admin_.Exec("alter table " + q + " add foreign key (name) references " + target + " (name)");
    Own(target);
    const int32_t h = s().Open("fk_from");
    ASSERT_NE(h, 0) << s().LastErrorText();
    s().StructureStart(h);
    s().SetAttribute(kFieldLength, h, 1, 0, 30);
    Ok("edit fk_from");
    const std::string catalogue = Catalogue("fk_from"), file = ReadFile(IntFile("fk_from"));
    Admin idle(database_);
    idle.Exec("begin");
    EXPECT_EQ(idle.Value("select count(*) from " + target), "1");
    BusyPrograms readers(database_, 2, {"select count(*), pg_sleep(0.3) from " + q});
    EndOnThread end(s(), h);
    const bool ended = end.EndsWithin(std::chrono::seconds(40));
    const int64_t longest = readers.LongestMs();
    // First, as an End that waits for it holds up the readers.
    EXPECT_TRUE(idle.TryExec("commit")) << idle.Error();
    readers.Stop();
    end.Join();
    ASSERT_TRUE(ended) << "the End waited 40 s for the program that read the referenced table";
    EXPECT_NE(end.text.find("idle in its transaction"), std::string::npos) << end.text;
    EXPECT_LT(longest, 300 + 2500) << "a reader of the End's table was held up by the End";
    RefusedForLinkedTableThenEnds(end, h, "fk_from", "fk_to", q, catalogue, file);
}

}  // namespace
