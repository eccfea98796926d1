// A running X11 capture and a screen that changes under it, on a private
// Xvfb: RandR's events are watched, and a change is reported once they
// settle, only when the main display is no longer the one captured.

#include <gtest/gtest.h>
#include <xcb/randr.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>

#include "CaptureSources.h"
#include "CapturedFrames.h"
#include "RandrClient.h"
#include "XvfbServer.h"
#include "capture/x11/ScreenChangeWatch.h"
#include "x11/X11Connection.h"
#include "x11/X11Monitors.h"

namespace telvoria {
namespace {

using namespace std::chrono_literals;
using test::RandrClient;
using test::XvfbServer;

class X11ScreenChangeEachSource : public ::testing::TestWithParam<test::SourceCase> {};

INSTANTIATE_TEST_SUITE_P(X11ScreenChange, X11ScreenChangeEachSource, test::bothSources(), test::sourceCaseName);

TEST_P(X11ScreenChangeEachSource, StaysQuietWhileTheMainDisplayStaysTheSame) {
    XvfbServer server(640, 480);
    RandrClient randr(server.display());
    ASSERT_TRUE(randr.hasOutput());
    X11ScreenCapture capture(GetParam().kind(), server.display(), 640, 480);
    std::atomic<int> changes{0};
    struct CountChanges final : ScreenCaptureSink {
        std::atomic<int>& changes;
        explicit CountChanges(std::atomic<int>& c) : changes(c) {}
        void frameCaptured(const FramePtr&, MediaTime, const std::vector<RectF>&) override {}
        void captureFailed(const CaptureError&) override {}
        void screenChanged() override { ++changes; }
    };
    ASSERT_FALSE(capture.start(test::mainDisplayID(server.display()), std::make_shared<CountChanges>(changes)).has_value());
    // The settling takes 60 ms; 300 ms is ample for the comparison to have run.
    for (int i = 0; i < 2; ++i) {
        randr.touchPrimary();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(changes.load(), 0);
    capture.stop();
}

// This Xvfb cannot change its resolution (RandR refuses a new screen size),
// so a real change is played by a watch that captured another monitor than
// the server's main one: the server's events must make it say so, once,
// within the settling time.
TEST(X11ScreenChange, SettledEventsReportAMainDisplayOtherThanTheCapturedOneOnce) {
    XvfbServer server(640, 480);
    RandrClient randr(server.display());
    auto opened = X11Connection::open(server.display());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<X11Connection>>(opened));
    const auto& connection = *std::get<std::unique_ptr<X11Connection>>(opened);
    const auto main = mainMonitor(listMonitors(connection));
    ASSERT_TRUE(main);
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "captured 800x600" : "captured the main display");
        X11Monitor captured = *main;
        if (stale) captured.width = 800, captured.height = 600;
        auto watch = ScreenChangeWatch::create(connection, captured);
        ASSERT_TRUE(watch);
        // Times are the test's own: the watch only compares them.
        MonoTime now(1s);
        // Everything the server sent this connection before a round trip is
        // queued once its reply is in.
        const auto takeEvents = [&] {
            std::free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
            int taken = 0;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
                if (watch->takeEvent(event, now)) ++taken;
                std::free(event);
            }
            return taken;
        };
        randr.touchPrimary();
        const int randrEvents = takeEvents();
        int reported = 0;
        const Duration settle = ScreenChangeWatch::kSettle;
        for (const MonoTime at : {now, now + settle / 2, now + settle}) {
            if (watch->settledChange(connection, at)) ++reported;
        }
        EXPECT_GT(randrEvents, 0);
        EXPECT_EQ(reported, stale ? 1 : 0);
        // Once reported, later events report nothing more.
        now += 10 * ScreenChangeWatch::kSettle;
        randr.touchPrimary();
        takeEvents();
        EXPECT_FALSE(watch->settledChange(connection, now + ScreenChangeWatch::kSettle));
    }
}

}  // namespace
}  // namespace telvoria
