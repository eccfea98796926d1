#pragma once
// Timers on a serial queue. A RepeatingTimer's stop() (or destruction), called
// on its queue, guarantees the tick never runs again.

#include "core/TaskQueue.h"

namespace telvoria {

class RepeatingTimer {
public:
    // The first tick runs one period from now.
    static std::unique_ptr<RepeatingTimer> start(TaskQueuePtr queue, Duration period, Task tick);
    ~RepeatingTimer() { stop(); }
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void stop();

private:
    struct State;
    explicit RepeatingTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void armNext(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// A delayed task that runs at most once; stop() cancels it.
class OneShotTimer {
public:
    OneShotTimer(TaskQueuePtr queue, Duration delay, Task task) : handle_(queue->postAfter(delay, std::move(task))) {}
    ~OneShotTimer() { stop(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;
    void stop() { handle_->cancel(); }

private:
    TaskHandlePtr handle_;
};

}  // namespace telvoria
