// A program that ends without de-initialising the driver after it made a
// table: the driver's own detach at exit clears what the table left behind
// (stored definitions, the login) and must find all of it still alive.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/attribute_ids.h"
#include "support/session_schema_fixture.h"

namespace {

using namespace kvx_test;

class ProcessExitAfterTable : public SessionSchemaTest {
protected:
    ProcessExitAfterTable() : SessionSchemaTest("kvx_pe_", "kvx_pe_s_") {}

    // In the child: exit statuses say which step failed.
    [[noreturn]] void MakeTableAndExit(const std::filesystem::path& ints) {
        StartSession();
        s().Login(host_ + "//" + database_, user_, password_);
        if (s().LastError() != 0) _exit(3);
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        s().runtime().SetOpenPath(ints.string());
        s().StructureStart(-5);
        s().SetAttributeText(kPhysicalName, -5, 0, 0, "made");
        const int32_t n = s().CreateField(-5);
        s().SetAttributeText(kFieldName, -5, n, 0, "a");
        s().SetAttribute(kFieldType, -5, n, 0, 0);
        s().SetAttribute(kFieldLength, -5, n, 0, 5);
        s().StructureEnd(-5);
        if (s().LastError() != 0) _exit(4);
        // Exit handlers and the module's detach run; no Deinitialize, no logout.
        std::exit(0);
    }
};

TEST_F(ProcessExitAfterTable, EndingWithoutDeinitializeIsClean) {
    const std::filesystem::path ints = root_ / "ints";
    std::filesystem::create_directories(ints);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) MakeTableAndExit(ints);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(admin_.Value("select to_regclass('" + schema_ + ".made') is not null"), "t");
    EXPECT_TRUE(std::filesystem::exists(ints / "made.int"));
}

}  // namespace
