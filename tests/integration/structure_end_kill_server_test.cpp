// A structure edit whose process dies at a step of its End (before the
// statements, before the commit, after it, before the ".int" is renamed into
// place), then the same edit run again by another process: the End answers
// 0, the table opens, its ".int" describes the server's table and no
// temporary file of the dead End is left.
//
// The dying process is a child of the test that runs the driver's entry
// points in itself, with a login of its own, and kills itself at the step.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbdk/int_writer_seam.h"
#include "kvx/driver_entries.h"
#include "lib/runtime.h"
#include "lib/session.h"
#include "model/td_retrieval.h"
#include "runtime/driver_state.h"
#include "runtime/settings.h"
#include "support/attribute_ids.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"
#include "support/test_env.h"

namespace {

using namespace kvx_test;

constexpr int32_t kInEdit = 1;

enum class Edit { kNewTable, kAddField, kDropField, kRenameField, kIndexes };

EndStep g_killAt = EndStep::kBeforeStatements;

void KillAtStep(EndStep step) {
    if (step == g_killAt) raise(SIGKILL);
}

class StructureEndKilled : public kvx_test::SessionSchemaTest {
protected:
    StructureEndKilled() : SessionSchemaTest("kvx_r7_", "kvx_r7_s_") {}

    void SetUp() override {
        SetUpInSchema(folder_.Path());
    }

    // The new table: name, and index 1 over it.
    void DefineNewTable(int32_t h, const std::string& table) {
        s().StructureStart(h);
        s().SetAttributeText(kPhysicalName, h, 0, 0, table);
        const int32_t n = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, n, 0, "name");
        s().SetAttribute(kFieldLength, h, n, 0, 20);
        s().SetAttribute(kIndexSegments, h, 1, 0, 1);
        s().SetAttribute(kSegmentField, h, 1, 1, 1);
        Ok("define " + table);
    }
    // The edit of an open table as a program makes it, through ops (the
    // test's session or the child's own entry points). A retried edit finds
    // the table as the dead End left it, or as it meant it when the server
    // says the End's transaction committed: a field already added or gone
    // is not added or deleted again.
    template <class Ops>
    static void EditOpenTable(Ops& ops, Edit edit, int32_t h) {
        switch (edit) {
        case Edit::kAddField: {
            if (ops.Fields(h) == 4) break;
            const int32_t k = ops.CreateField(h);
            ops.Text(kFieldName, h, k, "code");
            ops.Number(kFieldLength, h, k, 0, 5);
            const int32_t x = ops.CreateIndex(h);
            ops.Number(kIndexSegments, h, x, 0, 1);
            ops.Number(kSegmentField, h, x, 1, k);
            break;
        }
        case Edit::kDropField:
            if (ops.Fields(h) == 3) ops.DeleteField(h, 3);
            break;
        case Edit::kRenameField: ops.Text(kFieldName, h, 2, "amount"); break;
        case Edit::kIndexes: {
            ops.DeleteIndex(h, 1);
            const int32_t x = ops.CreateIndex(h);
            ops.Number(kIndexSegments, h, x, 0, 1);
            ops.Number(kSegmentField, h, x, 1, 2);
            break;
        }
        case Edit::kNewTable: break;
        }
    }
    struct SessionOps {
        kvxhost::Session& s;
        int32_t CreateField(int32_t h) { return s.CreateField(h); }
        int32_t CreateIndex(int32_t h) { return s.CreateIndex(h); }
        void DeleteField(int32_t h, int32_t k) { s.DeleteField(h, k); }
        void DeleteIndex(int32_t h, int32_t x) { s.DeleteIndex(h, x); }
        void Text(int32_t id, int32_t h, int32_t item, const char* text) { s.SetAttributeText(id, h, item, 0, text); }
        void Number(int32_t id, int32_t h, int32_t item, int32_t sub, int32_t value) {
            s.SetAttribute(id, h, item, sub, value);
        }
        int32_t Fields(int32_t h) { return s.GetAttribute(kNumberFields, h, 0, 0, kInEdit); }
    };
    struct EntryOps {
        int32_t CreateField(int32_t h) { return DBDK_FieldCreate(h, 0); }
        int32_t CreateIndex(int32_t h) { return DBDK_IndexCreate(h); }
        void DeleteField(int32_t h, int32_t k) { DBDK_FieldDelete(h, k); }
        void DeleteIndex(int32_t h, int32_t x) { DBDK_IndexDelete(h, x); }
        void Text(int32_t id, int32_t h, int32_t item, const char* text) {
            DBDK_AttributeSetString(h, item, 0, id, text, kInEdit);
        }
        void Number(int32_t id, int32_t h, int32_t item, int32_t sub, int32_t value) {
            DBDK_AttributeSetNumeric(h, item, sub, id, value, kInEdit);
        }
        int32_t Fields(int32_t h) { return DBDK_AttributeGetNumeric(h, 0, 0, kNumberFields, kInEdit); }
    };

    // In the child: the same work through the entry points of this process,
    // which dies at step. Exit codes above 0 say which call failed.
    [[noreturn]] void RunInChild(EndStep step, const std::string& table, Edit edit) {
        kvxhost::Runtime runtime;
        runtime.SetOpenPath(folder_.Path());
        g_LoaderGlobals = kvxhost::Runtime::Table();
        g_killAt = step;
        SetEndStepHook(&KillAtStep);
        DBDK_Login((host_ + "//" + database_).c_str(), user_.c_str(), password_.c_str());
        if (runtime.LastError() != 0) _exit(10);
        std::strcpy(DefaultNamespace, schema_.c_str());
        g_DriverSettings.m_LetterCasing = 2;
        int32_t h = runtime.AllocateHandle();
        if (edit == Edit::kNewTable) {
            h = -h;
            DBDK_StructureStart(&h, "KVX_PG");
            DBDK_AttributeSetString(h, 0, 0, kPhysicalName, table.c_str(), kInEdit);
            const int32_t n = DBDK_FieldCreate(h, 0);
            DBDK_AttributeSetString(h, n, 0, kFieldName, "name", kInEdit);
            DBDK_AttributeSetNumeric(h, n, 0, kFieldLength, 20, kInEdit);
            DBDK_AttributeSetNumeric(h, 1, 0, kIndexSegments, 1, kInEdit);
            DBDK_AttributeSetNumeric(h, 1, 1, kSegmentField, 1, kInEdit);
        } else {
            int32_t opened = h;
            DBDK_FileOpen(table.c_str(), 0, &opened);
            if (runtime.LastError() != 0) _exit(11);
            DBDK_StructureStart(&h, "KVX_PG");
            EntryOps ops;
            EditOpenTable(ops, edit, h);
        }
        if (runtime.LastError() != 0) _exit(12);
        DBDK_StructureEnd(h, 0, nullptr, nullptr);
        _exit(runtime.LastError() != 0 ? 13 : 14);
    }
    // Runs the child and waits for it: true when it died at the step.
    bool KilledAt(EndStep step, const std::string& table, Edit edit) {
        const pid_t child = fork();
        if (child == 0) RunInChild(step, table, edit);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return false;
        EXPECT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    int32_t ColumnCount(const std::string& table) {
        return std::stoi(admin_.Value("select count(*) from information_schema.columns where table_schema = '" +
                                      schema_ + "' and table_name = '" + table + "'"));
    }
    std::vector<std::string> Temporaries() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".kvx_int_", 0) == 0 || name.rfind(".kvx_end_", 0) == 0) names.push_back(name);
        }
        return names;
    }

    runtime_test::TempDir folder_;
};

TEST_F(StructureEndKilled, TheSameEditAgainLeavesATableThatOpens) {
    struct Step {
        EndStep step;
        const char* name;
    };
    const Step steps[] = {{EndStep::kBeforeStatements, "ddl"},
                          {EndStep::kBeforeCommit, "commit"},
                          {EndStep::kAfterCommit, "committed"},
                          {EndStep::kBeforeRename, "rename"}};
    struct Kind {
        Edit edit;
        const char* name;
        std::vector<std::string> fields;  // after the edit
        std::vector<int32_t> indexed;     // the field of each index from 1, after it
    };
    const Kind kinds[] = {
        {Edit::kNewTable, "new", {"name"}, {1}},
        {Edit::kAddField, "add", {"name", "qty", "note", "code"}, {1, 4}},
        {Edit::kDropField, "drop", {"name", "qty"}, {1}},
        {Edit::kRenameField, "rename", {"name", "amount", "note"}, {1}},
        {Edit::kIndexes, "index", {"name", "qty", "note"}, {2}},
    };
    int32_t h = -2;
    for (const Kind& kind : kinds) {
        for (const Step& step : steps) {
            const std::string table = std::string("k_") + kind.name + "_" + step.name;
            SCOPED_TRACE(table);
            const bool newTable = kind.edit == Edit::kNewTable;
            if (!newTable) {
                DefineNewTable(--h, table);
                for (const char* name : {"qty", "note"}) {
                    const int32_t k = s().CreateField(h);
                    s().SetAttributeText(kFieldName, h, k, 0, name);
                    s().SetAttribute(kFieldLength, h, k, 0, 6);
                }
                s().StructureEnd(h);
                Ok("create");
                const int32_t open = s().Open(table);
                ASSERT_NE(open, 0) << s().LastErrorText();
                s().PutField(open, 1, "kept");
                s().Save(open);
                Ok("save");
                s().Close(open);
            }
            ASSERT_TRUE(KilledAt(step.step, table, kind.edit));
            // A program started afresh: no definition stored by this one.
            s().CallDriver(0, 88, std::nullopt, std::nullopt);
            if (newTable) {
                DefineNewTable(--h, table);
                s().StructureEnd(h);
                Ok("the same new table again");
            } else {
                const int32_t open = s().Open(table);
                ASSERT_NE(open, 0) << "after the kill: " << s().LastErrorText();
                s().StructureStart(open);
                SessionOps ops{s()};
                EditOpenTable(ops, kind.edit, open);
                Ok("the same edit again");
                s().StructureEnd(open);
                Ok("its End");
            }
            EXPECT_EQ(Temporaries(), std::vector<std::string>());
            s().CallDriver(0, 88, std::nullopt, std::nullopt);
            const int32_t open = s().Open(table);
            ASSERT_NE(open, 0) << s().LastErrorText();
            const kvxhost::Session::FileShape shape = s().ReadStructure(open);
            EXPECT_EQ(static_cast<int32_t>(shape.fields.size()), ColumnCount(table));
            std::vector<std::string> names;
            for (size_t k = 1; k < shape.fields.size(); ++k) names.push_back(shape.fields[k].name);
            EXPECT_EQ(names, kind.fields);
            std::vector<int32_t> indexed;
            for (size_t x = 1; x < shape.indexes.size(); ++x)
                if (!shape.indexes[x].empty()) indexed.push_back(shape.indexes[x][0].field);
            EXPECT_EQ(indexed, kind.indexed);
            if (kind.edit == Edit::kAddField)
                EXPECT_EQ(admin_.Value("select count(*) from pg_indexes where schemaname = '" + schema_ +
                                       "' and tablename = '" + table + "' and indexdef like '%(code%'"),
                          "1");
            if (!newTable) {
                s().Find(open, 0, kvxhost::FindMode::FIRST);
                EXPECT_EQ(s().GetField(open, 1).substr(0, 4), "kept");
            }
            s().Close(open);
        }
    }
}

}  // namespace
