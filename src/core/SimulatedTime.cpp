/*
 * Runs task queues and timers in simulated time, driven from one thread. Queues hand tasks to a
 * shared ready list, and timers wait in a map ordered by due time and insertion number. Time moves
 * only when advance() fires those timers in order. runUntilIdle drains the ready list on the
 * driver thread, running each task with its queue marked current. runUntil and advanceUntil
 * alternate draining with short real-time waits and simulated steps until a condition holds.
 */
#include "core/SimulatedTime.h"

#include "core/AsioQueues.h"
#include "core/Check.h"

namespace telvoria {

std::shared_ptr<SimulatedTime> SimulatedTime::create(uint64_t startNs) {
    return std::shared_ptr<SimulatedTime>(new SimulatedTime(startNs));
}

SimulatedTime::SimulatedTime(uint64_t startNs) : nowNs_(startNs), driver_(std::this_thread::get_id()) {}

void SimulatedTime::schedule(Duration delay, Task fire) {
    MutexLock lock(mutex_);
    // Negative delays count as zero, so no timer is due before the current simulated time.
    const uint64_t due = nowNs() + uint64_t(std::max<int64_t>(0, delay.count()));
    // The sequence number breaks ties, so timers due at the same nanosecond fire in the order they
    // were scheduled.
    timers_.emplace(std::make_pair(due, seq_++), std::move(fire));
    posted_.notify_all();
}

TaskQueuePtr SimulatedTime::createQueue(const std::string& name) { return createSimulatedQueue(name); }

std::shared_ptr<SimulatedQueue> SimulatedTime::createSimulatedQueue(const std::string& name) {
    return std::make_shared<SimulatedQueue>(name, shared_from_this());
}

std::shared_ptr<IoQueue> SimulatedTime::createIoQueue(const std::string& name) {
    return std::make_shared<IoQueue>(name, shared_from_this());
}

void SimulatedTime::enqueue(SimulatedQueue* q, std::weak_ptr<SimulatedQueue> weak, Task task) {
    MutexLock lock(mutex_);
    ready_.push_back({q, std::move(weak), std::move(task)});
    posted_.notify_all();
}

size_t SimulatedTime::runUntilIdle() {
    TELVORIA_CHECK(isDriverThread(), "simulation driven from a foreign thread");
    size_t count = 0;
    for (;;) {
        Entry e;
        {
            MutexLock lock(mutex_);
            if (ready_.empty()) return count;
            e = std::move(ready_.front());
            ready_.pop_front();
        }
        // A task whose queue is already released is dropped and not counted; holding the lock
        // keeps the queue alive while its task runs.
        if (auto q = e.weak.lock()) {
            q->runTask(e.task);
            ++count;
        }
    }
}

bool SimulatedTime::fireNextTimerUpTo(uint64_t limitNs) {
    Task fire;
    {
        MutexLock lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > limitNs) return false;
        auto it = timers_.begin();
        // The clock only moves forward; a timer due now fires without changing it.
        if (it->first.first > nowNs()) nowNs_.store(it->first.first, std::memory_order_release);
        fire = std::move(it->second);
        timers_.erase(it);
    }
    // Fired outside the lock: a timer from postAfter posts to its queue, and enqueue() takes this
    // same mutex.
    fire();
    return true;
}

void SimulatedTime::advance(Duration d) {
    // From 5 ms, advance(10 ms) targets 15 ms. Timers due at 8 ms and 15 ms fire at their own
    // times, each followed by the tasks it posted. The clock then lands on 15 ms even if no timer
    // is due there.
    const uint64_t target = nowNs() + uint64_t(std::max<int64_t>(0, d.count()));
    runUntilIdle();
    while (fireNextTimerUpTo(target)) runUntilIdle();
    nowNs_.store(target, std::memory_order_release);
    runUntilIdle();
}

bool SimulatedTime::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        MutexLock lock(mutex_);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waits at most 5 ms of real time for tasks posted from other threads, then checks again.
        posted_.wait_for(mutex_, std::chrono::milliseconds(5),
                         [this]() TELVORIA_REQUIRES(mutex_) { return !ready_.empty(); });
    }
}

bool SimulatedTime::advanceUntil(const std::function<bool()>& done, Duration step, Duration maxSimulated,
                                 std::chrono::milliseconds realSlice) {
    Duration passed{0};
    for (;;) {
        // With step 10 ms and maxSimulated 30 ms, the loop advances three times and checks the
        // condition four times before giving up.
        if (runUntil(done, realSlice)) return true;
        if (passed >= maxSimulated) return false;
        advance(step);
        passed += step;
    }
}

SimulatedQueue::SimulatedQueue(std::string name, std::shared_ptr<SimulatedTime> time)
    : TaskQueue(std::move(name), time), time_(time) {}

void SimulatedQueue::post(Task task) {
    if (auto t = time_.lock()) {
        t->enqueue(this, std::static_pointer_cast<SimulatedQueue>(shared_from_this()), std::move(task));
    }
}

void SimulatedQueue::sync(Task task) {
    TELVORIA_CHECK(!isCurrent(), "synchronous hop onto the current queue");
    auto t = time_.lock();
    // On the driver thread the task runs inline, since a blocking post would wait for a drain that
    // only this thread performs.
    if (t && t->isDriverThread()) {
        runTask(task);
        return;
    }
    TaskQueue::sync(std::move(task));
}

void SimulatedQueue::runTask(Task& task) {
    CurrentScope scope(this);
    task();
}

}  // namespace telvoria
