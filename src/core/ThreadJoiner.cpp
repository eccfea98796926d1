/*
 * Joins handed-off threads on one background thread, so code that must not block, even code
 * running on the thread being released, can give its thread away. joinLater queues a thread.
 * joinAll waits until nothing is queued and no join is in progress. joinedCount reports how many
 * threads have been joined.
 */
#include "core/ThreadJoiner.h"

#include <condition_variable>
#include <deque>

#include "core/AsioQueues.h"
#include "core/ThreadAnnotations.h"

namespace telvoria::ThreadJoiner {

namespace {

// One joiner thread for the process, created on first use and never
// destroyed: queues and captures may be released while the program's static
// objects are being destroyed, and must still find it then.
class Joiner {
public:
    Joiner() : thread_([this] { run(); }) {}
    ~Joiner() {
        {
            MutexLock lock(mutex_);
            exiting_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void add(std::thread thread) {
        {
            MutexLock lock(mutex_);
            pending_.push_back(std::move(thread));
        }
        wake_.notify_all();
    }

    void waitIdle() {
        MutexLock lock(mutex_);
        // joining_ matters too: the list is already empty while the last thread is still being
        // joined.
        idle_.wait(mutex_, [&]() TELVORIA_REQUIRES(mutex_) { return pending_.empty() && !joining_; });
    }

    uint64_t joined() {
        MutexLock lock(mutex_);
        return joined_;
    }

private:
    void run() {
        setCurrentThreadName("telvoria.join");
        MutexLock lock(mutex_);
        for (;;) {
            wake_.wait(mutex_, [&]() TELVORIA_REQUIRES(mutex_) { return exiting_ || !pending_.empty(); });
            while (!pending_.empty()) {
                std::thread next = std::move(pending_.front());
                pending_.pop_front();
                joining_ = true;
                // The mutex is released during the join so that add(), waitIdle() and joined() are
                // not held up while a thread finishes.
                mutex_.unlock();
                if (next.joinable()) next.join();
                mutex_.lock();
                joining_ = false;
                ++joined_;
            }
            idle_.notify_all();
            // Exiting is checked only after the drain, so every thread queued before the
            // destructor is joined.
            if (exiting_) return;
        }
    }

    Mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::deque<std::thread> pending_ TELVORIA_GUARDED_BY(mutex_);
    bool joining_ TELVORIA_GUARDED_BY(mutex_) = false;
    bool exiting_ TELVORIA_GUARDED_BY(mutex_) = false;
    uint64_t joined_ TELVORIA_GUARDED_BY(mutex_) = 0;
    std::thread thread_;
};

Joiner& joiner() {
    // The function-local static is initialized once even under concurrent first calls, and the
    // object is never deleted.
    static Joiner* instance = new Joiner;
    return *instance;
}

}  // namespace

void joinLater(std::thread thread) {
    // Threads that are not joinable are ignored and never reach the joiner.
    if (!thread.joinable()) return;
    joiner().add(std::move(thread));
}

void joinAll() { joiner().waitIdle(); }

uint64_t joinedCount() { return joiner().joined(); }

}  // namespace telvoria::ThreadJoiner
