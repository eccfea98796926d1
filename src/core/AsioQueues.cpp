#include "core/AsioQueues.h"

#include "core/ThreadJoiner.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace telvoria {

void setCurrentThreadName(const std::string& name) {
    // The kernel keeps 15 bytes: drop the reverse-domain "app." and keep the
    // distinctive end of longer labels.
    std::string shortName = name.rfind("app.", 0) == 0 ? name.substr(4) : name;
    if (shortName.size() > 15) shortName = shortName.substr(shortName.size() - 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

AsioTimerService::AsioTimerService() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
        setCurrentThreadName("telvoria.timers");
        state->io.run();
    });
}

AsioTimerService::~AsioTimerService() {
    state_->work.reset();
    state_->io.stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Released by a timer's own task (its queue held the last reference):
        // the thread keeps the io_context alive until that task returns.
        ThreadJoiner::joinLater(std::move(thread_));
    } else {
        thread_.join();
    }
}

void AsioTimerService::schedule(Duration delay, Task fire) {
    auto timer = std::make_shared<asio::steady_timer>(state_->io,
                                                      std::chrono::duration_cast<asio::steady_timer::duration>(delay));
    timer->async_wait([timer, fire = std::move(fire)](const std::error_code& ec) {
        if (!ec) fire();
    });
}

std::shared_ptr<AsioTimerService> AsioTimerService::shared() {
    static auto service = std::make_shared<AsioTimerService>();
    return service;
}

IoQueue::IoQueue(std::string name, std::shared_ptr<TimerService> timers)
    : TaskQueue(std::move(name), std::move(timers)), state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, self = static_cast<const TaskQueue*>(this), threadName = this->name()] {
        setCurrentThreadName(threadName);
        CurrentScope scope(self);
        state->io.run();
    });
}

IoQueue::~IoQueue() {
    // Tasks still queued are dropped: their owners hold this queue only weakly.
    state_->work.reset();
    state_->io.stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            // The last reference went away inside one of our own tasks: the
            // thread finishes that task and is joined elsewhere.
            ThreadJoiner::joinLater(std::move(thread_));
        } else {
            thread_.join();
        }
    }
}

void IoQueue::post(Task task) { asio::post(state_->io, std::move(task)); }

AsioMainLoop::AsioMainLoop(std::shared_ptr<TimerService> timers)
    : MainLoop("main", std::move(timers)), work_(asio::make_work_guard(io_)) {}

void AsioMainLoop::post(Task task) { asio::post(io_, std::move(task)); }

void AsioMainLoop::run() {
    CurrentScope scope(this);
    io_.restart();
    io_.run();
}

void AsioMainLoop::quit() { io_.stop(); }

TaskQueuePtr AsioQueueFactory::createQueue(const std::string& name) {
    return std::make_shared<IoQueue>(name, timers_);
}

std::shared_ptr<IoQueue> AsioQueueFactory::createIoQueue(const std::string& name) {
    return std::make_shared<IoQueue>(name, timers_);
}

}  // namespace telvoria
