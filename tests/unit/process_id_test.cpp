// The process id the driver checks before every exchange with the server is
// kept, not asked of the kernel each time: a forked child must still see its
// own id, also when the fork ran no fork handlers (a raw fork system call),
// and its grandchildren theirs; a connection it inherited is its parent's.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pg/connection_calls.h"
#include "pg/connection_state.h"
#include "platform/process_info.h"

namespace {

pid_t KernelProcessId() { return static_cast<pid_t>(syscall(SYS_getpid)); }

// A fork that runs no fork handlers and leaves the C library's caches as
// they were.
pid_t RawFork() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

enum class ForkKind { kLibrary, kRaw };

pid_t Fork(ForkKind kind) { return kind == ForkKind::kRaw ? RawFork() : fork(); }

// The child's exit status: 0 when its id, and its child's, are right.
int ChildStatus(ForkKind kind, int (*inChild)(ForkKind)) {
    const pid_t child = Fork(kind);
    if (child == 0) _exit(inChild(kind));
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

int CheckIds(ForkKind kind) {
    if (CurrentProcessId() != KernelProcessId()) return 1;
    if (CurrentProcessId() != KernelProcessId()) return 2;
    // A grandchild, forked after the child kept its own id.
    const pid_t grandchild = Fork(kind);
    if (grandchild == 0) _exit(CurrentProcessId() == KernelProcessId() ? 0 : 3);
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) return 4;
    return WEXITSTATUS(status);
}

class ProcessIdAfterFork : public ::testing::TestWithParam<ForkKind> {};

TEST_P(ProcessIdAfterFork, IsTheChildsOwn) {
    ASSERT_EQ(CurrentProcessId(), KernelProcessId());
    EXPECT_EQ(ChildStatus(GetParam(), CheckIds), 0);
    EXPECT_EQ(CurrentProcessId(), KernelProcessId()) << "the parent keeps its own";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProcessIdAfterFork, ::testing::Values(ForkKind::kLibrary, ForkKind::kRaw),
                         [](const ::testing::TestParamInfo<ForkKind>& info) {
                             return std::string(info.param == ForkKind::kRaw ? "RawSystemCall" : "Library");
                         });

// Without fork handlers only the process id tells a child that the
// connection it holds is its parent's.
CConnectionState* g_State = nullptr;

int CheckInherited(ForkKind) { return PgOpenedElsewhere(*g_State) ? 0 : 1; }

TEST(ProcessIdAfterRawFork, AnInheritedConnectionIsTheParents) {
    CConnectionState state;
    alignas(8) static char notAConnection[8];
    // Never used as a connection: only asked whose it is.
    state.connection = reinterpret_cast<PGconn*>(notAConnection);
    state.process = CurrentProcessId();
    g_State = &state;
    EXPECT_FALSE(PgOpenedElsewhere(state));
    EXPECT_EQ(ChildStatus(ForkKind::kRaw, CheckInherited), 0);
    EXPECT_FALSE(PgOpenedElsewhere(state));
    state.connection = nullptr;
    g_State = nullptr;
}

}  // namespace
