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
    // The edit of the open table: the field "code" and an index over it.
    void AddCodeAndIndex(int32_t h) {
        s().StructureStart(h);
        const int32_t k = s().CreateField(h);
        s().SetAttributeText(kFieldName, h, k, 0, "code");
        s().SetAttribute(kFieldLength, h, k, 0, 5);
        const int32_t x = s().CreateIndex(h);
        s().SetAttribute(kIndexSegments, h, x, 0, 1);
        s().SetAttribute(kSegmentField, h, x, 1, k);
        Ok("edit");
    }

    // In the child: the same work through the entry points of this process,
    // which dies at step. Exit codes above 0 say which call failed.
    [[noreturn]] void RunInChild(EndStep step, const std::string& table, bool newTable) {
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
        if (newTable) {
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
            const int32_t k = DBDK_FieldCreate(h, 0);
            DBDK_AttributeSetString(h, k, 0, kFieldName, "code", kInEdit);
            DBDK_AttributeSetNumeric(h, k, 0, kFieldLength, 5, kInEdit);
            const int32_t x = DBDK_IndexCreate(h);
            DBDK_AttributeSetNumeric(h, x, 0, kIndexSegments, 1, kInEdit);
            DBDK_AttributeSetNumeric(h, x, 1, kSegmentField, k, kInEdit);
        }
        if (runtime.LastError() != 0) _exit(12);
        DBDK_StructureEnd(h, 0, nullptr, nullptr);
        _exit(runtime.LastError() != 0 ? 13 : 14);
    }
    // Runs the child and waits for it: true when it died at the step.
    bool KilledAt(EndStep step, const std::string& table, bool newTable) {
        const pid_t child = fork();
        if (child == 0) RunInChild(step, table, newTable);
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
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
            if (entry.path().filename().string().rfind(".kvx_int_", 0) == 0) names.push_back(entry.path().string());
        return names;
    }

    runtime_test::TempDir folder_;
};

TEST_F(StructureEndKilled, TheSameEditAgainLeavesATableThatOpens) {
    struct Case {
        EndStep step;
        const char* name;
    };
    const Case steps[] = {{EndStep::kBeforeStatements, "before_ddl"},
                          {EndStep::kBeforeCommit, "before_commit"},
                          {EndStep::kAfterCommit, "after_commit"},
                          {EndStep::kBeforeRename, "before_rename"}};
    int32_t h = -2;
    for (const bool newTable : {false, true}) {
        for (const Case& c : steps) {
            const std::string table = std::string(newTable ? "kn_" : "ko_") + c.name;
            SCOPED_TRACE(table);
            if (!newTable) {
                DefineNewTable(--h, table);
                s().StructureEnd(h);
                Ok("create");
                const int32_t open = s().Open(table);
                ASSERT_NE(open, 0) << s().LastErrorText();
                s().PutField(open, 1, "kept");
                s().Save(open);
                Ok("save");
                s().Close(open);
            }
            ASSERT_TRUE(KilledAt(c.step, table, newTable));
            // A program started afresh: no definition stored by this one.
            s().CallDriver(0, 88, std::nullopt, std::nullopt);
            if (newTable) {
                DefineNewTable(--h, table);
                s().StructureEnd(h);
                Ok("the same new table again");
            } else {
                const int32_t open = s().Open(table);
                ASSERT_NE(open, 0) << s().LastErrorText();
                AddCodeAndIndex(open);
                s().StructureEnd(open);
                Ok("the same edit again");
            }
            EXPECT_EQ(Temporaries(), std::vector<std::string>());
            s().CallDriver(0, 88, std::nullopt, std::nullopt);
            const int32_t open = s().Open(table);
            ASSERT_NE(open, 0) << s().LastErrorText();
            const kvxhost::Session::FileShape shape = s().ReadStructure(open);
            EXPECT_EQ(static_cast<int32_t>(shape.fields.size()), ColumnCount(table));
            if (!newTable) {
                ASSERT_EQ(shape.fields.size(), 3u);
                EXPECT_EQ(shape.fields[2].name, "code");
                ASSERT_EQ(shape.indexes.size(), 3u);
                EXPECT_EQ(shape.indexes[2], (std::vector<kvxhost::Session::SegmentShape>{{2, 0, 0}}));
                EXPECT_EQ(admin_.Value("select count(*) from pg_indexes where schemaname = '" + schema_ +
                                       "' and tablename = '" + table + "' and indexdef like '%(code%'"),
                          "1");
                s().Find(open, 0, kvxhost::FindMode::FIRST);
                EXPECT_EQ(s().GetField(open, 1).substr(0, 4), "kept");
            }
            s().Close(open);
        }
    }
}

}  // namespace
