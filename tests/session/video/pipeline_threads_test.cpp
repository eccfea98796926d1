// The video pipeline on real threads: captures arrive on their own thread
// while the state queue is busy and the emit side reads the dirty list, as
// in a running session (and under ThreadSanitizer in the concurrency run).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "SessionFakes.h"
#include "core/AsioQueues.h"
#include "session/VideoPipeline.h"

using namespace telvoria;
using namespace telvoria::test;

TEST(PipelineThreads, CapturesWhileTheStateQueueIsBusyCollapseIntoTheNewest) {
    auto queues = std::make_shared<AsioQueueFactory>();
    auto stateQueue = queues->createQueue("test.state");
    auto encoders = std::make_shared<FakeEncoderFactory>();
    std::mutex emittedMutex;
    std::vector<EncodedAccessUnit> emitted;
    struct Emitted final : EncodedFrameSink {
        std::mutex& mutex;
        std::vector<EncodedAccessUnit>& units;
        Emitted(std::mutex& m, std::vector<EncodedAccessUnit>& u) : mutex(m), units(u) {}
        void frameEncoded(EncodedAccessUnit unit) override {
            std::lock_guard lock(mutex);
            units.push_back(std::move(unit));
        }
    };
    auto sink = std::make_shared<Emitted>(emittedMutex, emitted);
    auto video = std::make_shared<VideoPipeline>(SystemClock::shared(), stateQueue, encoders,
                                                 VideoPipeline::Outputs{sink, {}, nullptr});
    video->prepareForStart(320, 240, false, DisplayFitMode::fit, false);
    std::promise<std::optional<EncoderError>> created;
    video->createEncoder([&](std::optional<EncoderError> error) { created.set_value(error); });
    ASSERT_FALSE(created.get_future().get());

    // Hold the state queue, as a long encode would.
    std::promise<void> release;
    std::promise<void> holding;
    stateQueue->post([&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    std::thread capture([&] {
        auto frame = Frame::create(320, 240, PixelFormat::nv12VideoRange);
        for (int i = 1; i <= 20; ++i) video->frameCaptured(frame, MediaTime{i, 60}, {RectF{double(i), 0, 1, 1}});
    });
    capture.join();
    release.set_value();
    stateQueue->sync([] {});  // everything queued so far has run

    std::lock_guard lock(emittedMutex);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].pts, (MediaTime{20, 60}));
    EXPECT_EQ(emitted[0].dirty.size(), 16u) << "twenty changed rectangles, merged to the limit";
    std::promise<void> tornDown;
    video->teardown([&] { tornDown.set_value(); });
    tornDown.get_future().wait();
}
