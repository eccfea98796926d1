#include "core/TaskQueue.h"

#include <future>

#include "core/Check.h"

namespace telvoria {

namespace {
thread_local const TaskQueue* tCurrentQueue = nullptr;
}

const TaskQueue* TaskQueue::current() { return tCurrentQueue; }

TaskQueue::CurrentScope::CurrentScope(const TaskQueue* q) : previous_(tCurrentQueue) { tCurrentQueue = q; }
TaskQueue::CurrentScope::~CurrentScope() { tCurrentQueue = previous_; }

TaskHandlePtr TaskQueue::postAfter(Duration delay, Task task) {
    auto handle = std::make_shared<TaskHandle>();
    std::weak_ptr<TaskQueue> weakSelf = weak_from_this();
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
