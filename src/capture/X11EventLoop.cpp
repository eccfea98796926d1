/*
 * Runs posted tasks on a thread of its own and reads X events on that same thread. post() appends
 * to a deque under a mutex and signals a wake descriptor. The thread takes each batch, runs it,
 * drains the X connection's queued events into a weakly held sink, then sleeps in poll() on the
 * wake descriptor and the connection's descriptor. The thread and the object share `State` by
 * pointer, so the thread can outlive the object. Stopping is a flag set under the mutex, followed
 * by a wake.
 */
#include "capture/X11EventLoop.h"

#include <poll.h>

#include <cstdlib>

#include "core/AsioQueues.h"
#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

std::shared_ptr<X11EventLoop> X11EventLoop::start(std::string name, std::unique_ptr<X11Connection> connection,
                                                  std::shared_ptr<TimerService> timers) {
    std::shared_ptr<X11EventLoop> loop(new X11EventLoop(std::move(name), std::move(timers), std::move(connection)));
    // If the wake descriptor could not be made, no thread starts and the caller gets null.
    if (!loop->state_->wake.valid()) return nullptr;
    // The lambda captures the shared state and a copy of the name, not the loop itself, so the
    // thread reads nothing from an object that is being destroyed.
    loop->thread_ = std::thread([state = loop->state_, self = static_cast<const TaskQueue*>(loop.get()),
                                 threadName = loop->name()] {
        setCurrentThreadName(threadName);
        run(state, self);
    });
    return loop;
}

X11EventLoop::X11EventLoop(std::string name, std::shared_ptr<TimerService> timers,
                           std::unique_ptr<X11Connection> connection)
    : TaskQueue(std::move(name), std::move(timers)), state_(std::make_shared<State>()) {
    state_->connection = std::move(connection);
}

X11EventLoop::~X11EventLoop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify();
    if (!thread_.joinable()) return;
    // When the last reference is dropped by a task on the loop thread, joining would wait on
    // itself. The thread is detached instead; it sees `stopping` and returns, still holding its
    // own state.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void X11EventLoop::post(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        // After stop, the task is destroyed here on the caller's thread and never runs.
        if (state_->stopping) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify();
}

void X11EventLoop::setEventSink(std::weak_ptr<EventSink> sink) {
    TELVORIA_DCHECK_RUN_ON(this);
    state_->sink = std::move(sink);
}

void X11EventLoop::readEvents(State& state) {
    // A sink that has gone away still has its events pulled and freed, so the queue does not grow.
    auto sink = state.sink.lock();
    bool any = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(state.connection->get())) {
        any = true;
        if (sink) sink->handleEvent(*event);
        std::free(event);
    }
    if (any && sink) sink->eventsRead();
}

void X11EventLoop::run(const std::shared_ptr<State>& state, const TaskQueue* self) {
    CurrentScope scope(self);
    bool connectionLost = false;
    for (;;) {
        std::deque<Task> batch;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping) return;
            batch.swap(state->tasks);
        }
        for (Task& task : batch) {
            task();
            task = nullptr;  // what the task holds goes now, on this thread
            std::lock_guard lock(state->mutex);
            // This check after each task lets a stop requested from inside a task take effect at
            // once; the rest of the batch is destroyed with `batch`, unrun.
            if (state->stopping) return;
        }
        // Replies read by the tasks may have brought events along: they wait
        // in the connection's queue, which poll() cannot see, so read them
        // before sleeping.
        if (!connectionLost) {
            readEvents(*state);
            if (state->connection->broken()) {
                connectionLost = true;
                Log::line("Telvoria cursor WARN: X connection to \"" + state->connection->displayName() +
                          "\" lost — no more pointer events");
            }
        }
        // Once the connection is lost, the fd of -1 makes poll() ignore that entry, so only the
        // wake descriptor can wake the loop.
        pollfd fds[2] = {{state->wake.fd(), POLLIN, 0}, {connectionLost ? -1 : state->connection->fd(), POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[0].revents) state->wake.clear();
    }
}

}  // namespace telvoria
