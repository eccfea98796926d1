// A screen that changes under a running session: the capture follows it.

#include "SessionFixture.h"

using namespace telvoria;
using namespace telvoria::test;

// The new portrait source is fitted by height into the encode size, which stays 1920×1080: 1080
// tall, so the width scales to 1080 × 1080 / 1920 ≈ 608, below the 700 checked.
TEST_F(SessionFixture, AScreenChangeRestartsTheCaptureForTheNewLayoutWithItsPointerAndAKeyframe) {
    startRunning();
    auto first = captures->lastCapture();
    ASSERT_TRUE(first && first->started);
    EXPECT_EQ(pointers->lastLayout->sourceWidth, 1920);
    // A frame of the old screen, so that the keyframe can come at once.
    first->onFrame(Frame::create(1920, 1080, PixelFormat::nv12VideoRange), MediaTime{0, 60}, {});
    // Lets the first frame be encoded before the counts are taken, so later waits see only encodes
    // caused by the change.
    sim->runUntilIdle();
    // Baselines for the waits below, so a new encode call and a new pointer tracker are told apart
    // from earlier ones.
    const size_t encodes = encoders->lastEncoder()->calls().size();
    const int trackers = pointers->made;

    // A portrait monitor of 1080×1920 is now the primary one.
    screens->display = CaptureDisplay{9, {1080, 1920}};
    // One screen change stops the old capture, starts a new one, rebuilds the pointer tracker for
    // display 9 and asks for a keyframe.
    first->onScreenChanged();
    ASSERT_TRUE(until([&] { return captures->lastCapture() != first && captures->lastCapture()->started; }));
    EXPECT_TRUE(first->stopped);
    ASSERT_TRUE(until([&] { return pointers->made == trackers + 1; }));
    EXPECT_EQ(pointers->lastDisplayID, 9u);
    EXPECT_EQ(pointers->lastLayout->sourceWidth, 1080);
    EXPECT_EQ(pointers->lastLayout->sourceHeight, 1920);
    ASSERT_TRUE(sessionLayout());
    EXPECT_EQ(sessionLayout()->layout, *pointers->lastLayout);
    EXPECT_EQ(pointers->lastLayout->contentH, 1080) << "fitted into the unchanged 1920×1080 encode size";
    EXPECT_LT(pointers->lastLayout->contentW, 700);
    // The new capture is opened at the size the session's layout chose, not at the raw display
    // size.
    EXPECT_EQ(captures->width, sessionLayout()->capture.width);
    EXPECT_EQ(captures->height, sessionLayout()->capture.height);
    ASSERT_TRUE(until([&] { return encoders->lastEncoder()->calls().size() > encodes; }));
    EXPECT_TRUE(encoders->lastEncoder()->calls().back().keyframe);
    EXPECT_TRUE(running());

    // The new capture's frames flow into the same encoder.
    captures->lastCapture()->onFrame(Frame::create(captures->width, captures->height, PixelFormat::nv12VideoRange),
                                     MediaTime{1, 60}, {});
    sim->runUntilIdle();
    // The encoder keeps the 1920 width, so frames of the new capture go to the encoder that was
    // already there.
    EXPECT_EQ(encoders->lastEncoder()->calls().back().width, 1920);
}

// startError is set before the change, so the restart of the capture fails and ends the run.
TEST_F(SessionFixture, AScreenThatCannotBeCapturedAnyMoreEndsTheRunWithTheCaptureFailedStatus) {
    startRunning();
    auto first = captures->lastCapture();
    captures->startError = CaptureError{CaptureError::Kind::noDisplay, "no usable monitor"};
    first->onScreenChanged();
    ASSERT_TRUE(until([&] { return !running(); }));
    EXPECT_TRUE(first->stopped);
    // Gives the last GOODBYE its time, so the stop can finish and the status is checked only after
    // stopping ends.
    sim->advance(250ms);  // the last GOODBYE
    ASSERT_TRUE(until([&] { return !stopping(); }));
    EXPECT_EQ(session->state().status.get(), L10n::format("status_capture_failed", {"no usable monitor"}));
}
