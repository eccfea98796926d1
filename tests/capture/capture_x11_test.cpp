// The X11 captures against private Xvfb servers: what is drawn must come out
// of the NV12 frames at the layout's place, changes must be reported where
// they happened, and the capture must stay quiet, paced and stoppable.

#include <gtest/gtest.h>
#include <xcb/randr.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "CaptureSources.h"
#include "CapturedFrames.h"
#include "XvfbServer.h"
#include "x11/X11Monitors.h"
#include "capture/x11/X11ScreenCaptureFactory.h"
#include "core/ThreadJoiner.h"
#include "support/ScopedEnv.h"
#include "support/Threads.h"
#include "support/WaitFor.h"

namespace telvoria {
namespace {

using test::ScopedEnv;

using namespace std::chrono_literals;
using test::XPainter;
using test::XvfbServer;
using namespace test;

class X11CaptureEachSource : public ::testing::TestWithParam<SourceCase> {
protected:
    std::unique_ptr<X11ScreenCapture> make(const std::string& display, int width, int height) const {
        return std::make_unique<X11ScreenCapture>(GetParam().kind(), display, width, height);
    }
};

INSTANTIATE_TEST_SUITE_P(X11Capture, X11CaptureEachSource, bothSources(), sourceCaseName);

// The receiver's frame is 1920 x 1080; the capture is asked for the size the
// layout plans, and must put the picture where the layout expects it.
TEST_P(X11CaptureEachSource, DrawnContentLandsWhereTheLayoutPutsIt) {
    for (PixelSize display : {PixelSize{1920, 1080}, PixelSize{2560, 1600}, PixelSize{1280, 1024}}) {
        XvfbServer server(display.width, display.height);
        XPainter painter(server.display());
        drawGrid(painter, display.width, display.height);
        const uint32_t id = mainDisplayID(server.display());
        for (DisplayFitMode mode : {DisplayFitMode::fit, DisplayFitMode::fill, DisplayFitMode::stretch}) {
            SCOPED_TRACE(std::to_string(display.width) + "x" + std::to_string(display.height) + " mode " +
                         std::to_string(int(mode)));
            const LayoutPlan plan = computeLayout(display, {1920, 1080}, mode);
            const auto capture = make(server.display(), plan.capture.width, plan.capture.height);
            FrameLog log;
            ASSERT_FALSE(capture->start(id, log.sink()).has_value());
            ASSERT_TRUE(log.waitFrames(1));
            capture->stop();
            const Captured frame = log.frame(0);
            ASSERT_EQ(frame.width, plan.capture.width);
            ASSERT_EQ(frame.height, plan.capture.height);
            const PixelRect picture = fitRect(display, plan.capture);
            if (plan.stretchContent) {
                EXPECT_EQ(picture, *plan.stretchContent);
            }
            expectGrid(frame, display, picture);
        }
    }
}

class X11CaptureRun : public ::testing::Test {
protected:
    // A 16:10 display into a 16:9 frame: the picture sits between bars, so
    // changed rectangles must carry the offset as well as the scale.
    static constexpr PixelSize kDisplay{2560, 1600};
    static constexpr PixelSize kOutput{1280, 720};

    void SetUp() override {
        server_ = std::make_unique<XvfbServer>(kDisplay.width, kDisplay.height);
        painter_ = std::make_unique<XPainter>(server_->display());
        painter_->fill(0, 0, kDisplay.width, kDisplay.height, 0x404040);
        painter_->sync();
        capture_ = std::make_unique<X11ScreenCapture>(ShmDamageSource::kind(), server_->display(), kOutput.width,
                                                      kOutput.height);
        ASSERT_FALSE(capture_->start(mainDisplayID(server_->display()), log_.sink()).has_value());
        ASSERT_TRUE(log_.waitFrames(1));
    }
    void TearDown() override {
        if (capture_) capture_->stop();
    }

    // Draws a small mark at (x, y) on the display and waits for the frame that
    // reports it as changed. The capture takes damage in the order the server
    // drew it, so every earlier change has been taken by then too. Returns that
    // frame's index.
    std::optional<size_t> markAndWait(int x, int y) {
        const size_t from = log_.count();
        painter_->fill(x, y, kMark, kMark, 0xff00ff);
        painter_->sync();
        const PixelRect picture = fitRect(kDisplay, kOutput);
        const double scale = double(picture.width) / kDisplay.width;
        const double fx = picture.x + (x + kMark / 2.0) * scale;
        const double fy = picture.y + (y + kMark / 2.0) * scale;
        return log_.waitForFrame([&](const Captured& f) { return reportsChangeAt(f, fx, fy); }, from);
    }
    static constexpr int kMark = 8;

    std::unique_ptr<XvfbServer> server_;
    std::unique_ptr<XPainter> painter_;
    std::unique_ptr<X11ScreenCapture> capture_;
    FrameLog log_;
};

TEST_F(X11CaptureRun, StillScreenSendsOnlyTheStartFrame) {
    const Captured first = log_.frame(0);
    ASSERT_EQ(first.changed.size(), 1u);  // the start frame is all new
    EXPECT_EQ(first.changed[0].width, kOutput.width);
    // That no frame comes can only be watched for a while. A capture that sent
    // frames of a still screen would send one within a few 1/60 s slots; 300 ms
    // is 18 of them (and the wait ends at once if a frame does come).
    EXPECT_FALSE(log_.waitFrames(2, 300ms));
    EXPECT_EQ(log_.count(), 1u);
    // Quiet because nothing changed, not because the capture died: a change now
    // is the very next frame.
    ASSERT_EQ(markAndWait(0, 0), 1u);
}

TEST_F(X11CaptureRun, ChangeInACornerIsReportedThereOnly) {
    // Drawn in an application's window, as on a desktop, not on the root.
    const xcb_window_t window = painter_->openWindow(kDisplay.width - 300, kDisplay.height - 200, 300, 200);
    // The window appearing is a change too; it has been taken once a mark drawn
    // after it is reported.
    ASSERT_TRUE(markAndWait(0, 0));
    const size_t before = log_.count();
    painter_->fillIn(window, 300 - 64, 200 - 64, 64, 64, 0xffffff);
    ASSERT_TRUE(log_.waitFrames(before + 1));
    const Captured frame = log_.frame(before);
    const PixelRect picture = fitRect(kDisplay, kOutput);
    const double scale = double(picture.width) / kDisplay.width;
    // The white square's place in the frame.
    const double left = picture.x + (kDisplay.width - 64) * scale;
    const double top = picture.y + (kDisplay.height - 64) * scale;
    const double right = picture.x + picture.width;
    const double bottom = picture.y + picture.height;
    ASSERT_FALSE(frame.changed.empty());
    double minX = 1e9, minY = 1e9, maxX = 0, maxY = 0;
    for (const RectF& r : frame.changed) {
        minX = std::min(minX, r.x);
        minY = std::min(minY, r.y);
        maxX = std::max(maxX, r.x + r.width);
        maxY = std::max(maxY, r.y + r.height);
    }
    EXPECT_LE(minX, left);
    EXPECT_LE(minY, top);
    EXPECT_GE(maxX, right);
    EXPECT_GE(maxY, bottom);
    EXPECT_GE(minX, left - 4);  // nothing far from the square
    EXPECT_GE(minY, top - 4);
    EXPECT_LE(maxX, right + 4);
    EXPECT_LE(maxY, bottom + 4);
    EXPECT_GT(frame.lumaAt(int(left + right) / 2, int(top + bottom) / 2), 230);
}

TEST(X11Capture, AtTheDisplaysOwnSizeChangesUpdateTheFrameExactlyAsAWholeReadWould) {
    // At 1:1 only the damaged part is read and converted again; after changes
    // at odd places and of odd sizes, in colour, the frame must be the one a
    // capture started afresh reads whole.
    constexpr int kW = 640, kH = 480;
    XvfbServer server(kW, kH);
    XPainter painter(server.display());
    drawGrid(painter, kW, kH);
    painter.sync();
    X11ScreenCapture capture(ShmDamageSource::kind(), server.display(), kW, kH);
    FrameLog log;
    ASSERT_FALSE(capture.start(mainDisplayID(server.display()), log.sink()).has_value());
    ASSERT_TRUE(log.waitFrames(1));
    const struct {
        int x, y, w, h;
        uint32_t rgb;
    } changes[] = {{1, 1, 1, 1, 0xff0000}, {101, 57, 33, 17, 0x00ff80}, {600, 440, 40, 40, 0x2040ff},
                   {0, 0, 640, 3, 0xffffff}, {317, 239, 5, 241, 0x808000}};
    for (const auto& c : changes) {
        const size_t before = log.count();
        painter.fill(c.x, c.y, c.w, c.h, c.rgb);
        painter.sync();
        // At 1:1 frame pixels are display pixels. Damage is taken in order: once
        // the last change is reported, nothing earlier is still on its way.
        ASSERT_TRUE(log.waitForFrame(
            [&](const Captured& f) { return reportsChangeAt(f, c.x + c.w / 2.0, c.y + c.h / 2.0); }, before));
    }
    const Captured updated = log.last();
    capture.stop();

    X11ScreenCapture fresh(ShmDamageSource::kind(), server.display(), kW, kH);
    FrameLog freshLog;
    ASSERT_FALSE(fresh.start(mainDisplayID(server.display()), freshLog.sink()).has_value());
    ASSERT_TRUE(freshLog.waitFrames(1));
    const Captured whole = freshLog.frame(0);
    fresh.stop();
    EXPECT_TRUE(updated.luma == whole.luma);
    EXPECT_TRUE(updated.chroma == whole.chroma);
    EXPECT_GT(updated.lumaAt(610, 450), 16);  // the blue square is there
}

TEST_F(X11CaptureRun, BurstOfDamageIsMergedToTheFrameRate) {
    const size_t before = log_.count();
    const auto start = std::chrono::steady_clock::now();
    for (int ms = 0; ms < 100; ++ms) {
        for (int k = 0; k < 5; ++k) {
            const int i = ms * 5 + k;
            painter_->fill((i * 37) % 2400, (i * 53) % 1500, 40, 40, uint32_t(i) * 0x010203);
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms + 1));
    }
    painter_->fill(0, 0, 200, 200, 0xffffff);  // the last change must not be lost
    painter_->sync();
    const double burstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The mark's corner is outside every rectangle of the burst; the frame that
    // reports it ends the burst's frames.
    const auto end = markAndWait(kDisplay.width - 2 * kMark, kDisplay.height - 2 * kMark);
    ASSERT_TRUE(end);
    const size_t frames = *end + 1 - before;
    EXPECT_GE(frames, 1u);
    // The pacer keeps frames on a grid of 1/60 s slots: in any span of k
    // slots at most k + 1 frames. The span runs from the burst's first frame
    // to the one that reports the mark. One more frame when the burst's first
    // frame falls late in a slot of the start frame's grid (the next one may
    // then follow at once), and one more for a frame that arrives late in its
    // slot. A capture that did not merge would send one frame per change,
    // about a hundred.
    const double spanMs = std::chrono::duration<double, std::milli>(log_.frame(*end).arrivedAt -
                                                                    log_.frame(before).arrivedAt)
                              .count();
    const size_t allowed = size_t(spanMs / (1000.0 / 60)) + 3;
    EXPECT_LE(frames, allowed) << "burst took " << burstMs << " ms, its frames came over " << spanMs << " ms";
    const PixelRect picture = fitRect(kDisplay, kOutput);
    EXPECT_GT(log_.last().lumaAt(picture.x + 20, 20), 230);
}

TEST_P(X11CaptureEachSource, LosingTheServerReachesOnError) {
    XvfbServer server(640, 480);
    const auto capture = make(server.display(), 640, 480);
    FrameLog log;
    ASSERT_FALSE(capture->start(mainDisplayID(server.display()), log.sink()).has_value());
    ASSERT_TRUE(log.waitFrames(1));
    const std::string display = server.display();
    server.kill();
    ASSERT_TRUE(log.waitError());
    capture->stop();
    EXPECT_EQ(log.errors(), std::vector<std::string>{"X connection to \"" + display + "\" lost"});
}

// A consumer may stop the capture from its own frame callback, on the
// capture's thread: nothing is delivered after that frame, and the thread,
// which cannot join itself, ends and is joined by ThreadJoiner.
TEST_P(X11CaptureEachSource, StoppedFromItsOwnCallbackItsThreadEndsAndIsJoined) {
    XvfbServer server(640, 480);
    const auto capture = make(server.display(), 640, 480);
    FrameLog log;
    std::promise<std::pair<pid_t, std::string>> thread;  // the callback's thread: its id and name
    // Stops the capture from the frame it delivers, then logs the frame.
    struct StopOnFrame final : ScreenCaptureSink {
        ScreenCapturing& capture;
        std::shared_ptr<ScreenCaptureSink> log;
        std::promise<std::pair<pid_t, std::string>>& thread;
        StopOnFrame(ScreenCapturing& c, std::shared_ptr<ScreenCaptureSink> l, std::promise<std::pair<pid_t, std::string>>& t)
            : capture(c), log(std::move(l)), thread(t) {}
        void frameCaptured(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) override {
            capture.stop();
            log->frameCaptured(frame, pts, changed);
            const pid_t tid = currentThreadId();
            thread.set_value({tid, threadName(tid)});
        }
        void captureFailed(const CaptureError& error) override { log->captureFailed(error); }
    };
    ThreadJoiner::joinAll();
    const uint64_t joinedBefore = ThreadJoiner::joinedCount();
    ASSERT_FALSE(capture->start(mainDisplayID(server.display()), std::make_shared<StopOnFrame>(*capture, log.sink(), thread))
                     .has_value());
    auto ran = thread.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    const auto [tid, name] = ran.get();
    EXPECT_EQ(name, GetParam().threadName);
    EXPECT_TRUE(waitUntil([&] { return ThreadJoiner::joinedCount() > joinedBefore && !threadExists(tid); }));
    capture->stop();  // already stopped: nothing to do
    EXPECT_EQ(log.count(), 1u);
    EXPECT_TRUE(log.errors().empty());
}

TEST(X11Capture, UnknownDisplayIdFailsStart) {
    XvfbServer server(640, 480);
    const uint32_t id = mainDisplayID(server.display());
    const struct {
        SourceCase source;
        std::string message;
    } cases[] = {{kShmDamage, "display " + std::to_string(id + 7) + " not in RandR monitors"},
                 {kGetImage, "X11 screen input unavailable"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.name);
        X11ScreenCapture capture(c.source.kind(), server.display(), 640, 480);
        const auto error = capture.start(id + 7, nullptr);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, CaptureError::Kind::sessionFailed);
        EXPECT_EQ(error->message, c.message);
    }
}

TEST(X11Capture, RefusedAuthorisationSaysNotAuthorized) {
    char dir[] = "/tmp/telvoria-xauth-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string serverAuth = std::string(dir) + "/server";
    const std::string clientAuth = std::string(dir) + "/client";
    // The server accepts only this cookie; our client has none.
    ASSERT_EQ(std::system(("xauth -q -f " + serverAuth + " add :0 MIT-MAGIC-COOKIE-1 "
                           "0123456789abcdef0123456789abcdef 2>/dev/null")
                              .c_str()),
              0);
    std::ofstream(clientAuth).close();
    XvfbServer server(640, 480, {"-auth", serverAuth});
    std::variant<CaptureDisplay, CaptureError> picked;
    std::optional<CaptureError> error;
    {
        ScopedEnv auth("XAUTHORITY", clientAuth.c_str());
        picked = X11ScreenPicker(server.display()).mainDisplay();
        X11ScreenCapture capture(ShmDamageSource::kind(), server.display(), 640, 480);
        error = capture.start(1, nullptr);
    }
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(picked));
    EXPECT_EQ(std::get<CaptureError>(picked).kind, CaptureError::Kind::accessDenied)
        << std::get<CaptureError>(picked).message;
    EXPECT_NE(std::get<CaptureError>(picked).message.find("not authorized"), std::string::npos);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, CaptureError::Kind::accessDenied) << error->message;
}

TEST(X11Capture, NoServerIsAnErrorNotACrash) {
    auto picked = X11ScreenPicker(":4093").mainDisplay();
    ASSERT_TRUE(std::holds_alternative<CaptureError>(picked));
    EXPECT_EQ(std::get<CaptureError>(picked).kind, CaptureError::Kind::serverUnavailable);
}

TEST(X11Factory, PicksThePathTheServerSupports) {
    XvfbServer full(640, 480);
    XvfbServer noShm(640, 480, {"-extension", "MIT-SHM"});
    {
        ScopedEnv env("TELVORIA_CAPTURE", nullptr);
        EXPECT_EQ(X11ScreenCaptureFactory(full.display()).choosePath(), X11CapturePath::shmDamage);
        EXPECT_EQ(X11ScreenCaptureFactory(noShm.display()).choosePath(), X11CapturePath::legacy);
        auto made = X11ScreenCaptureFactory(full.display()).make(1280, 720, true);
        const auto* capture = dynamic_cast<X11ScreenCapture*>(made.get());
        ASSERT_NE(capture, nullptr);
        EXPECT_EQ(capture->sourceKind().setUp, &ShmDamageSource::setUp);
    }
    ScopedEnv env("TELVORIA_CAPTURE", "legacy");
    auto made = X11ScreenCaptureFactory(full.display()).make(1280, 720, false);
    const auto* capture = dynamic_cast<X11ScreenCapture*>(made.get());
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->sourceKind().setUp, &GetImageSource::setUp);
}

// On a server without MIT-SHM the fallback reads the screen about 30 times a
// second and delivers the output size, letterboxed; a still screen is
// delivered once, and a change comes with the bounds of what changed.
TEST(X11LegacyCapture, DeliversTheOutputSizeOnlyWhenThePictureChanged) {
    const PixelSize display{1280, 1024};
    XvfbServer server(display.width, display.height, {"-extension", "MIT-SHM"});
    XPainter painter(server.display());
    drawGrid(painter, display.width, display.height);
    ScopedEnv env("TELVORIA_CAPTURE", nullptr);
    auto capture = X11ScreenCaptureFactory(server.display()).make(961, 541, false);
    const auto* legacy = dynamic_cast<X11ScreenCapture*>(capture.get());
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->sourceKind().setUp, &GetImageSource::setUp);
    FrameLog log;
    ASSERT_FALSE(capture->start(mainDisplayID(server.display()), log.sink()).has_value());
    ASSERT_TRUE(log.waitFrames(1));
    const Captured first = log.last();
    ASSERT_EQ(first.width, 960);
    ASSERT_EQ(first.height, 540);
    EXPECT_TRUE(first.changed.empty()) << "the first frame is new as a whole";
    expectGrid(first, display, fitRect(display, {960, 540}));

    // Half a second is 15 reads of the still screen: none is delivered.
    EXPECT_FALSE(log.waitFrames(2, 500ms));

    // A 64×64 square at (640, 512) on the display is at (480, 270) in the
    // frame, scaled by 0.5 (the display's 1280×1024 fits 540 rows: 675×540
    // at x = 142).
    painter.fill(640, 512, 64, 64, 0xFFFFFF);
    ASSERT_TRUE(log.waitFrames(2));
    const Captured changed = log.last();
    capture->stop();
    ASSERT_EQ(changed.changed.size(), 1u);
    // It holds the square's place in the frame, grown by a pixel or two.
    const RectF r = changed.changed.front();
    const double scale = 540.0 / 1024;
    const RectF square{142 + 640 * scale, 512 * scale, 64 * scale, 64 * scale};
    EXPECT_LE(r.x, square.x);
    EXPECT_LE(r.y, square.y);
    EXPECT_GE(r.x + r.width, square.x + square.width);
    EXPECT_GE(r.y + r.height, square.y + square.height);
    EXPECT_LE(r.width, square.width + 4);
    EXPECT_LE(r.height, square.height + 4);
    EXPECT_GT(changed.lumaAt(int(r.x + r.width / 2), int(r.y + r.height / 2)), 200);
}

}  // namespace
}  // namespace telvoria
