// A conversion (CALL_DRIVER 32) whose program is killed while the server
// copies its rows or builds its indexes: nothing of it may be left (no
// table of some rows or of rows without their indexes, no ".int" naming
// it), and the same conversion run again makes the table with every record.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "data_copy_fixture.h"
#include "lib/data_files.h"
#include "lib/session.h"

namespace {

using namespace data_copy_test;
using kvxhost::DataFileBuilder;

constexpr int32_t kConvert = 32;
constexpr int kRecords = 20000;

struct KillPoint {
    const char* name;
    // The server's progress view that shows the step running.
    const char* progressView;
};

class ConversionKilled : public DataCopy, public ::testing::WithParamInterface<KillPoint> {
protected:
    // The backend of this database that shows the step, or "" when none
    // does yet.
    std::string BackendInStep(const char* view) {
        return admin_.Value(std::string("select min(pid)::text from ") + view + " where datname = current_database()");
    }
    // True once no backend of that pid is left.
    bool WaitForBackendGone(const std::string& pid) {
        for (int i = 0; i < 2000; ++i) {
            if (admin_.Value("select count(*) from pg_stat_activity where pid = " + pid) == "0") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_P(ConversionKilled, LeavesNothingAndRunsAgain) {
    MakeTablesInTestSchema();
    DataFileBuilder b("m_conv");
    b.Field("name", kvxhost::kFieldAscii, 20)
        .Field("amount", kvxhost::kFieldNumeric, 8, 2)
        .Field("note", kvxhost::kFieldAscii, 60)
        .Index({{1}})
        .Index({{2}, {1}})
        .Index({{3}, {1}});
    for (int i = 1; i <= kRecords; ++i)
        b.Record({"name " + std::to_string(i), std::to_string(i % 997) + ".25",
                  "note of record " + std::to_string(kRecords - i)});
    s().runtime().dataFiles().Define(b);
    const int32_t source = OpenDataFile("m_conv");

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child converts on a backend of its own; it is killed before
        // it ends, and a conversion that ends says so by its status.
        alarm(60);
        s().ClearErrors();
        _exit(s().CallDriver(source, kConvert, " ", std::nullopt, 0, false).result == 0 ? 0 : 1);
    }
    std::string backend;
    int status = 0;
    pid_t ended = 0;
    while (backend.empty() && (ended = waitpid(child, &status, WNOHANG)) == 0) backend = BackendInStep(GetParam().progressView);
    if (ended == 0) {
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_FALSE(backend.empty()) << "the conversion ended before the server showed the step";
    ASSERT_TRUE(WaitForBackendGone(backend));

    const std::string tables = "select count(*) from pg_class where relkind = 'r' and relnamespace = '" + schema_ +
                               "'::regnamespace and lower(relname) = 'm_conv'";
    EXPECT_EQ(admin_.Value(tables), "0");
    EXPECT_FALSE(std::filesystem::exists(root_ / "ints" / "m_conv.int"));

    s().ClearErrors();
    EXPECT_EQ(s().CallDriver(source, kConvert, " ", std::nullopt, 0, false).result, 0) << s().LastErrorText();
    EXPECT_EQ(admin_.Value(tables), "1");
    const std::string table = admin_.Value("select relname from pg_class where relkind = 'r' and relnamespace = '" +
                                           schema_ + "'::regnamespace and lower(relname) = 'm_conv'");
    EXPECT_EQ(admin_.Value("select count(*) from " + schema_ + ".\"" + table + "\""), std::to_string(kRecords));
    EXPECT_EQ(admin_.Value("select count(*) from pg_indexes where schemaname = '" + schema_ + "' and tablename = '" +
                           table + "'"),
              "4");
    EXPECT_TRUE(std::filesystem::exists(root_ / "ints" / "m_conv.int"));
    CloseDataFile(source);
    RestoreTableMaking();
}

INSTANTIATE_TEST_SUITE_P(Step, ConversionKilled,
                         ::testing::Values(KillPoint{"AtTheCopy", "pg_stat_progress_copy"},
                                           KillPoint{"AtTheIndexBuild", "pg_stat_progress_create_index"}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
