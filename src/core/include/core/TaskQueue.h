#pragma once
// Serial task queues: tasks posted to one queue run in order and never
// overlap. Delays go through a TimerService so that the same code runs in real
// or simulated time.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/Time.h"

namespace telvoria {

using Task = std::function<void()>;

// Handle of a delayed task. Cancelling it from the task's own queue guarantees
// the task never runs afterwards; from elsewhere it may already be running.
class TaskHandle {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};
using TaskHandlePtr = std::shared_ptr<TaskHandle>;

// Calls `fire` once, on a thread of its own choosing, after `delay`.
class TimerService {
public:
    virtual ~TimerService() = default;
    virtual void schedule(Duration delay, Task fire) = 0;
};

class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
public:
    virtual ~TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Thread-safe; the task runs later on this queue.
    virtual void post(Task task) = 0;
    // Runs `task` on this queue after `delay`; see TaskHandle for cancelling.
    TaskHandlePtr postAfter(Duration delay, Task task);
    // Runs `task` on this queue and returns when it has run. Calling it from
    // this same queue would deadlock and is a checked bug.
    virtual void sync(Task task);
    // True when the calling code runs on this queue.
    bool isCurrent() const { return current() == this; }

    const std::string& name() const { return name_; }

    // The queue whose task is running on this thread, if any.
    static const TaskQueue* current();

protected:
    TaskQueue(std::string name, std::shared_ptr<TimerService> timers)
        : name_(std::move(name)), timers_(std::move(timers)) {}

    // Marks the calling thread as running this queue's tasks (until restored).
    class CurrentScope {
    public:
        explicit CurrentScope(const TaskQueue* q);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;

    private:
        const TaskQueue* previous_;
    };

private:
    std::string name_;
    std::shared_ptr<TimerService> timers_;
};
using TaskQueuePtr = std::shared_ptr<TaskQueue>;

// A queue that the owner's thread drives (the main thread of a program).
class MainLoop : public TaskQueue {
public:
    virtual void run() = 0;   // returns after quit()
    virtual void quit() = 0;  // thread-safe

protected:
    using TaskQueue::TaskQueue;
};

class IoQueue;

// Creates the serial queues a component needs.
class TaskQueueFactory {
public:
    virtual ~TaskQueueFactory() = default;
    virtual TaskQueuePtr createQueue(const std::string& name) = 0;
    // A queue on a real thread that also drives socket I/O.
    virtual std::shared_ptr<IoQueue> createIoQueue(const std::string& name) = 0;
};

}  // namespace telvoria
