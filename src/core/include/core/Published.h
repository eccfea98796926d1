#pragma once
// A published property: a value that observers (the user interface, tests)
// watch. Each change is announced to observers before it takes effect, with
// the old and the new value; setting an equal value announces nothing.
// The owner writes it on one thread (the main thread); reads are safe anywhere.

#include <functional>
#include <map>

#include "core/ThreadAnnotations.h"

namespace telvoria {

template <typename T>
class Published {
public:
    using Observer = std::function<void(const T& oldValue, const T& newValue)>;

    explicit Published(T initial = T{}) : value_(std::move(initial)) {}

    T get() const {
        MutexLock lock(mutex_);
        return value_;
    }

    void set(T next) {
        std::map<int, Observer> observers;
        T old;
        {
            MutexLock lock(mutex_);
            if (value_ == next) return;
            observers = observers_;
            old = value_;
        }
        for (auto& [id, observer] : observers) observer(old, next);
        MutexLock lock(mutex_);
        value_ = std::move(next);
    }

    int observe(Observer observer) {
        MutexLock lock(mutex_);
        const int id = nextId_++;
        observers_.emplace(id, std::move(observer));
        return id;
    }
    void unobserve(int id) {
        MutexLock lock(mutex_);
        observers_.erase(id);
    }

private:
    mutable Mutex mutex_;
    T value_ TELVORIA_GUARDED_BY(mutex_);
    std::map<int, Observer> observers_ TELVORIA_GUARDED_BY(mutex_);
    int nextId_ TELVORIA_GUARDED_BY(mutex_) = 1;
};

}  // namespace telvoria
