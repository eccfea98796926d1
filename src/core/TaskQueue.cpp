/*
 * Tracks which queue is running on each thread, and builds delayed and blocking posts on top of
 * post(). postAfter hands the delay to the timer service, then posts the task to the queue. sync
 * posts the task and blocks until it has run.
 */
#include "core/TaskQueue.h"

#include <cstdio>
#include <future>

#include "core/Check.h"

namespace telvoria {

namespace {
thread_local const TaskQueue* tCurrentQueue = nullptr;
}

const TaskQueue* TaskQueue::current() { return tCurrentQueue; }

// Scopes nest: the previous queue is restored on exit, so an inline run inside another queue's
// task leaves the outer queue current afterwards.
TaskQueue::CurrentScope::CurrentScope(const TaskQueue* q) : previous_(tCurrentQueue) { tCurrentQueue = q; }
TaskQueue::CurrentScope::~CurrentScope() { tCurrentQueue = previous_; }

void runOnCheckFailed(const std::string& queueName, const char* file, int line) {
    const TaskQueue* running = TaskQueue::current();
    std::fprintf(stderr, "Telvoria check failed: expected to run on queue %s, running on %s (%s:%d)\n",
                 queueName.c_str(), running ? running->name().c_str() : "no queue", file, line);
    std::fflush(stderr);
    std::abort();
}

TaskHandlePtr TaskQueue::postAfter(Duration delay, Task task) {
    auto handle = std::make_shared<TaskHandle>();
    std::weak_ptr<TaskQueue> weakSelf = weak_from_this();
    // The cancel flag is checked both when the timer fires and when the task runs, so a cancel
    // between the two still holds. A released queue drops the task.
    timers_->schedule(delay, [weakSelf, handle, task = std::move(task)]() mutable {
        auto self = weakSelf.lock();
        if (!self || handle->isCancelled()) return;
        self->post([handle, task = std::move(task)] {
            if (!handle->isCancelled()) task();
        });
    });
    return handle;
}

void TaskQueue::sync(Task task) {
    // Waiting on the current queue would block the only thread able to run the task.
    TELVORIA_CHECK(!isCurrent(), "synchronous hop onto the current queue");
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        task();
        done.set_value();
    });
    finished.wait();
}

}  // namespace telvoria
