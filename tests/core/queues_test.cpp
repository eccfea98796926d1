/*
 * Exercises the task queues and timers under two drivers: a simulated clock whose queues run only
 * when the test advances or drains it, and real thread-backed queues from AsioQueueFactory.
 * Simulated tests post immediate and delayed tasks, step time with advance, then check which tasks
 * have run, so ordering, cancellation and release are tested without sleeping. Real-queue tests
 * use sync as a barrier: once it returns, everything posted earlier has run on the queue's thread.
 * At the end, the asio main loop is plugged into the shared MainLoopContract typed suite through a
 * traits struct with a static make.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "MainLoopContract.h"
#include "core/AsioQueues.h"
#include "core/SimulatedTime.h"
#include "core/Timer.h"

using namespace telvoria;

TEST(SimulatedTime, TimersFireInDueOrderAsTimeAdvances) {
    auto sim = SimulatedTime::create();
    auto q = sim->createQueue("q");
    std::vector<std::string> fired;
    // Posted out of due order; the steps below show tasks run by due time, ties in posting order,
    // and the immediate post before any of them.
    q->postAfter(300ms, [&] { fired.push_back("300"); });
    q->postAfter(100ms, [&] { fired.push_back("100"); });
    q->postAfter(100ms, [&] { fired.push_back("100b"); });
    q->post([&] { fired.push_back("now"); });

    // 99ms leaves both 100ms tasks one millisecond short, so only the immediate task has run.
    sim->advance(99ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"now"}));
    // The total reaches exactly 100ms, so tasks due at that instant fire, in the order they were
    // posted.
    sim->advance(1ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"now", "100", "100b"}));
    sim->advance(1s);
    EXPECT_EQ(fired.back(), "300");
}

TEST(SimulatedTime, ClockReadsSimulatedTimeInsideTimers) {
    // Starting at 0 makes now() equal to the elapsed simulated time, so the timer reads exactly
    // MonoTime(350ms).
    auto sim = SimulatedTime::create(0);
    auto q = sim->createQueue("q");
    MonoTime seen;
    q->postAfter(350ms, [&] { seen = sim->now(); });
    sim->advance(2s);
    // The task sees its own due time, not the end of the 2s step, so advance moves the clock
    // through each due time on the way.
    EXPECT_EQ(seen, MonoTime(350ms));
    EXPECT_EQ(sim->now(), MonoTime(2s));
}

TEST(SimulatedTime, CancelledTaskNeverRuns) {
    auto sim = SimulatedTime::create();
    auto q = sim->createQueue("q");
    bool ran = false;
    auto handle = q->postAfter(200ms, [&] { ran = true; });
    sim->advance(100ms);
    // Cancelled before its 200ms due time; advancing well past that time must still not run it.
    handle->cancel();
    sim->advance(1s);
    EXPECT_FALSE(ran);
}

TEST(SimulatedTime, TaskOfAReleasedQueueDoesNothing) {
    auto sim = SimulatedTime::create();
    bool ran = false;
    {
        auto q = sim->createQueue("q");
        q->postAfter(10ms, [&] { ran = true; });
    }
    // The queue was released with a task still pending, and advancing past its due time must not
    // run that task.
    sim->advance(1s);
    EXPECT_FALSE(ran);
}

TEST(RepeatingTimer, TicksEveryPeriodUntilStoppedFromItsQueue) {
    auto sim = SimulatedTime::create();
    auto q = sim->createQueue("main");
    int ticks = 0;
    std::unique_ptr<RepeatingTimer> timer;
    // The callback reaches timer by reference, so stop is called from inside the timer's own tick;
    // the count staying at 3 after 10s shows that stopping there takes effect.
    timer = RepeatingTimer::start(q, 500ms, [&] {
        if (++ticks == 3) timer->stop();
    });
    // The first tick comes one full period after start, not at start.
    sim->advance(499ms);
    EXPECT_EQ(ticks, 0);
    sim->advance(1ms);
    EXPECT_EQ(ticks, 1);
    sim->advance(10s);
    EXPECT_EQ(ticks, 3);
}

TEST(RepeatingTimer, DestroyingItStopsTheTicks) {
    auto sim = SimulatedTime::create();
    auto q = sim->createQueue("main");
    int ticks = 0;
    auto timer = RepeatingTimer::start(q, 50ms, [&] { ++ticks; });
    sim->advance(120ms);
    // By 120ms ticks fired at 50 and 100; destroying the timer before the 150ms tick leaves the
    // count at 2.
    timer.reset();
    sim->advance(1s);
    EXPECT_EQ(ticks, 2);
}

TEST(SimulatedQueue, SyncFromAnotherQueueRunsInline) {
    auto sim = SimulatedTime::create();
    auto a = sim->createQueue("a");
    auto b = sim->createQueue("b");
    std::vector<int> order;
    a->post([&] {
        // sync called from a task on a runs the task on b inline before returning: isCurrent is
        // true for b inside and for a again afterwards, giving order 1 then 2.
        b->sync([&] {
            EXPECT_TRUE(b->isCurrent());
            order.push_back(1);
        });
        EXPECT_TRUE(a->isCurrent());
        order.push_back(2);
    });
    sim->runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(QueueDeathTest, SyncOntoTheCurrentQueueIsCaught) {
    // The threadsafe style runs each death statement in a fresh run of the test binary, which
    // suits the second case because it starts real threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A sync from a task already running on the same queue would wait on itself, and both queue
    // kinds must abort with this message.
    EXPECT_DEATH(
        {
            auto sim = SimulatedTime::create();
            auto q = sim->createQueue("q");
            q->post([&] { q->sync([] {}); });
            sim->runUntilIdle();
        },
        "synchronous hop onto the current queue");
    // The same check on a real queue: a sync issued from inside a sync on the same queue.
    EXPECT_DEATH(
        {
            AsioQueueFactory factory;
            auto q = factory.createQueue("real");
            q->sync([&] { q->sync([] {}); });
        },
        "synchronous hop onto the current queue");
}

TEST(IoQueue, RunsTasksInOrderOnOneNamedThread) {
    AsioQueueFactory factory;
    // The expected thread name below is this name without its leading "app." part, and it fits
    // within Linux's 16-byte thread name limit.
    auto q = factory.createQueue("app.telvoria.udp");
    std::vector<int> seen;
    std::thread::id first;
    for (int i = 0; i < 1000; ++i) {
        // Each task checks that it runs on the thread that ran task 0 and records its index so
        // that the order can be checked.
        q->post([&, i] {
            if (i == 0) first = std::this_thread::get_id();
            EXPECT_EQ(std::this_thread::get_id(), first);
            seen.push_back(i);
        });
    }
    std::string threadName;
    // sync returns only after this task has run, and the queue is serial, so all 1000 earlier
    // posts have finished before seen is read below.
    q->sync([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        threadName = buf;
        EXPECT_TRUE(q->isCurrent());
    });
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(threadName, "telvoria.udp");
    // The test thread is not the queue's thread, so isCurrent is false here.
    EXPECT_FALSE(q->isCurrent());
}

TEST(IoQueue, ConcurrentPostersNeverOverlapTasks) {
    AsioQueueFactory factory;
    auto q = factory.createQueue("serial");
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int counter = 0;  // unsynchronised on purpose: the queue serialises access
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                q->post([&] {
                    // fetch_add returns the previous count, so a nonzero result means another task
                    // was inside at the same time.
                    if (inside.fetch_add(1) != 0) overlaps++;
                    ++counter;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    // Joining the posters only means all 8000 tasks have been posted, not that they have run; the
    // sync below waits for them.
    for (auto& t : posters) t.join();
    int total = 0;
    // Reading counter inside sync puts the read after every earlier task, on the queue's own
    // thread.
    q->sync([&] { total = counter; });
    EXPECT_EQ(total, 8000);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(IoQueue, DelayedTaskRunsOnTheQueueWithSimulatedDelays) {
    auto sim = SimulatedTime::create();
    // An I/O queue runs on its own thread, but its delays follow the simulated clock.
    auto q = sim->createIoQueue("io");
    std::promise<bool> ranOnQueue;
    q->postAfter(350ms, [&] { ranOnQueue.set_value(q->isCurrent()); });
    auto future = ranOnQueue.get_future();
    sim->advance(349ms);
    q->sync([] {});  // the queue has run everything posted to it so far
    // A zero wait only polls: one millisecond short, the task must not have run.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    sim->advance(1ms);
    // The task runs on the queue's thread after advance returns, so the wait allows up to 5
    // seconds instead of polling.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(IoQueue, ReleasingTheQueueFromItsOwnTaskIsSafe) {
    AsioQueueFactory factory;
    auto q = factory.createQueue("self-release");
    std::promise<void> handedOver;
    std::promise<void> done;
    auto* raw = q.get();
    // The task waits until this thread has let go, so its reference is the last.
    raw->post([q, ready = handedOver.get_future().share(), &done]() mutable {
        ready.wait();
        // Drops the last reference from the queue's own thread, so the queue is destroyed while
        // one of its own tasks is running.
        q.reset();
        done.set_value();
    });
    // This thread gives up its reference before the task is allowed to continue.
    q.reset();
    handedOver.set_value();
    // The test passes if this wait returns, with no crash or hang while the queue is torn down.
    done.get_future().wait();
}

// A firing timer can hold the last reference to a queue, and the queue the
// last one to the timer service: the service then goes away on its own thread.
TEST(AsioTimerService, ReleasedFromItsOwnTimerIsSafe) {
    auto timers = std::make_shared<AsioTimerService>();
    std::promise<void> handedOver;
    std::promise<void> done;
    auto* raw = timers.get();
    // The timer waits until this thread has let go, so its reference is the last.
    raw->schedule(0ms, [timers, ready = handedOver.get_future().share(), &done]() mutable {
        ready.wait();
        timers.reset();
        done.set_value();
    });
    timers.reset();
    handedOver.set_value();
    done.get_future().wait();
}

namespace {
// Traits for the typed contract suite, where make supplies a fresh main loop for each test.
struct AsioMainLoopTraits {
    static std::shared_ptr<MainLoop> make() { return std::make_shared<AsioMainLoop>(); }
};
}  // namespace

namespace telvoria::test {
// Runs every MainLoopContract test against AsioMainLoop under the prefix Asio.
INSTANTIATE_TYPED_TEST_SUITE_P(Asio, MainLoopContract, AsioMainLoopTraits);
}  // namespace telvoria::test
