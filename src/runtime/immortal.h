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
