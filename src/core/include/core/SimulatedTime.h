#pragma once
// Simulated time for tests: a clock that only moves when told to, a timer
// service that fires in due order as time advances, and serial queues whose
// tasks run on the thread that drives the simulation. Timing rules are tested
// deterministically with advance() instead of sleeps.
//
// Queues created with createIoQueue() are real threads (sockets need them) but
// their delays still run on simulated time.

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "core/ThreadAnnotations.h"

namespace telvoria {

class SimulatedQueue;

class SimulatedTime final : public Clock,
                            public TimerService,
                            public TaskQueueFactory,
                            public std::enable_shared_from_this<SimulatedTime> {
public:
    static std::shared_ptr<SimulatedTime> create(uint64_t startNs = 1'000'000'000ull);

    // Clock
    MonoTime now() const override { return MonoTime(Duration(int64_t(nowNs()))); }
    uint64_t wallClockUs() const override { return kWallEpochOffsetUs + nowNs() / 1000; }

    // TimerService
    void schedule(Duration delay, Task fire) override;

    // TaskQueueFactory
    TaskQueuePtr createQueue(const std::string& name) override;
    std::shared_ptr<IoQueue> createIoQueue(const std::string& name) override;
    std::shared_ptr<SimulatedQueue> createSimulatedQueue(const std::string& name);

    // Runs queued tasks of simulated queues until none is left; returns the count.
    size_t runUntilIdle();
    // Moves time forward by `d`, firing every timer due on the way in order and
    // running the tasks they queue at their due time.
    void advance(Duration d);
    // Runs simulated queues and waits (real time, at most `realTimeout`) for work
    // that real threads post, until `done` holds. Returns whether it did.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
    // Advances in `step`s until `done` holds or `maxSimulated` has passed,
    // giving real threads up to `realSlice` per step to react.
    bool advanceUntil(const std::function<bool()>& done, Duration step, Duration maxSimulated,
                      std::chrono::milliseconds realSlice = std::chrono::milliseconds(20));

    bool isDriverThread() const { return std::this_thread::get_id() == driver_; }

private:
    uint64_t nowNs() const { return nowNs_.load(std::memory_order_acquire); }
    friend class SimulatedQueue;
    explicit SimulatedTime(uint64_t startNs);
    void enqueue(SimulatedQueue* q, std::weak_ptr<SimulatedQueue> weak, Task task);
    bool fireNextTimerUpTo(uint64_t limitNs);

    static constexpr uint64_t kWallEpochOffsetUs = 1'765'000'000'000'000ull;  // late 2025

    std::atomic<uint64_t> nowNs_;
    std::thread::id driver_;
    mutable Mutex mutex_;
    std::condition_variable_any posted_;
    uint64_t seq_ TELVORIA_GUARDED_BY(mutex_) = 0;
    std::multimap<std::pair<uint64_t, uint64_t>, Task> timers_ TELVORIA_GUARDED_BY(mutex_);  // (dueNs, seq) -> fire
    struct Entry {
        SimulatedQueue* queue;
        std::weak_ptr<SimulatedQueue> weak;
        Task task;
    };
    std::deque<Entry> ready_ TELVORIA_GUARDED_BY(mutex_);
};

class SimulatedQueue final : public TaskQueue {
public:
    SimulatedQueue(std::string name, std::shared_ptr<SimulatedTime> time);
    void post(Task task) override;
    // From the driver thread the task runs inline; from another thread it is
    // queued and waited for (the driver must be running the simulation).
    void sync(Task task) override;

private:
    friend class SimulatedTime;
    void runTask(Task& task);
    std::weak_ptr<SimulatedTime> time_;
};

}  // namespace telvoria
