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

class EntryLock {
public:
    EntryLock();
    ~EntryLock();
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;
};
