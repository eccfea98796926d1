// The quantizer controller against a model encoder: each kind of content has
// a keyframe cost and a P-frame cost at quantizer 0, and a frame's bytes halve
// every 6 steps of quantizer, with a deterministic +-25 % wobble the
// controller cannot predict. Times are simulated: 60 frames a second.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "encode/x264/QpController.h"

namespace telvoria {
namespace {

constexpr Duration kFrame = 16'667us;
constexpr int64_t kPixels = 1920 * 1080;
constexpr int64_t kBitrate = 20'000'000;
constexpr int64_t kLimitBytes = kBitrate / 8;

struct Content {
    double intraAtQp0;
    double interAtQp0;
};

// Costs of a 1080p frame at quantizer 22, scaled to quantizer 0.
Content contentAt22(double intraBytes, double interBytes) {
    const double scale = std::exp2(22.0 / 6.0);
    return {intraBytes * scale, interBytes * scale};
}
const Content kStill = contentAt22(400'000, 200);
const Content kText = contentAt22(900'000, 12'000);
const Content kHeavyMotion = contentAt22(1'400'000, 300'000);

struct ModelRun {
    QpController controller{kPixels, {kBitrate, kLimitBytes, 0.5f}};
    MonoTime time{1s};
    int frame = 0;
    struct Out {
        MonoTime time;
        QpController::Plan plan;
        size_t bytes;
    };
    std::vector<Out> out;

    const Out& step(const Content& content, bool askKeyframe = false) {
        time += kFrame;
        const QpController::Plan plan = controller.plan(time, askKeyframe);
        const double wobble = 1.0 + 0.25 * std::sin(frame++ * 2.3);
        const double atQp0 = plan.idr ? content.intraAtQp0 : content.interAtQp0;
        const size_t bytes = size_t(atQp0 / std::exp2(plan.qp / 6.0) * wobble);
        controller.record(time, plan, bytes);
        out.push_back({time, plan, bytes});
        return out.back();
    }

    // The largest sum of bytes over frames within one second of each other.
    int64_t largestSecond() const {
        int64_t largest = 0;
        int64_t sum = 0;
        size_t first = 0;
        for (const Out& o : out) {
            sum += int64_t(o.bytes);
            while (out[first].time + QpController::kWindow <= o.time) sum -= int64_t(out[first++].bytes);
            largest = std::max(largest, sum);
        }
        return largest;
    }

    int64_t bytesBetween(size_t from, size_t to) const {
        int64_t sum = 0;
        for (size_t i = from; i < to; ++i) sum += int64_t(out[i].bytes);
        return sum;
    }
};

TEST(QpController, QualityMapsOntoTheQuantizerRange) {
    struct Case {
        float quality;
        int qp;
    };
    for (const Case c : {Case{0.0f, 36}, Case{0.5f, 22}, Case{0.65f, 18}, Case{0.75f, 15}, Case{1.0f, 10},
                         Case{-3.0f, 36}, Case{7.0f, 10}, Case{std::numeric_limits<float>::quiet_NaN(), 22}}) {
        EXPECT_EQ(QpController::qpForQuality(c.quality), c.qp) << c.quality;
    }
}

TEST(QpController, CheapContentStaysAtTheQualitysQuantizer) {
    ModelRun run;
    run.step(kText, true);
    for (int i = 0; i < 300; ++i) run.step(i % 2 ? kText : kStill);
    for (size_t i = 1; i < run.out.size(); ++i) EXPECT_EQ(run.out[i].plan.qp, 22) << "frame " << i;
    EXPECT_LT(run.bytesBetween(0, run.out.size()), 5 * kLimitBytes / 2);
}

TEST(QpController, SustainedMotionIsHeldAtTheBitrateAndNeverPastTheLimit) {
    ModelRun run;
    run.step(kHeavyMotion, true);
    for (int i = 1; i < 5 * 60; ++i) run.step(kHeavyMotion);
    const double spent = double(run.bytesBetween(0, run.out.size())) / double(5 * kLimitBytes);
    EXPECT_GT(spent, 0.9);
    EXPECT_LE(spent, 1.0);
    EXPECT_LE(run.largestSecond(), kLimitBytes);
    EXPECT_GT(run.out.back().plan.qp, 30) << "the quantizer rose to hold the bitrate";
}

TEST(QpController, SuddenChangesAndKeyframesDuringMotionStayWithinTheLimit) {
    ModelRun run;
    run.step(kStill, true);
    // Still, then a burst of heavy change, text, asked keyframes in the
    // middle of motion, and heavy change again right after a quiet spell.
    for (int i = 1; i < 20 * 60; ++i) {
        const int phase = (i / 45) % 4;
        const Content& content = phase == 0 ? kStill : phase == 1 ? kHeavyMotion : phase == 2 ? kText : kHeavyMotion;
        run.step(content, i % 97 == 0);
    }
    EXPECT_LE(run.largestSecond(), kLimitBytes);
}

TEST(QpController, KeyframesAreCompact) {
    ModelRun run;
    // The first keyframe is planned from the prior, later ones from the last.
    const auto& first = run.step(kHeavyMotion, true);
    EXPECT_TRUE(first.plan.idr);
    EXPECT_LE(double(first.bytes), 1.25 * QpController::kKeyframeShare * kLimitBytes);
    for (int i = 1; i < 120; ++i) {
        const auto& unit = run.step(kText, i % 30 == 0);
        EXPECT_EQ(unit.plan.idr, i % 30 == 0) << i;
        if (unit.plan.idr && i > 30) {
            EXPECT_LE(double(unit.bytes), 1.25 * QpController::kKeyframeShare * kLimitBytes) << i;
        }
    }
}

TEST(QpController, SafetyKeyframeTenSecondsAfterTheLastOne) {
    ModelRun run;
    std::vector<int> idrs;
    for (int i = 0; i < 30 * 60; ++i) {
        // A keyframe asked at 12 s restarts the count.
        if (run.step(kText, i == 0 || i == 12 * 60).plan.idr) idrs.push_back(i);
    }
    EXPECT_EQ(idrs, (std::vector<int>{0, 600, 720, 1320}));

    // A pause counts as time: the first frame after 10 s of nothing is an IDR.
    ModelRun paused;
    paused.step(kText, true);
    paused.time += 10 * QpController::kWindow;
    EXPECT_TRUE(paused.step(kText).plan.idr);
}

TEST(QpController, LowerRatesActOnTheNextFrameAndTheWindowKeepsCounting) {
    ModelRun run;
    run.step(kHeavyMotion, true);
    for (int i = 0; i < 120; ++i) run.step(kHeavyMotion);
    const int before = run.out.back().plan.qp;
    // Half: heavy motion at the highest quantizer fits in it.
    run.controller.setRates({kBitrate / 2, kLimitBytes / 2, 0.5f});
    EXPECT_GT(run.step(kHeavyMotion).plan.qp, before);
    for (int i = 0; i < 240; ++i) run.step(kHeavyMotion);
    // From one second after the change on, the new limit holds.
    ModelRun tail;
    tail.out.assign(run.out.end() - 180, run.out.end());
    EXPECT_LE(tail.largestSecond(), kLimitBytes / 2);
}

}  // namespace
}  // namespace telvoria
