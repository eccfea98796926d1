// The Wayland capture on a private headless GNOME desktop: the share opened
// through the ScreenCast portal with a stored restore token (no dialog), a
// known picture in the frames, only the changed part after a change,
// nothing for a pointer move but its metadata, a revoked permission asked
// for again and refused, and the desktop ending the share.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>

#include "capture/WaylandPainter.h"
#include "capture/portal/PortalScreenCast.h"
#include "support/LogCapture.h"
#include "support/MutterRemoteDesktop.h"
#include "support/TestDir.h"
#include "support/WaitFor.h"
#include "support/WaylandDesktop.h"

namespace telvoria {
namespace {

using namespace std::chrono_literals;
using test::WaylandDesktop;

constexpr const char* kToken = "0f4e8b3a-5c1d-4a7e-9b2f-6d3c8e1a7b40";
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr uint32_t kEscape = 0xff1b;

struct CollectingSink final : ScreenCaptureSink {
    mutable std::mutex mutex;
    FramePtr last;
    std::vector<RectF> lastChanged;
    size_t frames = 0;
    std::optional<CaptureError> failure;
    bool screenChangedCalled = false;

    void frameCaptured(const FramePtr& frame, MediaTime, const std::vector<RectF>& changed) override {
        std::lock_guard lock(mutex);
        last = frame;
        lastChanged = changed;
        ++frames;
    }
    void captureFailed(const CaptureError& error) override {
        std::lock_guard lock(mutex);
        failure = error;
    }
    void screenChanged() override {
        std::lock_guard lock(mutex);
        screenChangedCalled = true;
    }
    size_t count() const {
        std::lock_guard lock(mutex);
        return frames;
    }
};

// A picture with detail everywhere: colour bars over a gradient.
std::vector<uint32_t> knownPicture(int w, int h) {
    static const uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x101010};
    std::vector<uint32_t> rgb(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v = y < h / 2 ? bars[x * 8 / w] : uint32_t(x * 255 / w) << 16 | uint32_t(y * 255 / h) << 8 | 0x80;
            rgb[size_t(y) * w + x] = v;
        }
    return rgb;
}

// PSNR of a frame's luma against the video-range luma of `rgb`.
double lumaPsnr(const Frame& frame, const std::vector<uint32_t>& rgb, int w, int h) {
    const PlaneView luma = frame.plane(0);
    if (luma.width != w || luma.height != h) return 0;
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = rgb[size_t(y) * w + x];
            const int r = int(p >> 16) & 0xff, g = int(p >> 8) & 0xff, b = int(p) & 0xff;
            const double expected = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
            const double d = expected - luma.row(y)[x];
            sum += d * d;
        }
    const double mse = sum / (double(w) * h);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string missingDesktop() {
    const auto missing = WaylandDesktop::missingPrograms();
    if (missing.empty()) return {};
    std::string text = "the Wayland desktop cannot start here, missing:";
    for (const auto& m : missing) text += " " + m;
    return text + " (scripts/deps installs them)";
}

class PortalCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!missingDesktop().empty()) return;
        desktop_ = new WaylandDesktop(kWidth, kHeight);
        painter_ = new test::WaylandPainter(desktop_->waylandDisplay());
        desktop_->grantScreenShare(kToken);
    }
    static void TearDownTestSuite() {
        delete painter_;
        painter_ = nullptr;
        delete desktop_;
        desktop_ = nullptr;
    }
    void SetUp() override {
        if (!desktop_) GTEST_SKIP() << missingDesktop();
        settings_ = std::make_shared<SettingsStore>(dir_ / "settings.json");
        settings_->set(kPortalRestoreTokenKey, kToken);
        cast_ = std::make_shared<PortalScreenCast>(settings_, SystemClock::shared());
    }
    void TearDown() override {
        if (cast_) cast_->detach();
    }

    // mainDisplay, or a failure when it takes longer than a share without
    // a dialog could (a dialog would wait for a user forever).
    std::variant<CaptureDisplay, CaptureError> openShare() {
        auto opened = std::async(std::launch::async, [cast = cast_] { return cast->mainDisplay(); });
        if (opened.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the share did not open within 10 s: did the desktop show its dialog?";
            desktop_->revokeScreenShare(kToken);  // nothing else ends the wait
            return CaptureError{};
        }
        return opened.get();
    }

    static WaylandDesktop* desktop_;
    static test::WaylandPainter* painter_;
    test::TestDir dir_{"wayland-capture"};
    std::shared_ptr<SettingsStore> settings_;
    std::shared_ptr<PortalScreenCast> cast_;
};

WaylandDesktop* PortalCapture::desktop_ = nullptr;
test::WaylandPainter* PortalCapture::painter_ = nullptr;

TEST_F(PortalCapture, KnownPictureThenOnlyTheChangeAndForAPointerMoveNoFrame) {
    const auto picture = knownPicture(painter_->width(), painter_->height());
    painter_->show(picture);

    auto display = openShare();
    ASSERT_TRUE(std::holds_alternative<CaptureDisplay>(display)) << std::get<CaptureError>(display).message;
    EXPECT_EQ(std::get<CaptureDisplay>(display).size, (PixelSize{kWidth, kHeight}));
    EXPECT_TRUE(settings_->getString(kPortalRestoreTokenKey).has_value()) << "the token for the next share is kept";

    auto sink = std::make_shared<CollectingSink>();
    ASSERT_FALSE(cast_->attach(std::get<CaptureDisplay>(display).displayID, {kWidth, kHeight}, sink));
    // The first frame comes at once, even from a still screen (from the
    // picture sent before the capture was attached).
    ASSERT_TRUE(test::waitUntil([&] { return sink->count() >= 1; }, 5s));
    // mutter's first picture of a new share may be of the screen before
    // the window was on it: the picture is drawn again (a corner marker
    // toggled, so each is a change) until a frame shows it.
    double psnr = 0;
    for (int i = 0; i < 10 && psnr < 35.0; ++i) {
        const size_t seen = sink->count();
        painter_->fill(0, 0, 8, 8, i % 2 ? 0xffffff : 0x000000);
        if (!test::waitUntil([&] { return sink->count() > seen; }, 5s)) continue;
        std::lock_guard lock(sink->mutex);
        psnr = lumaPsnr(*sink->last, painter_->picture(), kWidth, kHeight);
    }
    EXPECT_GE(psnr, 35.0);
    // The frame that shows the change (a frame may come first for what was
    // drawn before, the compositor records at its own pace).
    painter_->fill(600, 400, 40, 30, 0x000000);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::lock_guard lock(sink->mutex);
            return sink->last->plane(0).row(415)[620] < 30;
        },
        5s));
    {
        std::lock_guard lock(sink->mutex);
        double area = 0;
        bool covers = false;
        for (const RectF& r : sink->lastChanged) {
            area += r.width * r.height;
            covers |= r.x <= 600 && r.y <= 400 && r.x + r.width >= 640 && r.y + r.height >= 430;
        }
        EXPECT_TRUE(covers);
        EXPECT_LT(area, 0.01 * kWidth * kHeight) << "a small change is a small area";
        EXPECT_GE(lumaPsnr(*sink->last, painter_->picture(), kWidth, kHeight), 35.0);
    }

    // A pointer move makes the compositor send the same pixels with the
    // pointer's metadata: the pointer moves, no frame is made.
    const size_t afterChange = sink->count();
    test::MutterRemoteDesktop input;
    input.movePointer(333, 222);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            painter_->pump();
            const auto c = cast_->cursor()->state();
            return c.known && c.x == 333 && c.y == 222 && c.imageIdentity != 0;
        },
        5s));
    const auto cursor = cast_->cursor()->state();
    EXPECT_TRUE(cursor.visible);
    EXPECT_NE(cursor.imageIdentity, 0u) << "the pointer's image came with its first metadata";
    EXPECT_EQ(cursor.width, 16) << "the window's own pointer image";
    EXPECT_EQ(cursor.hotX, 1);
    ASSERT_TRUE(cursor.bgra);
    EXPECT_EQ(cursor.bgra->size(), size_t(cursor.width) * size_t(cursor.height) * 4);
    EXPECT_EQ(cursor.screen, (PixelSize{kWidth, kHeight}));
    EXPECT_EQ(sink->count(), afterChange);
    EXPECT_TRUE(cast_->cursorAsMetadata());
}

TEST_F(PortalCapture, ARevokedPermissionIsAskedForAgainAndARefusalIsAccessDenied) {
    test::LogCapture log;
    desktop_->revokeScreenShare(kToken);
    test::MutterRemoteDesktop input;
    auto opened = std::async(std::launch::async, [cast = cast_] { return cast->mainDisplay(); });
    // The desktop's dialog comes up; the user dismisses it with Escape.
    while (opened.wait_for(200ms) != std::future_status::ready) {
        static int tries = 0;
        ASSERT_LT(++tries, 50) << "no dialog took the Escape key";
        input.tapKey(kEscape);
    }
    const auto result = opened.get();
    desktop_->grantScreenShare(kToken);  // for the tests after
    ASSERT_TRUE(std::holds_alternative<CaptureError>(result));
    EXPECT_EQ(std::get<CaptureError>(result).kind, CaptureError::Kind::accessDenied);
    EXPECT_EQ(std::get<CaptureError>(result).message, "the user chose not to share the screen");
    EXPECT_TRUE(log.contains("no longer holds the permission to share the screen"));
    EXPECT_FALSE(settings_->getString(kPortalRestoreTokenKey).has_value()) << "a refused token is not kept";
}

// Last in the suite: the desktop is left without its portal side. (One
// desktop per test process: GLib keeps one session bus connection per
// process, which a second private bus would find closed.)
TEST_F(PortalCapture, TheDesktopEndingTheShareStopsTheCapture) {
    auto sink = std::make_shared<CollectingSink>();
    const auto attached = cast_->attach(0, {kWidth, kHeight}, sink);
    ASSERT_FALSE(attached) << attached->message;
    // The portal's desktop side goes away, as when the user stops sharing
    // from the desktop: mutter ends the session and removes its stream.
    desktop_->stopProcess("portal-gnome");
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::lock_guard lock(sink->mutex);
            return sink->failure.has_value();
        },
        10s));
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->failure->kind, CaptureError::Kind::connectionLost);
    EXPECT_NE(sink->failure->message.find("desktop"), std::string::npos) << sink->failure->message;
}

}  // namespace
}  // namespace telvoria
