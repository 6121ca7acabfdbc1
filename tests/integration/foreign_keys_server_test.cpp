// Foreign keys through the loaded driver: read from the server's catalogue
// by the relation attributes, and created and dropped by structure edits,
// with the catalogue as the judge.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using kvx_test::Env;

enum : int32_t {
    kRelationCount = 626,
    kChildField = 716,
    kParentSchema = 717,
    kParentTable = 719,
    kParentColumn = 721,
    kRelationName = 1511,
    kDeleteRule = 1522,
    kRelationStatus = 1524,
};

class ForeignKeys : public kvx_test::SessionSchemaTest {
protected:
    ForeignKeys() : SessionSchemaTest("kvx_fk_", "kvx_fk_s_") {}

    void SetUp() override {
        SessionSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        other_ = schema_ + "_o";
        admin_.Exec("create schema " + other_);
        admin_.Exec("create table " + schema_ + ".parent (id int primary key, code int, unique (id, code))");
        admin_.Exec("create table " + other_ + ".far (id int primary key)");
        CreateRecnumTable("child", ", p_id int, p_code int, f_id int");
        Login(Env("PGUSER", "postgres"), Env("PGPASSWORD", ""));
    }
    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        admin_.Exec("drop schema if exists " + other_ + " cascade");
        SessionSchemaTest::TearDown();
    }
    void Login(const std::string& user, const std::string& password) {
        if (s_) s_->Logout("");
        StartSession();
        s().Login(host_ + "//" + database_, user, password);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);  // names as the tables have them
        s().CallDriver(0, 98, std::nullopt, std::nullopt, 1);
    }
    int32_t OpenChild() {
        const int32_t h = s().Open("//" + host_ + "/" + database_ + "*" + schema_ + "*child=3");
        EXPECT_NE(h, 0) << s().LastErrorText();
        return h;
    }
    // The table's foreign-key rows as the attributes read them, one
    // "name:ordinal child->schema.table.column rule" per row.
    std::vector<std::string> Rows(int32_t h) {
        std::vector<std::string> rows;
        const int32_t n = s().GetAttribute(kRelationCount, h);
        for (int32_t r = 1; r <= n; ++r)
            rows.push_back(s().GetAttributeText(kRelationName, h, r) + " " +
                           std::to_string(s().GetAttribute(kChildField, h, r)) + "->" +
                           s().GetAttributeText(kParentSchema, h, r) + "." + s().GetAttributeText(kParentTable, h, r) +
                           "." + s().GetAttributeText(kParentColumn, h, r) + " " +
                           std::to_string(s().GetAttribute(kDeleteRule, h, r)));
        return rows;
    }
    // The table's keys as the server defines them, one per line.
    std::string ServerKeys(const std::string& table) {
        return admin_.Value("select coalesce(string_agg(conname || ' ' || pg_get_constraintdef(oid), E'\\n' order by "
                            "conname), '') from pg_constraint where contype = 'f' and conrelid = '" + schema_ + "." +
                            table + "'::regclass");
    }
    // Adds a key of one column to the edit of h (row past the list's end).
    void AddKey(int32_t h, const std::string& name, int32_t field, const std::string& schema,
                const std::string& table, const std::string& column, int32_t rule) {
        const int32_t row = s().GetAttribute(kRelationCount, h, 0, 0, 1) + 1;
        s().SetAttribute(kRelationCount, h, 0, 0, row);
        s().SetAttributeText(kRelationName, h, row, 0, name);
        s().SetAttribute(kChildField, h, row, 0, field);
        s().SetAttributeText(kParentSchema, h, row, 0, schema);
        s().SetAttributeText(kParentTable, h, row, 0, table);
        s().SetAttributeText(kParentColumn, h, row, 0, column);
        s().SetAttribute(kDeleteRule, h, row, 0, rule);
        Ok("key " + name);
    }

    std::string other_;
};

// Keys read from the catalogue: delete rules, a key of two columns, a parent
// in another schema; a second table of the schema with a key of the same
// name adds no rows; a role that may only read the tables sees the same.
TEST_F(ForeignKeys, LoadedFromTheCatalogue) {
    const std::string child = schema_ + ".child";
    admin_.Exec("alter table " + child + " add constraint fk_a foreign key (p_id) references " + schema_ +
                ".parent (id) on delete cascade on update set null");
    admin_.Exec("alter table " + child + " add constraint fk_b foreign key (p_id, p_code) references " + schema_ +
                ".parent (id, code) on delete set null");
    admin_.Exec("alter table " + child + " add constraint fk_c foreign key (f_id) references " + other_ +
                ".far (id) on delete restrict");
    admin_.Exec("alter table " + child + " add constraint fk_d foreign key (f_id) references " + other_ + ".far (id)");
    admin_.Exec("create table " + schema_ + ".twin (x int constraint fk_a references " + schema_ + ".parent (id))");
    const std::vector<std::string> expected = {
        "fk_a 1->" + schema_ + ".parent.id 1",   "fk_b 1->" + schema_ + ".parent.id 2",
        "fk_b 2->" + schema_ + ".parent.code 2", "fk_c 3->" + other_ + ".far.id 4",
        "fk_d 3->" + other_ + ".far.id 0",
    };
    int32_t h = OpenChild();
    EXPECT_EQ(Rows(h), expected);
    EXPECT_EQ(s().GetAttribute(kRelationStatus, h, 1), 1);
    s().GetAttribute(kChildField, h, 0);
    EXPECT_EQ(s().LastError(), 77);
    s().Close(h);

    const std::string role = "kvx_fk_ro_" + std::to_string(getpid());
    admin_.Exec("drop role if exists " + role);
    admin_.Exec("create role " + role + " login password 'pw_" + role + "'");
    admin_.Exec("grant usage on schema " + schema_ + ", " + other_ + " to " + role);
    admin_.Exec("grant select on all tables in schema " + schema_ + " to " + role);
    Login(role, "pw_" + role);
    h = OpenChild();
    EXPECT_EQ(Rows(h), expected);
    s().Close(h);
    s().Logout("");
    s_.reset();
    admin_.Exec("drop owned by " + role);
    admin_.Exec("drop role " + role);
}

// Keys made and dropped by structure edits of an existing table: the
// statements run at End; a key whose parent is missing fails the End and
// keeps its row, so that End creates it once the parent is there; an Abort
// forgets the rows' changes.
TEST_F(ForeignKeys, CreatedAndDroppedByStructureEdits) {
    int32_t h = OpenChild();
    s().StructureStart(h);
    Ok("start");
    AddKey(h, "fk_far", 3, other_, "far", "id", 1);
    AddKey(h, "fk_parent", 1, schema_, "parent", "id", 2);
    s().StructureEnd(h);
    Ok("end");
    EXPECT_EQ(ServerKeys("child"), "fk_far FOREIGN KEY (f_id) REFERENCES " + other_ +
                                       ".far(id) ON DELETE CASCADE\nfk_parent FOREIGN KEY (p_id) REFERENCES " + schema_ +
                                       ".parent(id) ON DELETE SET NULL");

    // An aborted edit leaves the rows as the server has them.
    h = OpenChild();
    s().StructureStart(h);
    AddKey(h, "fk_gone", 2, schema_, "parent", "id", 0);
    s().SetAttribute(kRelationStatus, h, 1, 0, 3);
    s().StructureAbort(h);
    Ok("abort");
    EXPECT_EQ(s().GetAttribute(kRelationCount, h), 2);
    s().StructureStart(h);
    s().StructureEnd(h);
    Ok("end of an empty edit");
    EXPECT_NE(ServerKeys("child").find("fk_far"), std::string::npos);

    h = OpenChild();
    s().StructureStart(h);
    s().SetAttribute(kRelationStatus, h, 1, 0, 3);  // fk_far: drop
    Ok("drop mark");
    AddKey(h, "fk_late", 2, schema_, "late", "id", 0);
    s().StructureEnd(h);
    EXPECT_NE(s().LastError(), 0);
    EXPECT_NE(ServerKeys("child").find("fk_far"), std::string::npos) << "the drop ran in the failed End";
    admin_.Exec("create table " + schema_ + ".late (id int primary key)");
    s().StructureEnd(h);
    Ok("end after the parent was made");
    EXPECT_EQ(ServerKeys("child"), "fk_late FOREIGN KEY (p_code) REFERENCES " + schema_ +
                                       ".late(id)\nfk_parent FOREIGN KEY (p_id) REFERENCES " + schema_ +
                                       ".parent(id) ON DELETE SET NULL");
}

}  // namespace
