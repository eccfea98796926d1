#include "core/ThreadJoiner.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/AsioQueues.h"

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
            std::lock_guard lock(mutex_);
            exiting_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void add(std::thread thread) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(thread));
        }
        wake_.notify_all();
    }

    void waitIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return pending_.empty() && !joining_; });
    }

    uint64_t joined() {
        std::lock_guard lock(mutex_);
        return joined_;
    }

private:
    void run() {
        setCurrentThreadName("telvoria.join");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return exiting_ || !pending_.empty(); });
            while (!pending_.empty()) {
                std::thread next = std::move(pending_.front());
                pending_.pop_front();
                joining_ = true;
                lock.unlock();
                if (next.joinable()) next.join();
                lock.lock();
                joining_ = false;
                ++joined_;
            }
            idle_.notify_all();
            if (exiting_) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::thread> pending_;
    bool joining_ = false;
    bool exiting_ = false;
    uint64_t joined_ = 0;
    std::thread thread_;
};

Joiner& joiner() {
    static Joiner* instance = new Joiner;
    return *instance;
}

}  // namespace

void joinLater(std::thread thread) {
    if (!thread.joinable()) return;
    joiner().add(std::move(thread));
}

void joinAll() { joiner().waitIdle(); }

uint64_t joinedCount() { return joiner().joined(); }

}  // namespace telvoria::ThreadJoiner
