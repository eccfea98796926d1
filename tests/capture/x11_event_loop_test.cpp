// The pointer's queue: tasks in order on its own thread, tasks and delays it
// gives itself run without anyone waking it, delays measured by the steady
// clock, X events handed to the sink on the same thread, and a loop released
// by its own task.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "XvfbServer.h"
#include "x11/X11EventLoop.h"

namespace telvoria {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<X11Connection> connect(const std::string& display) {
    auto opened = X11Connection::open(display);
    return std::move(std::get<std::unique_ptr<X11Connection>>(opened));
}

class CountingSink : public X11EventLoop::EventSink {
public:
    explicit CountingSink(const TaskQueue& loop) : loop_(loop) {}
    void handleEvent(const xcb_generic_event_t& event) override {
        std::lock_guard lock(mutex_);
        if ((event.response_type & 0x7f) == XCB_PROPERTY_NOTIFY) ++properties_;
        onLoop_ = onLoop_ && loop_.isCurrent();
    }
    void eventsRead() override {
        std::lock_guard lock(mutex_);
        ++batches_;
        cv_.notify_all();
    }
    bool waitProperties(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return properties_ >= n; });
    }
    bool allOnLoop() {
        std::lock_guard lock(mutex_);
        return onLoop_ && batches_ > 0;
    }

private:
    const TaskQueue& loop_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int properties_ = 0;
    int batches_ = 0;
    bool onLoop_ = true;
};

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
    const X11Connection& c = loop->connection();
    std::promise<void> selected;
    loop->post([&] {
        loop->setEventSink(sink);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c.get(), c.root(), XCB_CW_EVENT_MASK, &mask);
        c.sync();
        selected.set_value();
    });
    selected.get_future().wait();
    test::XPainter other(server.display());
    other.setResources("a: 1\n");
    other.setResources("a: 2\n");
    EXPECT_TRUE(sink->waitProperties(2));
    EXPECT_TRUE(sink->allOnLoop());
}

TEST(X11EventLoop, ALoopReleasedByItsOwnTaskEndsQuietly) {
    test::XvfbServer server(320, 240);
    auto loop = X11EventLoop::start("test.loop", connect(server.display()));
    ASSERT_TRUE(loop);
    std::promise<void> ran;
    auto* raw = loop.get();
    raw->post([held = std::move(loop), &ran]() mutable {
        held.reset();  // the last owner lets go on the loop's own thread
        ran.set_value();
    });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace telvoria
