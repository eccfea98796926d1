// The picture on receivers whose panel differs from the desktop: the encode
// size follows the largest enabled panel, the capture is planned for it, and
// pointer positions are in the picture the receiver gets.

#include "SessionFixture.h"

using namespace telvoria;
using namespace telvoria::test;

namespace {

struct PanelCase {
    DisplayFitMode mode;
    PixelSize panel;
    PixelSize encode;
    PixelRect picture;         // where the 1920×1080 desktop lands in the encoded frame
    CursorMapping quarter;     // the desktop's point (480, 270)
};

std::string describe(const PanelCase& c) {
    return std::string(rawValue(c.mode)) + " on " + std::to_string(c.panel.width) + "×" +
           std::to_string(c.panel.height);
}

}  // namespace

TEST_F(SessionFixture, EachFitModeOnEachPanelSizeGivesThePictureAndPointerTheReceiverShows) {
    using enum DisplayFitMode;
    const PixelRect whole1080{0, 0, 1920, 1080};
    const PixelRect whole720{0, 0, 1280, 720};
    const PanelCase cases[] = {
        {fit, {1920, 1080}, {1920, 1080}, whole1080, {480, 270, true}},
        {fill, {1920, 1080}, {1920, 1080}, whole1080, {480, 270, true}},
        {stretch, {1920, 1080}, {1920, 1080}, whole1080, {480, 270, true}},
        {fit, {1280, 720}, {1280, 720}, whole720, {320, 180, true}},
        {fill, {1280, 720}, {1280, 720}, whole720, {320, 180, true}},
        {stretch, {1280, 720}, {1280, 720}, whole720, {320, 180, true}},
        // A 4:3 panel: fit keeps bars above and below, fill covers it and
        // cuts the sides, stretch fills it out of aspect.
        {fit, {1024, 768}, {1024, 768}, {0, 96, 1024, 576}, {256, 240, true}},
        {fill, {1024, 768}, {1024, 768}, {-170, 0, 1364, 767}, {171, 192, true}},
        {stretch, {1024, 768}, {1024, 768}, {0, 0, 1024, 768}, {256, 192, true}},
        // Receivers decode 1080p whatever their panel: the run's size bounds it.
        {fit, {3840, 2160}, {1920, 1080}, whole1080, {480, 270, true}},
        {fill, {3840, 2160}, {1920, 1080}, whole1080, {480, 270, true}},
        {stretch, {3840, 2160}, {1920, 1080}, whole1080, {480, 270, true}},
    };
    for (const PanelCase& c : cases) {
        SCOPED_TRACE(describe(c));
        this->fit = c.mode;
        startRunning();
        const auto firstCapture = captures->lastCapture();
        peerA.replyToLast(P::buildPeerHello(1, 1, "1.0.0", uint16_t(c.panel.width), uint16_t(c.panel.height), 1));
        // The WELCOME follows the panel's handling on the control queue.
        ASSERT_TRUE(expect(peerA, ControlSubtype::welcome));
        const bool resized = c.encode != PixelSize{1920, 1080};
        if (resized) {
            ASSERT_TRUE(until([&] { return pointers->lastLayout && pointers->lastLayout->outputWidth == c.encode.width; }));
            EXPECT_TRUE(firstCapture->stopped) << "the capture planned for 1920×1080 is replaced";
        }
        sim->runUntilIdle();
        ASSERT_TRUE(sessionLayout());
        const LayoutPlan plan = *sessionLayout();
        const ContentLayout& l = plan.layout;
        EXPECT_EQ((PixelSize{l.outputWidth, l.outputHeight}), c.encode);
        EXPECT_EQ((PixelRect{l.contentX, l.contentY, l.contentW, l.contentH}), c.picture);
        EXPECT_EQ(*pointers->lastLayout, l) << "the pointer maps by the capture's layout";
        EXPECT_EQ(pointers->lastLayout->mapCursor(480, 270), c.quarter);
        EXPECT_EQ((PixelSize{captures->width, captures->height}), plan.capture);
        EXPECT_EQ((PixelSize{encoders->lastEncoder()->width(), encoders->lastEncoder()->height()}), c.encode);

        // A frame of the new capture, and one the old capture still had on
        // its way: both are encoded at the new size.
        for (PixelSize size : {plan.capture, PixelSize{1920, 1080}}) {
            captures->lastCapture()->onFrame(Frame::create(size.width, size.height, PixelFormat::nv12VideoRange),
                                             MediaTime{1, 60}, {});
            sim->runUntilIdle();
            const EncodeCall last = encoders->lastEncoder()->calls().back();
            EXPECT_EQ((PixelSize{last.width, last.height}), c.encode);
        }
        stop(StopReason::user());
        ASSERT_TRUE(sim->advanceUntil([&] { return !stopping(); }, 50ms, 2s));
    }
}

TEST_F(SessionFixture, TheEncodeSizeIsTheLargestEnabledPanelAndFollowsReceiversSwitchedOnAndOff) {
    startRunning({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));
    auto encodeWidth = [&] { return sessionRun()->video().outWidth(); };

    // A small panel alone does not lower the picture of a receiver that has
    // not told its own.
    peerB.replyToLast(P::buildPeerHello(1, 1, "1.0.0", 1024, 768, 1));
    ASSERT_TRUE(expect(peerB, ControlSubtype::welcome));
    sim->runUntilIdle();
    EXPECT_EQ(encodeWidth(), 1920);
    peerA.replyToLast(P::buildPeerHello(1, 1, "1.0.0", 1920, 1080, 1));
    ASSERT_TRUE(expect(peerA, ControlSubtype::welcome));
    sim->runUntilIdle();
    EXPECT_EQ(encodeWidth(), 1920) << "the 1080p receiver keeps its picture";
    EXPECT_EQ(captures->width, 1920);

    onMain([&] { session->updateDestinations({"127.0.0.3"}); });
    ASSERT_TRUE(until([&] { return captures->width == 1024 && pointers->lastLayout->outputWidth == 1024; }));
    EXPECT_EQ(encodeWidth(), 1024);
    EXPECT_EQ(sessionRun()->video().outHeight(), 768);

    // Switched on again, the 1080p receiver's panel is still known.
    onMain([&] { session->updateDestinations({"127.0.0.2", "127.0.0.3"}); });
    ASSERT_TRUE(until([&] { return captures->width == 1920 && pointers->lastLayout->outputWidth == 1920; }));
    EXPECT_EQ(encodeWidth(), 1920);
    EXPECT_TRUE(log.contains("Telvoria encode size 1024×768 → 1920×1080 (largest enabled panel)"));
}
