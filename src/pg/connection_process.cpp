// Which process a connection belongs to, and how a forked child lets go of
// the connections it inherited (connection_calls.h says why).
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include "pg/connection_calls.h"
#include "platform/process_info.h"
#include "runtime/immortal.h"

namespace {

struct LiveStates {
    std::mutex lock;
    std::unordered_set<CConnectionState*> states;
};

// Never destroyed: states of static objects end after every other static.
LiveStates& Live() {
    static ImmortalObject<LiveStates> live;
    return live.Get();
}

// Swaps the connection's socket, in this process only, for one whose other
// end is closed. Only system calls that are safe between fork and exec.
// False when no such socket could be made.
bool DeadenSocket(PGconn* connection) {
    const int socket = PQsocket(connection);
    if (socket < 0) return true;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    close(ends[1]);
    const bool swapped = dup3(ends[0], socket, O_CLOEXEC) == socket;
    close(ends[0]);
    return swapped;
}

void LetGo(CConnectionState& state) {
    if (!state.connection) return;
    // Without a dead socket to swap in (no descriptor left), the connection
    // is dropped unclosed: the driver never touches it again, and the
    // parent's session is whole; this process finds itself not connected.
    if (!DeadenSocket(state.connection)) {
        state.connection = nullptr;
        return;
    }
    // A connection another thread of the parent was using at the fork is
    // in the middle of an exchange here (in pipeline mode, where libpq
    // refuses every plain statement, or waiting for an answer): it reads
    // the end of the dead socket now, so that libpq knows it lost (a
    // reset then makes it anew and leaves pipeline mode), before anything
    // is sent on it.
    if (PQpipelineStatus(state.connection) != PQ_PIPELINE_OFF ||
        PQtransactionStatus(state.connection) == PQTRANS_ACTIVE)
        PQconsumeInput(state.connection);
}

// The fork handlers hold the list still across the fork; the child lets go
// of every connection in it, all of them its parent's.
void BeforeFork() { Live().lock.lock(); }
void AfterForkInParent() { Live().lock.unlock(); }
void AfterForkInChild() {
    for (CConnectionState* state : Live().states) LetGo(*state);
    Live().lock.unlock();
}

void InstallForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
}

}  // namespace

CConnectionState::CConnectionState() {
    InstallForkHandlers();
    std::lock_guard<std::mutex> hold(Live().lock);
    Live().states.insert(this);
}

CConnectionState::~CConnectionState() {
    std::lock_guard<std::mutex> hold(Live().lock);
    Live().states.erase(this);
}

bool PgOpenedElsewhere(const CConnectionState& state) {
    // Asked before every exchange: the id is kept, not a system call each time.
    return state.connection && state.process != 0 && state.process != CurrentProcessId();
}

void PgNoteTransactionOf(PGconn* connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> hold(Live().lock);
    for (CConnectionState* state : Live().states)
        if (state->connection == connection) PgNoteTransaction(*state);
}

void PgLetGoIfInherited(CConnectionState& state) {
    if (PgOpenedElsewhere(state)) LetGo(state);
}
