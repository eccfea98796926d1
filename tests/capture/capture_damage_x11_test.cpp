// How the main X11 capture turns damage into frames on private Xvfb
// servers: only the damaged part is read, converted and scaled again, the
// frame must still be the one a whole read gives, also while consumers keep
// earlier frames; and what one X request draws arrives in one frame.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CapturedFrames.h"
#include "XvfbServer.h"
#include "capture/x11/ShmDamageSource.h"
#include "capture/x11/X11ScreenCapture.h"

namespace telvoria {
namespace {

using namespace test;

// The largest difference between two planes of the same size.
int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// The whole display read afresh by a new capture.
Captured wholeRead(const std::string& display, PixelSize output) {
    X11ScreenCapture fresh(ShmDamageSource::kind(), display, output.width, output.height);
    FrameLog log;
    EXPECT_FALSE(fresh.start(mainDisplayID(display), log.sink()).has_value());
    EXPECT_TRUE(log.waitFrames(1));
    fresh.stop();
    return log.frame(0);
}

struct ScaledCase {
    const char* name;
    PixelSize display;
    PixelSize output;
    size_t framesKept;  // by the consumer: later frames are built in other buffers
};

class DamagedPartsOnly : public ::testing::TestWithParam<ScaledCase> {};

// Changes at odd places and of odd sizes, in colour, some at the edges where
// the filter runs out of neighbours; after them the kept frame must be the one
// a whole read scales (the filter's rounding is the same, so exactly).
TEST_P(DamagedPartsOnly, UpdateTheFrameExactlyAsAWholeReadWould) {
    const ScaledCase& c = GetParam();
    XvfbServer server(c.display.width, c.display.height);
    XPainter painter(server.display());
    drawGrid(painter, c.display.width, c.display.height);
    X11ScreenCapture capture(ShmDamageSource::kind(), server.display(), c.output.width, c.output.height);
    FrameLog log;
    ASSERT_FALSE(capture.start(mainDisplayID(server.display()), log.sink(c.framesKept)).has_value());
    ASSERT_TRUE(log.waitFrames(1));
    const int w = c.display.width, h = c.display.height;
    const struct {
        int x, y, w, h;
        uint32_t rgb;
    } changes[] = {{1, 1, 1, 1, 0xff0000},
                   {w / 8 + 1, h / 8 + 1, w * 3 / 4, h * 3 / 4, 0x6080a0},  // read in bands when large
                   {w / 3 + 1, h / 5 + 3, 33, 17, 0x00ff80},
                   {w - 41, h - 41, 41, 41, 0x2040ff},
                   {0, 0, w, 3, 0xffffff},
                   {w / 2 - 3, h / 2 - 1, 5, h / 2 + 1, 0x808000},
                   {w / 3 + 9, h / 5 + 5, 7, 7, 0x101010},
                   {w - 1, 0, 1, h, 0xc0c0c0}};
    const PixelRect picture = fitRect(c.display, {c.output.width & ~1, c.output.height & ~1});
    const double scale = double(picture.width) / c.display.width;
    for (const auto& change : changes) {
        const size_t before = log.count();
        painter.fill(change.x, change.y, change.w, change.h, change.rgb);
        painter.sync();
        // Damage is taken in order: once this change is reported, nothing
        // earlier is still on its way.
        const double fx = picture.x + (change.x + change.w / 2.0) * scale;
        const double fy = picture.y + (change.y + change.h / 2.0) * scale;
        ASSERT_TRUE(log.waitForFrame([&](const Captured& f) { return reportsChangeAt(f, fx, fy); }, before));
    }
    const Captured updated = log.last();
    capture.stop();
    const Captured whole = wholeRead(server.display(), c.output);
    EXPECT_EQ(maxDifference(updated.luma, whole.luma), 0);
    EXPECT_EQ(maxDifference(updated.chroma, whole.chroma), 0);
    // The blue square in the bottom-right corner is there.
    EXPECT_LT(updated.lumaAt(picture.x + int((w - 20) * scale), picture.y + int((h - 20) * scale)), 100);
}

INSTANTIATE_TEST_SUITE_P(
    X11Capture, DamagedPartsOnly,
    ::testing::Values(ScaledCase{"OwnSize", {640, 480}, {640, 480}, 0},
                      ScaledCase{"FullHdOwnSize", {1920, 1080}, {1920, 1080}, 0},
                      ScaledCase{"OwnSizeFramesKept", {640, 480}, {640, 480}, 3},
                      ScaledCase{"Uhd4kHalved", {3840, 2160}, {1920, 1080}, 0},
                      ScaledCase{"Uhd4kHalvedFramesKept", {3840, 2160}, {1920, 1080}, 3},
                      ScaledCase{"QhdBilinear", {2560, 1440}, {1920, 1080}, 0},
                      ScaledCase{"LetterboxedFramesKept", {2560, 1600}, {1280, 720}, 3},
                      ScaledCase{"Upscaled", {1280, 720}, {1920, 1080}, 0}),
    [](const ::testing::TestParamInfo<ScaledCase>& param) { return std::string(param.param.name); });

// A window moved by one ConfigureWindow: the server repaints the place it
// left and copies it to the new place in that one request. The receiver must
// never see a frame with only half of that (the window twice, or nowhere).
TEST(X11Capture, WindowMovedByOneRequestArrivesInOneFrame) {
    constexpr PixelSize kDisplay{1920, 1080};
    XvfbServer server(kDisplay.width, kDisplay.height);
    XPainter painter(server.display());
    xcb_connection_t* c = painter.connection();
    // A grey desktop the server repaints by itself where a window leaves.
    const uint32_t grey = 0x606060;
    xcb_change_window_attributes(c, painter.root(), XCB_CW_BACK_PIXEL, &grey);
    xcb_clear_area(c, 0, painter.root(), 0, 0, 0, 0);
    const xcb_window_t window = painter.openWindow(100, 100, 300, 200);
    painter.fillIn(window, 0, 0, 300, 200, 0xffffff);
    painter.sync();

    X11ScreenCapture capture(ShmDamageSource::kind(), server.display(), kDisplay.width, kDisplay.height);
    FrameLog log;
    ASSERT_FALSE(capture.start(mainDisplayID(server.display()), log.sink()).has_value());
    ASSERT_TRUE(log.waitFrames(1));
    const int greyLuma = lumaOfGrey(0x60);
    for (int move = 0; move < 6; ++move) {
        SCOPED_TRACE("move " + std::to_string(move));
        const int from = 100 + move * 200;
        const int to = from + 200;  // overlaps the old place by a third
        const size_t before = log.count();
        const uint32_t position[] = {uint32_t(to), uint32_t(100 + (move % 2) * 300)};
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        painter.sync();
        ASSERT_TRUE(log.waitFrames(before + 1));
        // Nothing else changes: a second frame would be the move's other half.
        EXPECT_FALSE(log.waitFrames(before + 2, 150ms));
        const Captured frame = log.frame(before);
        const int oldY = 100 + ((move + 1) % 2) * 300;
        if (move > 0) {
            EXPECT_NEAR(frame.lumaAt(from + 50, oldY + 100), greyLuma, 2) << "the old place left uncleared";
        }
        EXPECT_EQ(frame.lumaAt(to + 250, int(position[1]) + 100), 235) << "the new place not drawn";
    }
}

}  // namespace
}  // namespace telvoria
