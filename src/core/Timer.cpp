/*
 * Repeats a task on a queue by arming a one-shot postAfter again after each tick. The pending task
 * reaches the shared state only through a weak pointer. Once that state is released or stop() is
 * called, the next firing does nothing and arms no further tick.
 */
#include "core/Timer.h"

namespace telvoria {

struct RepeatingTimer::State {
    std::weak_ptr<TaskQueue> queue;
    Duration period;
    Task tick;
    std::atomic<bool> stopped{false};
};

std::unique_ptr<RepeatingTimer> RepeatingTimer::start(TaskQueuePtr queue, Duration period, Task tick) {
    auto state = std::make_shared<State>();
    state->queue = queue;
    state->period = period;
    state->tick = std::move(tick);
    armNext(state);
    return std::unique_ptr<RepeatingTimer>(new RepeatingTimer(state));
}

void RepeatingTimer::armNext(const std::shared_ptr<State>& state) {
    auto queue = state->queue.lock();
    if (!queue || state->stopped.load()) return;
    std::weak_ptr<State> weak = state;
    // Each period counts from the end of the previous tick, not from a fixed grid, because the
    // next timer is armed only after tick() returns.
    queue->postAfter(state->period, [weak] {
        auto s = weak.lock();
        if (!s || s->stopped.load()) return;
        s->tick();
        armNext(s);
    });
}

void RepeatingTimer::stop() {
    if (!state_) return;
    state_->stopped.store(true);
}

}  // namespace telvoria
