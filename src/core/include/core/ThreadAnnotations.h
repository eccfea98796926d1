#pragma once
// Lock annotations that Clang's -Wthread-safety analysis checks at compile
// time, and the mutex it can see.
//
// State shared between threads under a lock names that lock in its
// declaration (TELVORIA_GUARDED_BY(mutex_)); a private helper that expects the
// lock held says TELVORIA_REQUIRES(mutex_). Clang then rejects an access made
// without the lock. State owned by a serial queue needs none of this: it is
// checked at run time with TELVORIA_DCHECK_RUN_ON (core/Check.h).
//
// The analysis only sees locks whose type carries the annotations, which
// libstdc++'s std::mutex does not: shared state uses telvoria::Mutex and
// telvoria::MutexLock instead. Mutex also meets Lockable, so a
// std::condition_variable_any can wait on it.
//
// On compilers without the attributes (GCC) every macro is empty and Mutex is
// a plain std::mutex.

#include <mutex>

#if defined(__has_attribute)
#if __has_attribute(guarded_by) && __has_attribute(capability)
#define TELVORIA_THREAD_ANNOTATIONS 1
#endif
#endif

#if defined(TELVORIA_THREAD_ANNOTATIONS)
#define TELVORIA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TELVORIA_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex" in the messages).
#define TELVORIA_CAPABILITY(name) TELVORIA_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (an RAII guard).
#define TELVORIA_SCOPED_CAPABILITY TELVORIA_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define TELVORIA_GUARDED_BY(x) TELVORIA_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target is read or written only with the lock held.
#define TELVORIA_PT_GUARDED_BY(x) TELVORIA_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the lock held; it neither takes nor releases it.
#define TELVORIA_REQUIRES(...) TELVORIA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the lock, because it takes it itself.
#define TELVORIA_EXCLUDES(...) TELVORIA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock (or, on a lock's own methods, the lock itself).
#define TELVORIA_ACQUIRE(...) TELVORIA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases the lock.
#define TELVORIA_RELEASE(...) TELVORIA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define TELVORIA_TRY_ACQUIRE(...) TELVORIA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Turns the analysis off for one function: only for a pattern it cannot
// follow, with a comment saying why the locking is right.
#define TELVORIA_NO_THREAD_SAFETY_ANALYSIS TELVORIA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace telvoria {

// std::mutex, visible to the analysis.
class TELVORIA_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TELVORIA_ACQUIRE() { mutex_.lock(); }
    void unlock() TELVORIA_RELEASE() { mutex_.unlock(); }
    bool try_lock() TELVORIA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex from construction to the end of the scope.
class TELVORIA_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) TELVORIA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() TELVORIA_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace telvoria
