// An object built in place and never destroyed: for locks and tables that
// destructors of other static objects, or process detach, still use at
// unload. Declared as a function-local static, it needs no heap block, so an
// unloaded module leaves nothing behind.
#pragma once
#include <new>
#include <utility>

template <typename T>
class ImmortalObject {
public:
    template <typename... Args>
    explicit ImmortalObject(Args&&... args) : object_(new (storage_) T(std::forward<Args>(args)...)) {}
    T& Get() { return *object_; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    T* object_;
};

// A forked child has only the thread that forked: a lock another thread of
// the parent held at the fork stays held in the child, where no thread
// releases it, and the child's first call would wait for ever. A fork
// handler of the child makes each such lock anew, free (what it guarded
// stays as that thread left it, which the child can bear better than a
// wait without end).
template <class Lock>
void RenewInForkedChild(Lock& lock) {
    new (&lock) Lock();
}
