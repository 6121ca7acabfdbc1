// The lock every call of the program into the driver holds for its whole
// run, de-initialisation included. The driver's state is one for the
// process, and its logins, files and caches are not made for two threads
// at once: a call on another thread waits for the running one. Above all
// de-initialisation waits for a call that is running (it frees what that
// call works on), and a call that arrives meanwhile waits for it and then
// finds the state gone: its file is closed (72), or, as a first call, it
// initialises the driver again. A call made on the thread that already
// holds the lock (a logout closing its files, the runtime calling in from
// a callback) takes it once more.
#pragma once
#include <functional>

class EntryLock {
public:
    EntryLock();
    ~EntryLock();
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
};

// The same lock, waited for at most a number of milliseconds: for the
// process's exit, which must not wait as long as another thread's call
// waits on the server. Held() tells whether it was taken.
class EntryLockWithin {
public:
    explicit EntryLockWithin(int milliseconds);
    ~EntryLockWithin();
    EntryLockWithin(const EntryLockWithin&) = delete;
    EntryLockWithin& operator=(const EntryLockWithin&) = delete;
    bool Held() const { return held_; }

private:
    bool held_ = false;
};

// The runtime's error handler may call into the driver while the call that
// reports the error is still running (that is why the lock is recursive).
// A logout or a de-initialisation made from it would free the files and
// the connection that call goes on with: it is put off until the call that
// reported ends (the outermost entry of the thread), and runs then, before
// the program gets control back.
class HostErrorReportScope {
public:
    HostErrorReportScope();
    ~HostErrorReportScope();
    HostErrorReportScope(const HostErrorReportScope&) = delete;
    HostErrorReportScope& operator=(const HostErrorReportScope&) = delete;
};
// Whether this thread is inside the runtime's error handler, called by the
// driver.
bool InsideHostErrorReport();
// Runs work when the thread's outermost entry ends (at once when the thread
// holds no entry).
void DeferToEndOfEntry(std::function<void()> work);
