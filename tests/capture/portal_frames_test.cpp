// The Wayland capture's own logic, without a desktop: finding what changed
// between whole pictures, and frames brought up to date from only that part
// (what they show must equal a conversion of the whole picture).

#include <gtest/gtest.h>

#include <cstring>

#include "capture/portal/PortalFrames.h"
#include "capture/portal/ScreenDiff.h"

namespace telvoria {
namespace {

// The `n`th microsecond after the clock's origin: the frames' capture times.
MonoTime tick(int64_t n) { return MonoTime(std::chrono::microseconds(n)); }

// A BGRx picture that a test paints on.
struct Picture {
    int width, height;
    std::vector<uint8_t> bytes;
    Picture(int w, int h) : width(w), height(h), bytes(size_t(w) * size_t(h) * 4) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set(x, y, uint32_t((x * 7) & 0xff) << 16 | uint32_t((y * 3) & 0xff) << 8 | 0x40);
    }
    void set(int x, int y, uint32_t rgb) {
        uint8_t* p = bytes.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
        p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0xff;
    }
    void fill(const PixelRect& r, uint32_t rgb) {
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) set(x, y, rgb);
    }
    BgraImage image() const { return {bytes.data(), width, height, width * 4}; }
};

TEST(ScreenDiff, FindsTheTilesThatChanged) {
    struct Case {
        const char* what;
        std::vector<PixelRect> painted;
        std::vector<PixelRect> expected;
    };
    // 200 x 130: tiles of 64, the last column 8 wide and the last row 2 high.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"one pixel", {{70, 10, 1, 1}}, {{64, 0, 64, 64}}},
        {"the bottom-right corner, clipped to the picture", {{199, 129, 1, 1}}, {{192, 128, 8, 2}}},
        {"two apart", {{0, 0, 1, 1}, {130, 70, 1, 1}}, {{0, 0, 64, 64}, {128, 64, 64, 64}}},
        {"a run across tiles", {{60, 5, 10, 1}}, {{0, 0, 128, 64}}},
        {"a column joined down the rows", {{65, 1, 1, 128}}, {{64, 0, 64, 130}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picture picture(200, 130);
        ScreenDiff diff;
        std::vector<PixelRect> out;
        diff.take(picture.image(), nullptr, out);
        ASSERT_EQ(out.size(), 1u) << "the first picture is new everywhere";
        for (const PixelRect& r : c.painted) picture.fill(r, 0xffffff);
        diff.take(picture.image(), nullptr, out);
        EXPECT_EQ(out, c.expected);
        diff.take(picture.image(), nullptr, out);
        EXPECT_TRUE(out.empty()) << "the same picture again";
    }
}

TEST(ScreenDiff, CompositorDamageNarrowsWhereItLooks) {
    Picture picture(256, 256);
    ScreenDiff diff;
    std::vector<PixelRect> out;
    diff.take(picture.image(), nullptr, out);
    picture.fill({10, 10, 4, 4}, 0xff0000);
    picture.fill({200, 200, 4, 4}, 0x00ff00);
    const std::vector<PixelRect> damage{{0, 0, 20, 20}, {100, 100, 10, 10}};  // the second changed nothing
    diff.take(picture.image(), &damage, out);
    EXPECT_EQ(out, (std::vector<PixelRect>{{0, 0, 64, 64}}));
    // What the hint left out is still different from the copy kept: found
    // once the compositor points there, or without a hint.
    diff.take(picture.image(), nullptr, out);
    EXPECT_EQ(out, (std::vector<PixelRect>{{192, 192, 64, 64}}));
}

TEST(ScreenDiff, ManyChangesBecomeTheirBoundingBox) {
    Picture picture(64 * 20, 64 * 8);
    ScreenDiff diff;
    std::vector<PixelRect> out;
    diff.take(picture.image(), nullptr, out);
    // A checkerboard of changed tiles: 80 areas that touch only at corners.
    for (int ty = 0; ty < 8; ++ty)
        for (int tx = ty % 2; tx < 20; tx += 2) picture.set(tx * 64, ty * 64, 0xffffff);
    diff.take(picture.image(), nullptr, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (PixelRect{0, 0, 64 * 20, 64 * 8}));
}

struct Collected final : ScreenCaptureSink {
    std::vector<FramePtr> frames;
    std::vector<std::vector<RectF>> changed;
    void frameCaptured(const FramePtr& frame, MediaTime, const std::vector<RectF>& rects) override {
        frames.push_back(frame);
        changed.push_back(rects);
    }
    void captureFailed(const CaptureError&) override {}
};

// The frame a whole conversion of `picture` makes.
FramePtr converted(const Picture& picture, PixelSize output) {
    BgraToNV12 converter;
    FramePtr frame;
    return converter.convert(picture.image(), output.width, output.height, frame);
}

bool samePixels(const Frame& a, const Frame& b) {
    for (int plane = 0; plane < 2; ++plane) {
        const PlaneView pa = a.plane(plane), pb = b.plane(plane);
        if (pa.width != pb.width || pa.height != pb.height) return false;
        for (int y = 0; y < pa.height; ++y)
            if (std::memcmp(pa.row(y), pb.row(y), size_t(pa.width)) != 0) return false;
    }
    return true;
}

TEST(PortalFrames, PartialUpdatesShowWhatAWholeConversionShows) {
    struct Case {
        const char* what;
        PixelSize picture;
        PixelSize output;
    };
    const Case cases[] = {
        {"same size", {640, 360}, {640, 360}},
        {"scaled down, letterboxed", {640, 480}, {480, 270}},
        {"exactly halved, as 4K into 1080p", {640, 360}, {320, 180}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sink = std::make_shared<Collected>();
        ScreenDiff diff;
        PortalFrames frames(c.output, CaptureSinks{sink}, diff);
        Picture picture(c.picture.width, c.picture.height);
        ASSERT_EQ(frames.picture(picture.image(), nullptr, tick(1)), PortalFrames::Outcome::delivered);
        EXPECT_EQ(frames.picture(picture.image(), nullptr, tick(2)), PortalFrames::Outcome::unchanged);

        picture.fill({300, 100, 37, 21}, 0x30c060);
        ASSERT_EQ(frames.picture(picture.image(), nullptr, tick(3)), PortalFrames::Outcome::delivered);
        ASSERT_EQ(sink->frames.size(), 2u);
        EXPECT_TRUE(samePixels(*sink->frames.back(), *converted(picture, c.output)));
        // The changed rectangles cover a small part of the frame only.
        double area = 0;
        for (const RectF& r : sink->changed.back()) area += r.width * r.height;
        EXPECT_GT(area, 0);
        EXPECT_LT(area, 0.15 * c.output.width * c.output.height);
    }
}

TEST(PortalFrames, AFrameDroppedWhileAllAreHeldLosesNoChange) {
    auto sink = std::make_shared<Collected>();
    ScreenDiff diff;
    PortalFrames frames({320, 180}, CaptureSinks{sink}, diff);
    Picture picture(320, 180);
    ASSERT_EQ(frames.picture(picture.image(), nullptr, tick(1)), PortalFrames::Outcome::delivered);
    // The sink keeps every frame: the pool runs out.
    PortalFrames::Outcome outcome = PortalFrames::Outcome::delivered;
    for (int i = 0; i < 10 && outcome == PortalFrames::Outcome::delivered; ++i) {
        picture.fill({i * 8, 0, 4, 4}, 0xffffff);
        outcome = frames.picture(picture.image(), nullptr, tick(2 + i));
    }
    ASSERT_EQ(outcome, PortalFrames::Outcome::dropped);
    sink->frames.clear();
    // The same picture again: the change the drop skipped still counts.
    ASSERT_EQ(frames.picture(picture.image(), nullptr, tick(20)), PortalFrames::Outcome::delivered);
    EXPECT_TRUE(samePixels(*sink->frames.back(), *converted(picture, {320, 180})));
}

TEST(PortalFrames, ACaptureAttachedToAStillScreenStartsFromTheLastPicture) {
    ScreenDiff diff;  // the share's: it saw the picture before any capture
    Picture picture(320, 180);
    picture.fill({10, 10, 50, 50}, 0x2080ff);
    std::vector<PixelRect> ignored;
    diff.take(picture.image(), nullptr, ignored);

    auto sink = std::make_shared<Collected>();
    PortalFrames frames({320, 180}, CaptureSinks{sink}, diff);
    ASSERT_EQ(frames.replayLast(tick(1)), PortalFrames::Outcome::delivered);
    ASSERT_EQ(sink->frames.size(), 1u);
    EXPECT_TRUE(samePixels(*sink->frames[0], *converted(picture, {320, 180})));
    EXPECT_EQ(frames.replayLast(tick(2)), PortalFrames::Outcome::unchanged) << "only before the first frame";
    EXPECT_EQ(frames.picture(picture.image(), nullptr, tick(3)), PortalFrames::Outcome::unchanged);
}

}  // namespace
}  // namespace telvoria
