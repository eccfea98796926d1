// The queue the capture and the pointer run on: tasks in order on its own
// thread, tasks and delays it gives itself run without anyone waking it,
// delays measured by the steady clock, X events handed to the sink on the
// same thread (also those its own replies bring in), a lost connection told
// once, and a loop released by its own task joined, not detached.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "XvfbServer.h"
#include "x11/X11EventLoop.h"
#include "core/ThreadJoiner.h"
#include "support/Threads.h"
#include "support/WaitFor.h"

namespace telvoria {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<X11Connection> connect(const std::string& display) {
    auto opened = X11Connection::open(display);
    return std::move(std::get<std::unique_ptr<X11Connection>>(opened));
}

class CountingSink : public X11EventLoop::EventSink {
public:
    // afterFirstBatch, when set, runs on the loop once the first batch is read.
    explicit CountingSink(const TaskQueue& loop, std::function<void()> afterFirstBatch = {})
        : loop_(loop), afterFirstBatch_(std::move(afterFirstBatch)) {}
    void handleEvent(const xcb_generic_event_t& event) override {
        std::lock_guard lock(mutex_);
        if ((event.response_type & 0x7f) == XCB_PROPERTY_NOTIFY) ++properties_;
        onLoop_ = onLoop_ && loop_.isCurrent();
    }
    void eventsRead() override {
        std::function<void()> first;
        {
            std::lock_guard lock(mutex_);
            if (++batches_ == 1) first = afterFirstBatch_;
            cv_.notify_all();
        }
        if (first) first();
    }
    void connectionLost() override {
        std::lock_guard lock(mutex_);
        ++lost_;
        onLoop_ = onLoop_ && loop_.isCurrent();
        cv_.notify_all();
    }
    bool waitProperties(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return properties_ >= n; });
    }
    bool waitLost() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return lost_ > 0; });
    }
    int lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }
    bool allOnLoop() {
        std::lock_guard lock(mutex_);
        return onLoop_ && (batches_ > 0 || lost_ > 0);
    }

private:
    const TaskQueue& loop_;
    const std::function<void()> afterFirstBatch_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int properties_ = 0;
    int batches_ = 0;
    int lost_ = 0;
    bool onLoop_ = true;
};

// Installs `sink` on the loop and asks for the root window's property
// changes on the loop's connection; returns once both are done.
void watchRootProperties(X11EventLoop& loop, const std::shared_ptr<CountingSink>& sink) {
    loop.sync([&] {
        loop.setEventSink(sink);
        const X11Connection& c = loop.connection();
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c.get(), c.root(), XCB_CW_EVENT_MASK, &mask);
        c.sync();
    });
}

TEST(X11EventLoop, TasksDelaysAndEventsRunOnTheLoopThread) {
    test::XvfbServer server(320, 240);
    auto loop = X11EventLoop::start("test.loop", connect(server.display()));
    ASSERT_TRUE(loop);

    // Tasks in order; a task that a task posts runs without an outside wake-up.
    // The promise hands over `order` itself: a future's wait_for alone is not
    // seen as synchronising by ThreadSanitizer. The loop is held until both
    // tasks are posted, so that task 1 cannot post task 3 ahead of task 2.
    std::promise<std::vector<int>> chained;
    auto order = std::make_shared<std::vector<int>>();
    std::promise<void> go;
    loop->post([gate = go.get_future().share()] { gate.wait(); });
    loop->post([&, order] {
        order->push_back(1);
        EXPECT_TRUE(loop->isCurrent());
        loop->post([&, order] {
            order->push_back(3);
            chained.set_value(*order);
        });
    });
    loop->post([order] { order->push_back(2); });
    go.set_value();
    auto done = chained.get_future();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(done.get(), (std::vector<int>{1, 2, 3}));

    // So does a delay it schedules itself, measured by the steady clock.
    std::promise<std::chrono::steady_clock::duration> delayed;
    loop->post([&] {
        const auto start = std::chrono::steady_clock::now();
        loop->postAfter(30ms, [&, start] { delayed.set_value(std::chrono::steady_clock::now() - start); });
    });
    auto waited = delayed.get_future();
    ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
    EXPECT_GE(waited.get(), 30ms);

    // Property changes on the root window, made by another client, reach the sink.
    auto sink = std::make_shared<CountingSink>(*loop);
    watchRootProperties(*loop, sink);
    test::XPainter other(server.display());
    other.setResources("a: 1\n");
    other.setResources("a: 2\n");
    EXPECT_TRUE(sink->waitProperties(2));
    EXPECT_TRUE(sink->allOnLoop());
}

// The capture's source reads replies on the connection the loop reads events
// from. A reply brings the events the server sent before it into the
// connection's queue, where poll() cannot see them: the loop must still hand
// them on, without waiting for anything else to wake it.
TEST(X11EventLoop, EventsThatTheSinksOwnRepliesBringInAreHandedOn) {
    test::XvfbServer server(320, 240);
    auto loop = X11EventLoop::start("test.loop", connect(server.display()));
    ASSERT_TRUE(loop);
    const X11Connection& c = loop->connection();
    auto sink = std::make_shared<CountingSink>(*loop, [&c] {
        // Its PropertyNotify comes before the reply of the round trip.
        const char value = 'b';
        xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, c.root(), XCB_ATOM_CUT_BUFFER0, XCB_ATOM_STRING, 8, 1,
                            &value);
        c.sync();
    });
    watchRootProperties(*loop, sink);
    test::XPainter(server.display()).setResources("a: 1\n");
    EXPECT_TRUE(sink->waitProperties(2));
    EXPECT_TRUE(sink->allOnLoop());
}

TEST(X11EventLoop, ALostConnectionIsToldOnceAndTheQueueRunsOn) {
    test::XvfbServer server(320, 240);
    auto loop = X11EventLoop::start("test.loop", connect(server.display()));
    ASSERT_TRUE(loop);
    auto sink = std::make_shared<CountingSink>(*loop);
    watchRootProperties(*loop, sink);
    server.kill();
    ASSERT_TRUE(sink->waitLost());

    std::promise<void> delayed;
    loop->postAfter(1ms, [&] { delayed.set_value(); });
    EXPECT_EQ(delayed.get_future().wait_for(2s), std::future_status::ready);
    // A sink set after the loss hears of it as it is set.
    auto late = std::make_shared<CountingSink>(*loop);
    loop->sync([&] { loop->setEventSink(late); });
    EXPECT_EQ(late->lost(), 1);
    EXPECT_EQ(sink->lost(), 1);
    EXPECT_TRUE(sink->allOnLoop());
    EXPECT_TRUE(late->allOnLoop());
}

// A loop whose last owner lets go inside one of its tasks cannot join its own
// thread: the thread finishes the task and is joined by ThreadJoiner, never
// left detached.
TEST(X11EventLoop, ALoopReleasedByItsOwnTaskIsJoined) {
    test::XvfbServer server(320, 240);
    ThreadJoiner::joinAll();
    const uint64_t joinedBefore = ThreadJoiner::joinedCount();
    auto loop = X11EventLoop::start("test.loop", connect(server.display()));
    ASSERT_TRUE(loop);
    std::promise<pid_t> ran;
    auto* raw = loop.get();
    raw->post([held = std::move(loop), &ran]() mutable {
        const pid_t self = test::currentThreadId();
        held.reset();  // the last owner lets go on the loop's own thread
        ran.set_value(self);
    });
    auto done = ran.get_future();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const pid_t tid = done.get();
    // The loop handed its thread over before the task returned.
    ThreadJoiner::joinAll();
    EXPECT_GE(ThreadJoiner::joinedCount(), joinedBefore + 1);
    // Joined means ended: the kernel drops the thread's entry as it exits.
    EXPECT_TRUE(test::waitUntil([&] { return !test::threadExists(tid); }, 5s));
}

}  // namespace
}  // namespace telvoria
