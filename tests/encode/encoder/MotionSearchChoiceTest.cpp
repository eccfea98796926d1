// Which motion search a frame gets, from its change and its distance to the
// frame before, in simulated time.

#include <gtest/gtest.h>

#include <vector>

#include "encode/MotionSearchChoice.h"

namespace telvoria {
namespace {

constexpr MotionSearch kWide = MotionSearch::wide;
constexpr MotionSearch kQuick = MotionSearch::quick;

TEST(MotionSearchChoice, OnlyALargeChangeAfterAPauseGetsTheQuickSearch) {
    struct Step {
        int64_t atUs;  // after the clock's origin
        float share;
        MotionSearch expected;
    };
    const std::vector<Step> steps = {
        {1'000'000, 1.0f, kQuick},   // the first frame: nothing to follow
        {1'016'667, 1.0f, kWide},    // 60 frames/s: one motion
        {1'033'333, 0.9f, kWide},
        {1'075'000, 1.0f, kWide},    // 24 frames/s is still motion
        {1'125'000, 0.25f, kQuick},  // 50 ms apart: a new page, just large enough
        {1'200'000, 0.24f, kWide},   // after a pause, but small: a moved window
        {1'300'000, 1.0f, kQuick},
        {1'310'000, 1.0f, kWide},
        {1'000, 1.0f, kQuick},       // a clock that went back is a pause, not motion
    };
    MotionSearchChoice choice;
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(choice.next(MonoTime(std::chrono::microseconds(steps[i].atUs)), steps[i].share), steps[i].expected) << "step " << i;
    }
}

TEST(MotionSearchChoice, ChangedShareOfThePicture) {
    struct Case {
        std::vector<DirtyRect> rects;
        float share;
    };
    const std::vector<Case> cases = {
        {{}, 1.0f},                                     // nobody said: the whole picture
        {{{0, 0, 1920, 1080}}, 1.0f},
        {{{0, 0, 960, 540}}, 0.25f},
        {{{0, 0, 960, 540}, {960, 540, 960, 540}}, 0.5f},
        {{{1800, 1000, 400, 400}}, 120.0f * 80 / (1920 * 1080)},  // clipped to the picture
        {{{2000, 0, 100, 100}}, 0.0f},                  // wholly outside
        {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}, 1.0f},  // overlaps never pass the whole
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FLOAT_EQ(changedShare(cases[i].rects, 1920, 1080), cases[i].share) << "case " << i;
    }
    EXPECT_FLOAT_EQ(changedShare(std::vector<DirtyRect>{{0, 0, 10, 10}}, 0, 0), 1.0f);
}

}  // namespace
}  // namespace telvoria
