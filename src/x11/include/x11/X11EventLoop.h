#pragma once
// A serial task queue on a thread of its own that also reads the events of
// one X connection. Tasks and events are handled one after the other on that
// thread, so an event's handler and the queue's tasks share state without
// locks and without a hop between threads: an X event is acted on by the
// thread that read it. Delayed tasks wait in the loop too (its poll
// timeout, steady clock), so a timer tick costs one wake-up of this thread
// and none of another. The screen capture and the pointer each run on one.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "x11/WakeSignal.h"
#include "x11/X11Connection.h"
#include "core/TaskQueue.h"
#include "core/ThreadAnnotations.h"

namespace telvoria {

class X11EventLoop final : public TaskQueue {
public:
    // Receives the connection's events on the loop's thread.
    class EventSink {
    public:
        virtual ~EventSink() = default;
        virtual void handleEvent(const xcb_generic_event_t& event) = 0;
        // After each batch of events that were waiting together. It may read
        // replies on the connection: events they bring in are read at once,
        // as the next batch.
        virtual void eventsRead() = 0;
        // Once, when the connection breaks (at once for a sink set after
        // that): no event comes after it, tasks and delays still run.
        virtual void connectionLost() = 0;
    };

    // Starts the thread; nothing when no wake signal can be made.
    static std::shared_ptr<X11EventLoop> start(std::string name, std::unique_ptr<X11Connection> connection);
    // Ends the thread and waits for it, unless released on the thread itself
    // (by one of its own tasks): the thread then ends after that task and is
    // joined by ThreadJoiner. Tasks still queued are dropped.
    ~X11EventLoop() override;

    void post(Task task) override;

    // On the loop: events go to `sink` from now on, while it lives.
    void setEventSink(std::weak_ptr<EventSink> sink);
    // Requests on it are fine from any thread; its events are read by the
    // loop only.
    const X11Connection& connection() const { return *state_->connection; }

private:
    class Timers;
    // Shared with the thread, so that a loop released by its own task
    // leaves the thread something to finish with.
    struct State {
        std::unique_ptr<X11Connection> connection;
        std::shared_ptr<Timers> timers;  // also wakes the thread for tasks
        Mutex mutex;
        std::deque<Task> tasks TELVORIA_GUARDED_BY(mutex);
        bool stopping TELVORIA_GUARDED_BY(mutex) = false;
        // The loop thread only.
        std::weak_ptr<EventSink> sink;
        bool connectionLost = false;
    };

    X11EventLoop(std::string name, std::shared_ptr<State> state);
    static void run(const std::shared_ptr<State>& state, const TaskQueue* self);
    static void readEvents(State& state, bool socketReadable);
    static void loseConnection(State& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace telvoria
