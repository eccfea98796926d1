#pragma once
// What every main loop promises, whichever event loop drives it: tasks run in
// the order they were posted, on the thread that runs the loop, with the
// loop current; delayed tasks run after their delay unless cancelled; posts
// from other threads land on the loop's thread; quit ends run().
//
// A test file instantiates the suite with a traits type providing
//   static std::shared_ptr<MainLoop> make();

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/TaskQueue.h"

namespace telvoria::test {

template <typename Traits>
class MainLoopContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(MainLoopContract);

TYPED_TEST_P(MainLoopContract, RunsPostedWorkAndTimersInOrderUntilQuit) {
    auto loop = TypeParam::make();
    std::vector<int> order;
    bool currentInTasks = true;
    for (int i = 0; i < 100; ++i) {
        loop->post([&, i, raw = loop.get()] {
            currentInTasks = currentInTasks && raw->isCurrent();
            order.push_back(i);
        });
    }
    loop->postAfter(20ms, [&, raw = loop.get()] {
        order.push_back(1000);
        currentInTasks = currentInTasks && raw->isCurrent();
        raw->quit();
    });
    loop->run();
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_EQ(order.back(), 1000);
    EXPECT_TRUE(currentInTasks);
    EXPECT_FALSE(loop->isCurrent());
}

TYPED_TEST_P(MainLoopContract, PostsFromOtherThreadsRunOnTheLoopThread) {
    auto loop = TypeParam::make();
    const auto loopThread = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<int> wrongThread{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, raw = loop.get()] {
            for (int i = 0; i < 250; ++i) {
                raw->post([&, raw] {
                    if (std::this_thread::get_id() != loopThread) wrongThread++;
                    if (++ran == 1000) raw->quit();
                });
            }
        });
    }
    loop->run();
    for (auto& t : posters) t.join();
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_EQ(wrongThread.load(), 0);
}

TYPED_TEST_P(MainLoopContract, CancelledDelayedTaskNeverRuns) {
    auto loop = TypeParam::make();
    bool cancelledRan = false;
    auto handle = loop->postAfter(10ms, [&] { cancelledRan = true; });
    handle->cancel();
    loop->postAfter(60ms, [raw = loop.get()] { raw->quit(); });
    loop->run();
    EXPECT_FALSE(cancelledRan);
}

REGISTER_TYPED_TEST_SUITE_P(MainLoopContract, RunsPostedWorkAndTimersInOrderUntilQuit,
                            PostsFromOtherThreadsRunOnTheLoopThread, CancelledDelayedTaskNeverRuns);

}  // namespace telvoria::test
