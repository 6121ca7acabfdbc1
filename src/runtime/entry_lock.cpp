#include "runtime/entry_lock.h"

#include <pthread.h>

namespace {

pthread_mutex_t g_EntryMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// A forked child has only the thread that forked: a call another thread of
// the parent was running holds a lock that no thread of the child would
// release, and the child's first call would wait for ever. The child starts
// with the lock free (a call of the forking thread itself then ends without
// it: unlocking a lock the thread does not hold changes nothing).
void FreeInChild() { g_EntryMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; }

// A handler registered by a module is removed when the module is unloaded.
__attribute__((constructor)) void InstallForkHandler() { pthread_atfork(nullptr, nullptr, FreeInChild); }

}  // namespace

EntryLock::EntryLock() { pthread_mutex_lock(&g_EntryMutex); }

EntryLock::~EntryLock() { pthread_mutex_unlock(&g_EntryMutex); }
