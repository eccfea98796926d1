// The X11 pointer tracker against a private Xvfb split into two RandR
// monitors, with the pointer moved by XTest: positions at the mapped place,
// hidden over the other monitor, a new cursor giving a new shape with the
// pixels XFixes reports, keepalive positions of a still pointer, and the
// resend of the last shape. Also the display and the pointer in exact
// pixels, whatever scale the desktop asks its toolkits for.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "XPointerDriver.h"
#include "XvfbServer.h"
#include "pointer/x11/X11PointerTrackerFactory.h"
#include "x11/X11ScreenPicker.h"
#include "support/ScopedEnv.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace telvoria {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the tracker delivered, with when it arrived.
class PointerLog {
public:
    // What the tracker hands out goes to this log.
    std::shared_ptr<PointerSink> sink() {
        struct Forward final : PointerSink {
            PointerLog& log;
            explicit Forward(PointerLog& l) : log(l) {}
            void pointerMoved(const PointerPosition& s) override {
                std::lock_guard lock(log.mutex_);
                log.samples_.push_back({s, Clock::now()});
                log.cv_.notify_all();
            }
            void pointerShapeChanged(const PointerShape& s) override {
                std::lock_guard lock(log.mutex_);
                log.shapes_.push_back(s);
                log.cv_.notify_all();
            }
        };
        if (!sink_) sink_ = std::make_shared<Forward>(*this);
        return sink_;
    }
    // The first sample from index `from` on that satisfies `match`.
    std::optional<PointerTracker::Sample> waitSample(const std::function<bool(const PointerTracker::Sample&)>& match,
                                                    size_t from = 0, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        std::optional<PointerTracker::Sample> found;
        cv_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < samples_.size(); ++i) {
                if (match(samples_[i].first)) {
                    found = samples_[i].first;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool waitShapes(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return shapes_.size() >= n; });
    }
    bool waitSamples(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
    }
    size_t sampleCount() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    Clock::time_point sampleTime(size_t i) {
        std::lock_guard lock(mutex_);
        return samples_.at(i).second;
    }
    PointerTracker::Shape shape(size_t i) {
        std::lock_guard lock(mutex_);
        return shapes_.at(i);
    }

private:
    std::shared_ptr<PointerSink> sink_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<PointerTracker::Sample, Clock::time_point>> samples_;
    std::vector<PointerTracker::Shape> shapes_;
};

// A 2560 x 1080 screen as two 1280 x 1080 monitors; the left one is
// captured into a 1920 x 1080 frame, where it lands 1:1 at x 320.
struct X11PointerFixture : ::testing::Test {
    test::XvfbServer server{2560, 1080};
    test::XPointerDriver driver{server.display()};
    std::vector<uint32_t> ids;
    std::shared_ptr<PointerTracking> tracker;
    PointerLog log;

    void SetUp() override {
        ids = driver.setMonitors({{0, 0, 1280, 1080}, {1280, 0, 1280, 1080}});
        driver.moveTo(640, 540);
        X11PointerTrackerFactory factory(server.display(), SystemClock::shared());
        tracker = factory.make(computeLayout({1280, 1080}, {1920, 1080}, DisplayFitMode::fit).layout, ids[0]);
        ASSERT_TRUE(tracker);
        tracker->start(log.sink());
        ASSERT_TRUE(log.waitSamples(1));
    }
    void TearDown() override {
        if (tracker) tracker->stop();
    }
    static auto at(int x, int y) {
        return [x, y](const PointerTracker::Sample& s) { return s.x == x && s.y == y; };
    }
};

TEST_F(X11PointerFixture, MovesArriveAtTheMappedPlaceAndTheOtherMonitorHidesThePointer) {
    const size_t before = log.sampleCount();
    driver.moveTo(100, 200);
    auto s = log.waitSample(at(320 + 100, 200), before);
    ASSERT_TRUE(s) << "an XTest move reaches the tracker without any timer";
    EXPECT_TRUE(s->visible);

    driver.moveTo(1279, 1079);
    s = log.waitSample(at(320 + 1279, 1079), before);
    ASSERT_TRUE(s) << "bottom-right pixel of the captured monitor";
    EXPECT_TRUE(s->visible);

    driver.moveTo(1300, 10);
    s = log.waitSample(at(320 + 20, 10), before);
    ASSERT_TRUE(s) << "mapped from the monitor it is on";
    EXPECT_FALSE(s->visible) << "not over the captured monitor";
}

TEST_F(X11PointerFixture, ANewCursorIsANewShapeWithThePixelsXFixesReports) {
    ASSERT_TRUE(log.waitShapes(1));
    const PointerTracker::Shape first = log.shape(0);
    EXPECT_EQ(first.id, 1u);

    driver.defineRootCursor(60);  // the hand of the cursor font
    const auto expected = driver.cursorImage();
    ASSERT_TRUE(log.waitShapes(2)) << "picked up by the 100 ms check";
    const PointerTracker::Shape second = log.shape(1);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(second.width, expected.width);
    EXPECT_EQ(second.height, expected.height);
    EXPECT_EQ(second.hotX, expected.hotX);
    EXPECT_EQ(second.hotY, expected.hotY);
    EXPECT_EQ(*second.bgra, expected.bgra);
    EXPECT_NE(*second.bgra, *first.bgra);

    const size_t before = log.sampleCount();
    driver.moveTo(50, 60);
    const auto s = log.waitSample(at(370, 60), before);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->shapeId, 2u) << "positions name the new shape";
}

TEST_F(X11PointerFixture, AStillPointerYieldsFourPositionsASecond) {
    const size_t first = log.sampleCount();
    ASSERT_TRUE(log.waitSamples(first + 4, 3s));
    const double seconds = std::chrono::duration<double>(log.sampleTime(first + 3) - log.sampleTime(first - 1)).count();
    // Four keepalive periods of 250 ms, each late by at most its tick's own latency.
    EXPECT_LT(seconds, 1.2);
    EXPECT_GT(seconds, 0.9);
}

TEST_F(X11PointerFixture, ResendGivesTheSameIdAndBytesAgain) {
    ASSERT_TRUE(log.waitShapes(1));
    tracker->resendLastShape();
    ASSERT_TRUE(log.waitShapes(2));
    EXPECT_EQ(log.shape(1).id, log.shape(0).id);
    EXPECT_EQ(*log.shape(1).bgra, *log.shape(0).bgra);
}

// Xft.dpi and GDK_SCALE tell toolkits how large to draw; the monitor and the
// pointer stay in the server's pixels. The main display comes back at the
// monitor's pixel size, and the pointer on each corner of it lands on the
// same corner of a frame of that size: no pixel lost or added, and row 0 is
// the top row.
TEST(X11PixelGeometry, DisplaySizeAndPointerCornersAreExactAtAnyDesktopScale) {
    struct Case {
        int width, height;
        const char* dpi;       // Xft.dpi on the root window; none when null
        const char* gdkScale;  // GDK_SCALE; unset when null
    };
    const Case cases[] = {
        {1366, 768, "144", nullptr},  // 1.5: 1366 is no whole number of 1.5-pixel points
        {1920, 1080, "96", nullptr},
        {1280, 1024, nullptr, nullptr},
        {2560, 1440, "120", nullptr},  // 1.25
        {1367, 769, "168", nullptr},   // 1.75, both sides odd
        {3200, 1800, "192", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " dpi " + (c.dpi ? c.dpi : "-") +
                     " GDK_SCALE " + (c.gdkScale ? c.gdkScale : "-"));
        test::XvfbServer server(c.width, c.height);
        test::ScopedEnv gdkScale("GDK_SCALE", c.gdkScale);
        if (c.dpi) test::XPainter(server.display()).setResources(std::string("Xft.dpi:\t") + c.dpi + "\n");

        const auto picked = X11ScreenPicker(server.display()).mainDisplay();
        ASSERT_TRUE(std::holds_alternative<CaptureDisplay>(picked));
        const CaptureDisplay display = std::get<CaptureDisplay>(picked);
        EXPECT_EQ(display.size, (PixelSize{c.width, c.height}));

        const ContentLayout layout = computeLayout(display.size, display.size, DisplayFitMode::fit).layout;
        test::XPointerDriver driver(server.display());
        auto tracker = X11PointerTrackerFactory(server.display(), SystemClock::shared()).make(layout, display.displayID);
        ASSERT_TRUE(tracker);
        PointerLog log;
        tracker->start(log.sink());
        const int right = c.width - 1;
        const int bottom = c.height - 1;
        const std::pair<int, int> corners[] = {{0, 0}, {right, 0}, {0, bottom}, {right, bottom}};
        for (const auto& [x, y] : corners) {
            const size_t before = log.sampleCount();
            driver.moveTo(x, y);
            const auto s = log.waitSample(X11PointerFixture::at(x, y), before);
            EXPECT_TRUE(s && s->visible) << "corner " << x << "," << y;
        }
        tracker->stop();
    }
}

TEST(X11Pointer, NoServerGivesNoTrackerNotACrash) {
    X11PointerTrackerFactory factory(":4093", SystemClock::shared());
    EXPECT_EQ(factory.make(ContentLayout{}, std::nullopt), nullptr);
}

TEST(X11Pointer, LosingTheServerStopsEventsQuietly) {
    auto server = std::make_unique<test::XvfbServer>(640, 480);
    X11PointerTrackerFactory factory(server->display(), SystemClock::shared());
    auto tracker = factory.make(computeLayout({640, 480}, {640, 480}, DisplayFitMode::fit).layout, std::nullopt);
    ASSERT_TRUE(tracker);
    PointerLog log;
    tracker->start(log.sink());
    ASSERT_TRUE(log.waitSamples(1));
    const std::string display = server->display();
    test::LogCapture lines;
    server.reset();
    const std::string lost = "Telvoria cursor WARN: X connection to \"" + display + "\" lost — no more pointer events";
    EXPECT_TRUE(test::waitUntil([&] { return lines.contains(lost); }));
    const size_t before = log.sampleCount();
    ASSERT_TRUE(log.waitSamples(before + 2)) << "keepalives go on";
    const auto s = log.waitSample([](const PointerTracker::Sample& x) { return !x.visible; }, before);
    EXPECT_TRUE(s) << "a pointer that cannot be located is hidden";
    tracker->stop();
    EXPECT_EQ(lines.count(lost), 1u);
}

}  // namespace
}  // namespace telvoria
