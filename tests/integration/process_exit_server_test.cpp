// A program that ends without de-initialising the driver after it made a
// table: the driver's own detach at exit clears what the table left behind
// (stored definitions, the login) and must find all of it still alive.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A new table's edit whose End failed (its ".int" could not be written) and
// that the program leaves open ends with the driver: its record is freed
// and the runtime's slot given back. In a process of its own, for the
// driver's end is the process's.
TEST_F(ProcessExitAfterTable, ANewTablesEditLeftOpenEndsWithTheDriver) {
    const std::filesystem::path ints = root_ / "ints";
    std::filesystem::create_directories(ints);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        StartSession();
        s().Login(host_ + "//" + database_, user_, password_);
        if (s().LastError() != 0) _exit(3);
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        s().runtime().SetOpenPath(ints.string());
        s().StructureStart(-5);
        s().SetAttributeText(kPhysicalName, -5, 0, 0, "left_open");
        const int32_t n = s().CreateField(-5);
        s().SetAttributeText(kFieldName, -5, n, 0, "a");
        s().SetAttribute(kFieldLength, -5, n, 0, 5);
        std::filesystem::remove_all(ints);  // the ".int" cannot be written
        s().StructureEnd(-5);
        if (s().LastError() != 25000) _exit(4);
        if (s().runtime().FileData(-5) == nullptr) _exit(5);
        s().Deinitialize();
        _exit(s().runtime().FileData(-5) == nullptr ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A forked child shares its parent's sockets, trace files and the watcher's
// event, but not its driver: its exit (exit handlers, the module's detach)
// must leave the parent's session, its transaction and its trace as they are.
class ForkedChildExit : public SessionSchemaTest {
protected:
    ForkedChildExit() : SessionSchemaTest("kvx_fk_", "kvx_fk_s_") {}
    int32_t Run(const std::string& statement) {
        s().CallDriver(0, 1, std::nullopt, statement);
        return s().CallDriver(0, 3, std::nullopt, std::nullopt).result;
    }
    static bool WatcherThreadAlive() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "kvx_regwatch") return true;
        }
        return false;
    }
    // The session logged in, inside a transaction that holds a row in a temp
    // table and the lock of table item; its backend is the lock's holder.
    void HoldALockInATransaction(std::optional<int32_t> traceLevel = std::nullopt) {
        admin_.Exec("create table " + schema_ + ".item (n int)");
        StartSession(traceLevel);
        LoginSession(host_);
        ASSERT_EQ(Run("create temp table s_tt (n int)"), 0) << s().LastErrorText();
        s().Begin();
        ASSERT_EQ(Run("insert into s_tt values (1)"), 0) << s().LastErrorText();
        ASSERT_EQ(Run("lock table " + schema_ + ".item"), 0) << s().LastErrorText();
        backend_ = admin_.Value(Holder());
        ASSERT_FALSE(backend_.empty());
    }
    std::string Holder() const {
        return "select string_agg(pid::text, ',') from pg_locks where relation = '" + schema_ +
               ".item'::regclass and mode = 'AccessExclusiveLock' and granted";
    }
    // The same backend holds the lock, and the transaction goes on to its
    // commit with its temp table.
    void ExpectTheTransactionGoesOn() {
        EXPECT_EQ(admin_.Value(Holder()), backend_) << "the backend and its transaction live on";
        s().ClearErrors();
        EXPECT_EQ(Run("insert into s_tt values (2)"), 0) << s().LastErrorText();
        EXPECT_EQ(Run("insert into " + schema_ + ".item select n from s_tt"), 0) << s().LastErrorText();
        s().Commit();
        EXPECT_EQ(s().LastError(), 0) << s().LastErrorText();
        EXPECT_EQ(admin_.Value("select string_agg(n::text, ',' order by n) from " + schema_ + ".item"), "1,2");
    }

    std::string backend_;
};

TEST_F(ForkedChildExit, LeavesTheParentsSessionAlone) {
    HoldALockInATransaction(3);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WatcherThreadAlive());
    const size_t traceLines = s().TraceLines().size();
    const size_t commandLines = s().CommandTraceLines().size();

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);

    EXPECT_EQ(s().TraceLines().size(), traceLines);
    EXPECT_EQ(s().CommandTraceLines().size(), commandLines);
    EXPECT_TRUE(WatcherThreadAlive());
    ExpectTheTransactionGoesOn();
}

// A forked child that works with the driver: it logs out, logs in again,
// or runs statements on the login it inherited. It must never use, close or
// log out its parent's connection: its work runs on a backend of its own,
// and the parent's session (its backend, transaction, lock and temp table)
// goes on as before. In the child, exit statuses say which step failed.
enum class ChildWork { kLogout, kLoginAgain, kInheritedLogin };

class ForkedChildWork : public ForkedChildExit, public ::testing::WithParamInterface<ChildWork> {
protected:
    // The child's backend goes into seen, a table no lock of the parent's
    // holds.
    [[noreturn]] void Work(ChildWork work) {
        s().ClearErrors();
        if (work == ChildWork::kLogout) {
            s().Logout("");
            std::exit(s().LastError() == 0 ? 0 : 3);
        }
        if (work == ChildWork::kLoginAgain) {
            s().Login(host_ + "//" + database_, user_, password_);
            if (s().LastError() != 0) std::exit(4);
        } else {
            // The driver transaction the parent began is not the child's: its
            // first statement is refused, and after a rollback it works.
            if (Run("select 1") == 0) std::exit(5);
            s().ClearErrors();
            s().Abort();
            s().ClearErrors();
        }
        if (Run("insert into " + schema_ + ".seen select pg_backend_pid()") != 0) std::exit(6);
        if (Run("create temp table c_tt (n int)") != 0) std::exit(7);
        std::exit(0);
    }
};

TEST_P(ForkedChildWork, LeavesTheParentsSessionAlone) {
    admin_.Exec("create table " + schema_ + ".seen (pid int)");
    HoldALockInATransaction();
    if (HasFatalFailure()) return;

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) Work(GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    if (GetParam() != ChildWork::kLogout) {
        const std::string seen = admin_.Value("select string_agg(pid::text, ',') from " + schema_ + ".seen");
        EXPECT_FALSE(seen.empty());
        EXPECT_NE(seen, backend_) << "the child worked on its own backend";
    }
    ExpectTheTransactionGoesOn();
    EXPECT_TRUE(s().Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Work, ForkedChildWork,
                         ::testing::Values(ChildWork::kLogout, ChildWork::kLoginAgain, ChildWork::kInheritedLogin),
                         [](const ::testing::TestParamInfo<ChildWork>& info) {
                             switch (info.param) {
                                 case ChildWork::kLogout: return std::string("Logout");
                                 case ChildWork::kLoginAgain: return std::string("LoginAgain");
                                 case ChildWork::kInheritedLogin: return std::string("InheritedLogin");
                             }
                             return std::string("Unknown");
                         });

// A parent that ends first (its exit handlers log out) leaves the session
// of the child it forked alone. The test's process is the grandparent: the
// parent makes its session after its own fork, so that it is the process
// that initialised the driver and its exit logs out.
TEST_F(ForkedChildExit, AParentEndingFirstLeavesTheChildsSession) {
    admin_.Exec("create table " + schema_ + ".seen (n int)");
    int ready[2], parentGone[2], verdict[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(verdict), 0);
    const pid_t parent = fork();
    ASSERT_NE(parent, -1);
    if (parent == 0) {
        close(verdict[0]);
        if (pipe(parentGone) != 0) _exit(2);
        StartSession();
        s().Login(host_ + "//" + database_, user_, password_);
        if (s().LastError() != 0) _exit(3);
        if (Run("create temp table p_tt (n int)") != 0) _exit(4);
        const pid_t child = fork();
        if (child == -1) _exit(5);
        if (child == 0) {
            close(ready[0]);
            close(parentGone[1]);
            char answer = 'x';
            if (Run("create temp table c_tt (n int)") == 0 && Run("insert into c_tt values (1)") == 0) {
                answer = 'r';
                if (write(ready[1], &answer, 1) != 1) _exit(6);
                // The parent's end of the pipe closes with its exit.
                char none;
                while (read(parentGone[0], &none, 1) > 0) {
                }
                answer = Run("insert into c_tt values (2)") == 0 &&
                                 Run("insert into " + schema_ + ".seen select n from c_tt") == 0
                             ? 'y'
                             : 'n';
            }
            if (write(verdict[1], &answer, 1) != 1) _exit(7);
            std::exit(0);
        }
        close(parentGone[0]);
        char answer = 0;
        if (read(ready[0], &answer, 1) != 1 || answer != 'r') _exit(8);
        std::exit(0);  // exit handlers and the module's detach log out
    }
    close(ready[0]);
    close(ready[1]);
    close(verdict[1]);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    pollfd wait{verdict[0], POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 60000), 1) << "the child does not answer";
    char answer = 0;
    ASSERT_EQ(read(verdict[0], &answer, 1), 1);
    close(verdict[0]);
    EXPECT_EQ(answer, 'y') << "the child's session ended with its parent";
    EXPECT_EQ(admin_.Value("select string_agg(n::text, ',' order by n) from " + schema_ + ".seen"), "1,2");
}

}  // namespace
