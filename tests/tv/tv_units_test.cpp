// telvoria-tv's parts that need no screen: the jitter buffer under steady,
// jittery, bursty and missing sound, the command line, and the feed's
// newest-picture-wins hand-over.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "JitterBuffer.h"
#include "ScreenFeed.h"
#include "TvOptions.h"

using namespace telvoria;
using namespace telvoria::tv;

namespace {

// At 48000 frames a second, 480 frames are 10 ms, so two pulls of 240 frames take back what one
// push adds.
constexpr int kPacket = 480;  // 10 ms

// Packets of a ramp (so order and loss show) pushed at the given arrival
// times, with a 5 ms pull (the sound server's pace) between them in real order.
struct Playout {
    JitterBuffer buffer;
    // Counts on across pushes, so the last value pushed so far is always next − 1.
    float next = 0.0f;
    std::vector<float> heard;  // left channel

    void push(uint64_t atUs) {
        std::vector<float> pcm(kPacket * 2);
        // Both channels of a frame carry the same ramp value, so a dropped, repeated or reordered
        // frame shows as a step other than +1.
        for (int i = 0; i < kPacket; ++i) pcm[2 * i] = pcm[2 * i + 1] = next++;
        buffer.push(pcm.data(), kPacket, atUs);
    }
    void pull(int frames) {
        std::vector<float> out(size_t(frames) * 2);
        buffer.pull(out.data(), frames);
        for (int i = 0; i < frames; ++i) heard.push_back(out[2 * i]);
    }
};

}  // namespace

TEST(JitterBuffer, StaysShallowForASteadyStreamAndDeepensForAJitteryOne) {
    struct Case {
        const char* name;
        int jitterMs;  // every other packet this late
        double minTarget, maxTarget;
    };
    // A steady stream sends a packet every 10 ms, which needs about one packet of depth. Making
    // every other packet 8 ms late gives alternating gaps of 18 ms and 2 ms, which needs a deeper
    // target.
    const Case cases[] = {{"steady", 0, 10.0, 12.0}, {"8 ms jitter", 8, 20.0, 45.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Playout p;
        uint64_t us = 1'000'000;
        for (int i = 0; i < 500; ++i) {
            p.push(us + uint64_t(i % 2 ? c.jitterMs * 1000 : 0));
            p.pull(240);
            p.pull(240);
            us += 10'000;
        }
        EXPECT_GE(p.buffer.targetMs(), c.minTarget);
        EXPECT_LE(p.buffer.targetMs(), c.maxTarget);
        EXPECT_LE(p.buffer.bufferedMs(), p.buffer.targetMs() + JitterBuffer::kExcessMs);
        EXPECT_LE(p.buffer.underruns(), 1u);
        // What was heard is the ramp without a jump once it started.
        size_t first = 0;
        while (first < p.heard.size() && p.heard[first] == 0.0f) ++first;
        // Skipping the leading zeros also skips the ramp's own first value 0. From there each
        // sample must be the one before plus 1, so no frame was lost, repeated or padded with
        // silence.
        for (size_t i = first + 1; i < p.heard.size(); ++i) ASSERT_EQ(p.heard[i], p.heard[i - 1] + 1) << i;
    }
}

TEST(JitterBuffer, DropsABacklogAndPlaysSilenceWhenDry) {
    Playout p;
    for (int i = 0; i < 30; ++i) p.push(1'000'000 + uint64_t(i) * 10'000);  // 300 ms that nobody played
    EXPECT_LE(p.buffer.bufferedMs(), p.buffer.targetMs() + JitterBuffer::kExcessMs) << "the delay does not grow";
    EXPECT_GT(p.buffer.droppedFrames(), 0u);

    p.heard.clear();
    // Forty pulls of 480 frames ask for 400 ms, more than the 300 ms pushed, so the buffer runs
    // dry; expecting one underrun means running dry is counted once, not per empty pull.
    for (int i = 0; i < 40; ++i) p.pull(480);
    EXPECT_EQ(p.buffer.underruns(), 1u);
    EXPECT_EQ(p.heard.back(), 0.0f) << "silence once dry";
    p.push(2'000'000);
    p.heard.clear();
    p.pull(480);
    // The pull of 480 frames ends on that packet's last value, next − 1, so one 10 ms packet is
    // enough depth here for playback to resume.
    EXPECT_EQ(p.heard.back(), p.next - 1) << "plays again once the target depth is back";
}

TEST(TvOptions, TakesTheTelevisionsOptionsAndRefusesTheRest) {
    // The second argument is the name used when --name is absent; the device id below is built
    // from it.
    auto ok = parseTvOptions({"--window", "--bind", "127.0.0.5:9401", "--panel", "1280x720"}, "salon");
    ASSERT_TRUE(std::holds_alternative<TvOptions>(ok));
    const auto& o = std::get<TvOptions>(ok);
    EXPECT_TRUE(o.windowed);
    EXPECT_TRUE(o.panelGiven);
    EXPECT_TRUE(o.receiver.oneSender);
    EXPECT_EQ(o.receiver.port, 9401);
    EXPECT_EQ(o.receiver.panelWidth, 1280);
    EXPECT_EQ(o.receiver.name, "salon");
    EXPECT_EQ(o.receiver.deviceId, "telvoria-tv-salon");
    EXPECT_EQ(std::get<TvOptions>(parseTvOptions({"--name", "Cuisine"}, "salon")).receiver.name, "Cuisine");

    // Each of these yields an error string instead of options: options the TV does not take, a 10
    // × 10 panel, --panel with no value, an empty, 40-character or non-UTF-8 name, and port 0.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--wav", "x.wav"}, {"--no-answer"}, {"--panel", "10x10"},
                                               {"--panel"}, {"--name", ""}, {"--name", std::string(40, 'x')},
                                               {"--name", "\xFF"}, {"--bind", "1.2.3.4:0"}}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parseTvOptions(bad, "salon"))) << bad[0];
    }
}

TEST(ScreenFeed, TheNewestPictureWinsWithTheChangesOfThoseItReplacedAndOneWakeCoversAll) {
    ScreenFeed feed;
    int wakes = 0;
    feed.setWake([&] { ++wakes; });
    receiver::Nv12Picture first, second;
    first.width = 640;
    second.width = 320;
    // The changed areas {0, 0, 2, 2} and {100, 50, 10, 10} join into their bounding box, x from 0
    // to 110 and y from 0 to 60, hence {0, 0, 110, 60}.
    feed.publishPicture(first, {0, 0, 2, 2});
    feed.publishPicture(second, {100, 50, 10, 10});

    PointerView pointer;
    pointer.position = receiver::CursorPosition{10, 20, 1, true, 0};
    feed.publishPointer(pointer);
    feed.publishPointer(pointer);
    feed.publishLink({"10.0.0.2:4000", false});
    // Two pictures, two pointers and a link raise one wake between them; once everything pending
    // has been taken, the next publish wakes again.
    EXPECT_EQ(wakes, 1);
    receiver::Nv12Picture picture;
    const auto changed = feed.takePicture(picture);
    ASSERT_TRUE(changed);
    EXPECT_EQ(picture.width, 320) << "the newest picture, none queued behind it";
    EXPECT_EQ(*changed, (PictureArea{0, 0, 110, 60})) << "what the skipped picture changed is drawn too";
    EXPECT_FALSE(feed.takePicture(picture));
    ASSERT_TRUE(feed.takePointer());
    EXPECT_FALSE(feed.takePointer()) << "the same pointer twice is one change";
    EXPECT_EQ(feed.takeLink()->sender, "10.0.0.2:4000");
    // A moved pointer differs from the one taken, so publishing it counts as a change and wakes
    // again.
    pointer.position->x = 11;
    feed.publishPointer(pointer);
    EXPECT_EQ(wakes, 2);
}

TEST(ScreenFeed, ChangedAreaIsTheBoxOfTheChangedPixelsOnEvenBounds) {
    auto blank = [](int w, int h) {
        receiver::Nv12Picture p;
        p.width = w;
        p.height = h;
        p.luma.assign(size_t(w) * h, 16);
        // Chroma rows hold interleaved pairs, each the width rounded up to an even number of
        // bytes, one row per two luma rows, so a 64 × 32 picture has 16 rows of 64 bytes.
        p.chroma.assign(size_t((w + 1) / 2 * 2) * ((h + 1) / 2), 128);
        return p;
    };
    const auto before = blank(64, 32);
    struct Case {
        const char* name;
        std::function<void(receiver::Nv12Picture&)> change;
        std::optional<PictureArea> expected;
    };
    // Chroma byte 3 × 64 + 21 is row 3, pair 10 (bytes 20 and 21), which covers luma columns 20–21
    // and rows 6–7. The luma pixel at column 9, row 5 widens to the even box starting at (8, 4).
    const Case cases[] = {
        {"nothing", [](receiver::Nv12Picture&) {}, std::nullopt},
        {"one luma pixel", [](receiver::Nv12Picture& p) { p.luma[size_t(5) * 64 + 9] = 200; }, PictureArea{8, 4, 2, 2}},
        {"two far pixels", [](receiver::Nv12Picture& p) {
             p.luma[0] = 0;
             p.luma[size_t(31) * 64 + 63] = 0;
         }, PictureArea{0, 0, 64, 32}},
        {"one chroma pair", [](receiver::Nv12Picture& p) { p.chroma[size_t(3) * 64 + 21] = 0; }, PictureArea{20, 6, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto after = before;
        c.change(after);
        EXPECT_EQ(changedArea(before, after), c.expected);
    }
    EXPECT_EQ(changedArea(before, blank(63, 31)), (PictureArea{0, 0, 64, 32})) << "another size: all of it";
}
