#include "x11/X11EventLoop.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/AsioQueues.h"
#include "core/Check.h"
#include "core/ThreadJoiner.h"

namespace telvoria {

// The delays of the loop's tasks, kept by due time; the loop sleeps until
// the first is due. Thread-safe.
class X11EventLoop::Timers final : public TimerService {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void schedule(Duration delay, Task fire) override {
        const TimePoint due = std::chrono::steady_clock::now() + std::max(delay, Duration::zero());
        {
            MutexLock lock(mutex_);
            due_.emplace(due, std::move(fire));
        }
        // The loop reads the next due time before it sleeps: a delay it
        // schedules itself (a repeating timer re-arming) needs no wake-up.
        if (std::this_thread::get_id() != loopThread.load()) wake.notify();
    }
    // The fires due at `now`, earliest first.
    std::vector<Task> takeDue(TimePoint now) {
        std::vector<Task> fires;
        MutexLock lock(mutex_);
        while (!due_.empty() && due_.begin()->first <= now) {
            fires.push_back(std::move(due_.begin()->second));
            due_.erase(due_.begin());
        }
        return fires;
    }
    std::optional<TimePoint> next() {
        MutexLock lock(mutex_);
        if (due_.empty()) return std::nullopt;
        return due_.begin()->first;
    }

    WakeSignal wake;
    std::atomic<std::thread::id> loopThread;

private:
    Mutex mutex_;
    std::multimap<TimePoint, Task> due_ TELVORIA_GUARDED_BY(mutex_);
};

std::shared_ptr<X11EventLoop> X11EventLoop::start(std::string name, std::unique_ptr<X11Connection> connection) {
    auto state = std::make_shared<State>();
    state->connection = std::move(connection);
    state->timers = std::make_shared<Timers>();
    if (!state->timers->wake.valid()) return nullptr;
    std::shared_ptr<X11EventLoop> loop(new X11EventLoop(std::move(name), state));
    loop->thread_ = std::thread([state = loop->state_, self = static_cast<const TaskQueue*>(loop.get()),
                                 threadName = loop->name()] {
        setCurrentThreadName(threadName);
        run(state, self);
    });
    return loop;
}

X11EventLoop::X11EventLoop(std::string name, std::shared_ptr<State> state)
    : TaskQueue(std::move(name), state->timers), state_(std::move(state)) {}

X11EventLoop::~X11EventLoop() {
    {
        MutexLock lock(state_->mutex);
        state_->stopping = true;
    }
    state_->timers->wake.notify();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // The thread finishes the task that let go of the loop, then ends.
        ThreadJoiner::joinLater(std::move(thread_));
    } else {
        thread_.join();
    }
}

void X11EventLoop::post(Task task) {
    {
        MutexLock lock(state_->mutex);
        if (state_->stopping) return;
        state_->tasks.push_back(std::move(task));
    }
    // The loop looks at its tasks before it sleeps: a task it posts itself
    // (a timer's) needs no wake-up.
    if (!isCurrent()) state_->timers->wake.notify();
}

void X11EventLoop::setEventSink(std::weak_ptr<EventSink> sink) {
    TELVORIA_DCHECK_RUN_ON(this);
    state_->sink = std::move(sink);
    if (!state_->connectionLost) return;
    if (auto locked = state_->sink.lock()) locked->connectionLost();
}

void X11EventLoop::readEvents(State& state, bool socketReadable) {
    auto sink = state.sink.lock();
    xcb_connection_t* c = state.connection->get();
    // Reading the socket costs a system call; only poll's word puts events
    // there. Replies read by a task or by the sink bring the events the
    // server sent before them into the connection's queue instead, where
    // poll() cannot see them.
    for (bool fromSocket = socketReadable;; fromSocket = false) {
        bool any = false;
        while (xcb_generic_event_t* event = fromSocket ? xcb_poll_for_event(c) : xcb_poll_for_queued_event(c)) {
            any = true;
            if (sink) sink->handleEvent(*event);
            std::free(event);
        }
        if (!any || !sink) return;
        sink->eventsRead();
    }
}

void X11EventLoop::loseConnection(State& state) {
    state.connectionLost = true;
    if (auto sink = state.sink.lock()) sink->connectionLost();
}

void X11EventLoop::run(const std::shared_ptr<State>& state, const TaskQueue* self) {
    CurrentScope scope(self);
    Timers& timers = *state->timers;
    timers.loopThread.store(std::this_thread::get_id());
    bool socketReadable = true;
    for (;;) {
        std::deque<Task> batch;
        {
            MutexLock lock(state->mutex);
            if (state->stopping) return;
            batch.swap(state->tasks);
        }
        for (Task& task : batch) {
            task();
            task = nullptr;  // what the task holds goes now, on this thread
            MutexLock lock(state->mutex);
            if (state->stopping) return;
        }
        // A due delay posts its task to this loop.
        for (Task& fire : timers.takeDue(std::chrono::steady_clock::now())) fire();
        // The events poll() reported, and any that a reply read by a task
        // brought into the connection's queue, where poll() cannot see them.
        if (!state->connectionLost) {
            readEvents(*state, socketReadable);
            socketReadable = false;
            if (state->connection->broken()) loseConnection(*state);
        }
        {
            // Tasks posted from this thread (by a task, a timer or an event)
            // did not wake it: run them before sleeping.
            MutexLock lock(state->mutex);
            if (!state->tasks.empty()) continue;
        }
        timespec timeout{};
        const timespec* wait = nullptr;
        if (const auto next = timers.next()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(*next - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
            timeout.tv_sec = time_t(ns.count() / 1'000'000'000);
            timeout.tv_nsec = long(ns.count() % 1'000'000'000);
            wait = &timeout;
        }
        const int xFd = state->connectionLost ? -1 : state->connection->fd();
        pollfd fds[2] = {{timers.wake.fd(), POLLIN, 0}, {xFd, POLLIN, 0}};
        ::ppoll(fds, 2, wait, nullptr);
        if (fds[0].revents) timers.wake.clear();
        socketReadable = fds[1].revents != 0;
    }
}

}  // namespace telvoria
