#pragma once
// Real-time queues on Asio: each serial queue is one io_context run by one
// named thread; the main loop runs an io_context on the program's own thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "core/TaskQueue.h"

namespace telvoria {

// Names the calling thread (visible in top, gdb and perf); cut to 15 bytes.
void setCurrentThreadName(const std::string& name);

// Delays measured with the steady clock on one timer thread of its own.
class AsioTimerService final : public TimerService {
public:
    AsioTimerService();
    ~AsioTimerService() override;
    void schedule(Duration delay, Task fire) override;

    static std::shared_ptr<AsioTimerService> shared();

private:
    // Shared with the thread, so the service may be released from one of its
    // own timers (a firing timer can hold the last reference to a queue that
    // holds the service): the thread then finishes that timer and exits.
    struct State {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A serial queue on its own named thread. Its io_context also drives the
// sockets created on it, so their completions run on this queue.
class IoQueue final : public TaskQueue {
public:
    IoQueue(std::string name, std::shared_ptr<TimerService> timers);
    ~IoQueue() override;

    void post(Task task) override;
    asio::io_context& context() { return state_->io; }

private:
    // Shared with the thread, so the queue may be released from one of its
    // own tasks: the thread then finishes that task and exits on its own.
    struct State {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The command-line program's main thread.
class AsioMainLoop final : public MainLoop {
public:
    explicit AsioMainLoop(std::shared_ptr<TimerService> timers = AsioTimerService::shared());
    void post(Task task) override;
    void run() override;
    void quit() override;
    asio::io_context& context() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

class AsioQueueFactory final : public TaskQueueFactory {
public:
    explicit AsioQueueFactory(std::shared_ptr<TimerService> timers = AsioTimerService::shared())
        : timers_(std::move(timers)) {}
    TaskQueuePtr createQueue(const std::string& name) override;
    std::shared_ptr<IoQueue> createIoQueue(const std::string& name) override;

private:
    std::shared_ptr<TimerService> timers_;
};

}  // namespace telvoria
