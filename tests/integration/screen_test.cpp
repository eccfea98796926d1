// telvoria-send mirroring a private Xvfb display to telvoria-receiver, all as
// real processes: the decoded picture against the screen, a change on screen
// reaching the receiver, the protected-content notice of the test mode, and
// the two cases that must not look like protected video: a dark scene, and
// an X server that goes away.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "capture/RandrClient.h"
#include "capture/XorgDummyServer.h"
#include "capture/XvfbServer.h"
#include "core/L10n.h"
#include "support/ChildProcess.h"
#include "support/PngReader.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"

using namespace telvoria;
using namespace telvoria::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kStatusPrefix = "Telvoria status: ";
#ifdef TELVORIA_SANITIZED_BUILD
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

std::string en(const char* key) { return L10n::tr(key, L10n::Language::english); }

// telvoria-xdemo drawing a scene on `display`; returns once the scene is on the screen.
std::unique_ptr<ChildProcess> paintScene(const TestDir& dir, const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), {"--display", display});
    auto scene = std::make_unique<ChildProcess>(TELVORIA_XDEMO_PATH, args, (dir / "xdemo.log").string());
    EXPECT_TRUE(scene->waitForOutput("telvoria-xdemo: scene painted"));
    return scene;
}

// telvoria-receiver on address:9400, and telvoria-send mirroring `display` to it.
struct Mirror {
    const TestDir& dir;
    std::unique_ptr<ChildProcess> receiver;
    std::unique_ptr<ChildProcess> sender;
    nlohmann::json summary;
    std::string receiverLog;
    std::string senderLog;
    std::string senderErrors;

    // `env` sets (or, with nullptr, removes) variables for the sender only; the
    // protected-content test mode is off unless it asks for it.
    Mirror(const TestDir& dir, const std::string& display, const std::string& address, std::vector<std::string> senderArgs,
           const std::map<std::string, const char*>& env, int snapshotEvery)
        : dir(dir) {
        fs::create_directories(dir / "snapshots");
        receiver = std::make_unique<ChildProcess>(
            TELVORIA_RECEIVER_PATH,
            std::vector<std::string>{"--bind", address + ":9400", "--summary-json", (dir / "summary.json").string(),
                                     "--snapshot-dir", (dir / "snapshots").string(), "--snapshot-every",
                                     std::to_string(snapshotEvery), "--snapshot-pointer", "off"},
            (dir / "receiver.log").string());
        EXPECT_TRUE(receiver->waitForOutput("receiver: listening on")) << receiver->output();
        const std::string noSoundServer = "unix:" + (std::filesystem::path(dir.path()) / "no-sound-server").string();
        std::map<std::string, const char*> all{{"DISPLAY", display.c_str()},
                                               {"XDG_CONFIG_HOME", dir.path().c_str()},
                                               {"LANGUAGE", "en"},
                                               {"TELVORIA_DRM_TEST", nullptr},
                                               // These runs are about the picture: no sound server,
                                               // and never the user's.
                                               {"PULSE_SERVER", noSoundServer.c_str()}};
        for (const auto& [name, value] : env) all[name] = value;
        std::deque<ScopedEnv> scoped;
        for (const auto& [name, value] : all) scoped.emplace_back(name, value);
        senderArgs.push_back(address);
        senderArgs.insert(senderArgs.begin(), "--verbose");  // the diagnostic lines are read
        sender = std::make_unique<ChildProcess>(TELVORIA_SEND_PATH, senderArgs, (dir / "send.log").string());
    }

    // Waits for the sender to exit, then for the receiver to have handled its
    // three GOODBYEs (the last thing a sender sends) before the receiver stops
    // and writes its summary.
    void finish(int expectedExit = 0) {
        EXPECT_EQ(sender->wait(60s), expectedExit);
        EXPECT_TRUE(receiver->waitForOutputCount("receiver: GOODBYE from", 3)) << receiver->output();
        receiver->signal(SIGTERM);
        EXPECT_EQ(receiver->wait(), 0);
        std::ifstream in(dir / "summary.json");
        summary = nlohmann::json::parse(in, nullptr, false);
        receiverLog = receiver->output();
        senderLog = sender->output();
        std::ifstream err(dir / "send.log.err");
        senderErrors.assign(std::istreambuf_iterator<char>(err), {});
    }
    std::vector<std::string> snapshots() const {
        std::vector<std::string> out;
        for (const auto& s : summary["video"]["snapshots"]) out.push_back(s.get<std::string>());
        return out;
    }
    int controlCount(const char* subtype) const {
        auto it = summary["control"].find(subtype);
        return it == summary["control"].end() ? 0 : it->get<int>();
    }
};

// The statuses the sender showed, in order; it logs each one.
std::vector<std::string> statuses(const std::string& senderLog) {
    std::vector<std::string> out;
    std::istringstream in(senderLog);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(kStatusPrefix, 0) == 0) out.push_back(line.substr(kStatusPrefix.size()));
    }
    return out;
}

bool isProtectedStatus(const std::string& status) {
    return status == en("status_protected") || status == en("status_protected_blocked") ||
           status == en("status_protected_stopped");
}

// The root window as luma, read straight from the X server.
std::vector<uint8_t> screenLuma(XPainter& x, int w, int h) {
    std::vector<uint8_t> luma(size_t(w) * h);
    for (int y0 = 0; y0 < h; y0 += 64) {
        const int rows = std::min(64, h - y0);
        auto cookie = xcb_get_image(x.connection(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), 0, int16_t(y0), uint16_t(w),
                                    uint16_t(rows), ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(x.connection(), cookie, nullptr);
        if (!reply) return {};
        const uint8_t* px = xcb_get_image_data(reply);
        for (int i = 0; i < w * rows; ++i) {
            const uint8_t b = px[i * 4], g = px[i * 4 + 1], r = px[i * 4 + 2];
            luma[size_t(y0) * w + i] = uint8_t((299 * r + 587 * g + 114 * b) / 1000);
        }
        std::free(reply);
    }
    return luma;
}

double lumaPsnr(const std::vector<uint8_t>& expected, const RgbImage& got) {
    double sum = 0;
    for (int y = 0; y < got.height; ++y) {
        for (int x = 0; x < got.width; ++x) {
            const double d = double(expected[size_t(y) * got.width + x]) - got.luma(x, y);
            sum += d * d;
        }
    }
    const double mse = sum / (double(got.width) * got.height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// White pixels (text) inside the middle of the frame.
int whiteInMiddle(const RgbImage& img) {
    int n = 0;
    for (int y = img.height * 3 / 10; y < img.height * 7 / 10; y += 2)
        for (int x = img.width / 5; x < img.width * 4 / 5; x += 2) n += img.luma(x, y) > 200 ? 1 : 0;
    return n;
}

double meanLuma(const RgbImage& img) {
    double sum = 0;
    for (int y = 0; y < img.height; y += 4)
        for (int x = 0; x < img.width; x += 4) sum += img.luma(x, y);
    return sum / (double((img.width + 3) / 4) * ((img.height + 3) / 4));
}

}  // namespace

TEST(ScreenMirror, DecodedPictureMatchesTheScreenAndFollowsAChange) {
    XvfbServer xvfb(1920, 1080);
    TestDir dir("screen");
    auto scene = paintScene(dir, xvfb.display(), {"--fps", "0"});
    XPainter painter(xvfb.display());
    const auto expected = screenLuma(painter, 1920, 1080);
    ASSERT_FALSE(expected.empty());

    Mirror m(dir, xvfb.display(), "127.0.0.2", {"--fit", "fit", "--duration", "5"}, {}, 1);
    // The first picture, always kept as a snapshot, is from before the change.
    ASSERT_TRUE(m.receiver->waitForOutput("receiver: decoded 1 frame", 30s)) << m.receiver->output();
    painter.fill(1700, 40, 200, 150, 0xFFFFFF);  // a change in the top right corner
    painter.sync();
    m.finish();

    const auto snaps = m.snapshots();
    ASSERT_GE(snaps.size(), 2u) << m.summary.dump(2);
    EXPECT_EQ(m.summary["video"]["decodeErrors"], 0);
    auto first = readPng(snaps.front());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->width, 1920);
    const double psnr = lumaPsnr(expected, *first);
    EXPECT_GE(psnr, 35.0) << "decoded luma against the screen";
    auto last = readPng(snaps.back());
    ASSERT_TRUE(last);
    EXPECT_GT(last->luma(1800, 110), 230) << "the white rectangle reached the receiver";
    EXPECT_LT(first->luma(1800, 110), 200);
}

// An X server without MIT-SHM: the legacy capture reads the still screen 30
// times a second, yet only its first picture is encoded, then refined and
// kept alive, as on the main path (no 90 frames in 3 s).
TEST(ScreenMirror, AStillScreenOnTheLegacyCaptureIsEncodedOnceThenRefined) {
    XvfbServer xvfb(1920, 1080, {"-extension", "MIT-SHM"});
    TestDir dir("legacy-still");
    auto scene = paintScene(dir, xvfb.display(), {"--fps", "0"});
    Mirror m(dir, xvfb.display(), "127.0.0.54", {"--no-sound", "--duration", "3"}, {}, 1000);
    m.finish();
    ASSERT_NE(m.senderLog.find("Telvoria legacy capture ON"), std::string::npos) << m.senderLog;
    EXPECT_EQ(m.summary["video"]["decodeErrors"], 0);
    // The picture, the keyframe for the answer, five refinement passes and a
    // keepalive keyframe every 1.5 s.
    EXPECT_LE(m.summary["video"]["frames"].get<int>(), 12) << m.summary.dump(2);
    EXPECT_NE(m.senderLog.find("Telvoria legacy frame n=1 "), std::string::npos);
    EXPECT_EQ(m.senderLog.find("Telvoria legacy frame n=120 "), std::string::npos) << "delivered once, not 30 times a second";
}

TEST(ScreenMirror, BlankedVideoShowsTheNoticeAndItLeavesAfterwards) {
    XvfbServer xvfb(1920, 1080);
    TestDir dir("notice");
    auto scene = paintScene(dir, xvfb.display(), {"--scene", "blanked", "--fps", "30", "--black-for", "5"});
    Mirror m(dir, xvfb.display(), "127.0.0.2", {"--duration", "9"}, {{"TELVORIA_DRM_TEST", "1"}}, 10);
    m.finish();
    EXPECT_NE(m.senderLog.find("Telvoria DRM_TEST on"), std::string::npos);
    const auto snaps = m.snapshots();
    ASSERT_GE(snaps.size(), 5u) << m.summary.dump(2);
    std::vector<int> white;
    for (const auto& s : snaps) {
        auto img = readPng(s);
        ASSERT_TRUE(img);
        white.push_back(whiteInMiddle(*img));
    }
    EXPECT_EQ(white.front(), 0) << "no notice at first";
    auto withNotice = std::find_if(white.begin(), white.end(), [](int n) { return n > 200; });
    ASSERT_NE(withNotice, white.end()) << "the notice appears";
    EXPECT_LT(white.back(), 50) << "and leaves once the black area is gone";
    const std::string picked = snaps[size_t(withNotice - white.begin())];
    if (const char* keep = std::getenv("TELVORIA_KEEP_NOTICE_PNG")) fs::copy_file(picked, keep, fs::copy_options::overwrite_existing);
}

// Without the detector's test mode nothing on X11 can tell protected video:
// a screen that stays dark is just a dark screen.
TEST(ScreenMirror, DarkSceneHeldForTenSecondsSendsNoNoticeAndKeepsTheStatus) {
    XvfbServer xvfb(1280, 720);
    TestDir dir("dark");
    auto scene = paintScene(dir, xvfb.display(), {"--scene", "dark", "--fps", "30"});
    Mirror m(dir, xvfb.display(), "127.0.0.50", {}, {}, 100);
    ASSERT_TRUE(m.receiver->waitForOutput("receiver: decoded 1 frame", 30s)) << m.receiver->output();
    ASSERT_TRUE(m.sender->waitForOutput(kStatusPrefix + en("status_sending"))) << m.sender->output();

    // The observation window: the dark screen mirrored for 10 s, counted by
    // the sender's own PINGs, one a second (11 of them span at least 10 s).
    const size_t statusesBefore = statuses(m.sender->output()).size();
    const size_t pingsBefore = m.receiver->outputCount("receiver: PING from");
    ASSERT_TRUE(m.receiver->waitForOutputCount("receiver: PING from", pingsBefore + 11, 30s));
    EXPECT_EQ(statuses(m.sender->output()).size(), statusesBefore) << m.sender->output();
    m.sender->signal(SIGINT);
    m.finish(0);

    EXPECT_EQ(m.controlCount("CONTENT_NOTICE"), 0);
    EXPECT_TRUE(m.summary["contentNotices"].empty());
    EXPECT_EQ(m.receiverLog.find("CONTENT_NOTICE"), std::string::npos);
    EXPECT_EQ(m.senderLog.find("CONTENT_NOTICE"), std::string::npos) << m.senderLog;
    for (const auto& status : statuses(m.senderLog)) EXPECT_FALSE(isProtectedStatus(status)) << status;
    EXPECT_EQ(statuses(m.senderLog).back(), en("ready"));
    EXPECT_NE(m.senderLog.find("Telvoria: stop reason=quit → GOODBYE"), std::string::npos);
    EXPECT_EQ(m.senderErrors, "");

    // The receiver really got the dark picture, all through the window.
    EXPECT_EQ(m.summary["video"]["decodeErrors"], 0);
    EXPECT_GE(m.summary["video"]["frames"].get<int>(), 30) << m.summary.dump(2);
    const auto snaps = m.snapshots();
    ASSERT_FALSE(snaps.empty());
    auto last = readPng(snaps.back());
    ASSERT_TRUE(last);
    EXPECT_LT(meanLuma(*last), 30.0);
}

// A resolution changed while streaming, on an X server whose RandR changes
// the screen for real (Xorg's dummy driver; Xvfb refuses any other size): the
// capture follows within half a second, with the pointer's layout and a
// keyframe, and again when the resolution goes back.
TEST(ScreenMirror, ResolutionChangedWhileStreamingIsFollowed) {
    TestDir dir("resolution");
    XorgDummyServer xorg(dir / "xorg");
    RandrClient randr(xorg.display());
    ASSERT_TRUE(randr.hasOutput());
    auto scene = paintScene(dir, xorg.display(), {"--fps", "30"});
    Mirror m(dir, xorg.display(), "127.0.0.52", {"--no-sound", "--duration", "5"}, {}, 60000);
    ASSERT_TRUE(m.receiver->waitForOutput("receiver: decoded 10 frames", 30s)) << m.receiver->output();

    const std::string restart = "Telvoria: screen changed — capture restarts for the new layout";
    struct Step {
        int width, height;
        const char* layout;
    };
    const Step steps[] = {{1280, 720, "Telvoria cursor layout: display 1280×720"},
                          {1920, 1080, "Telvoria cursor layout: display 1920×1080"}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        const size_t layoutsBefore = m.sender->outputCount(steps[i].layout);
        const auto changedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(randr.setMode(steps[i].width, steps[i].height)) << steps[i].width;
        ASSERT_TRUE(m.sender->waitForOutputCount(steps[i].layout, layoutsBefore + 1)) << m.sender->output();
        const auto followedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changedAt).count();
        std::printf("resolution %dx%d followed in %lld ms\n", steps[i].width, steps[i].height, (long long)followedMs);
        EXPECT_LE(followedMs, kSanitizedBuild ? 1500 : 500) << steps[i].width << "x" << steps[i].height;
        EXPECT_EQ(m.sender->outputCount(restart), i + 1) << m.sender->output();
        // The next change comes once the restarted capture runs.
        ASSERT_TRUE(m.sender->waitForOutputCount("Telvoria: capture path", i + 2)) << m.sender->output();
    }
    m.finish();
    EXPECT_NE(m.senderLog.find("Telvoria: IDR now (screen-change)"), std::string::npos) << m.senderLog;
    EXPECT_EQ(m.summary["video"]["decodeErrors"], 0);
    for (const auto& status : statuses(m.senderLog)) EXPECT_EQ(status.find("Stopped"), std::string::npos) << status;
}

// A capture that loses its X server is a failure to capture, not protected
// video: the program says so, says goodbye, and exits with status 1.
TEST(ScreenMirror, XServerKilledMidSessionStopsWithTheCaptureFailedStatus) {
    XvfbServer xvfb(1280, 720);
    TestDir dir("xkill");
    auto scene = paintScene(dir, xvfb.display(), {"--fps", "30"});
    Mirror m(dir, xvfb.display(), "127.0.0.51", {}, {}, 60000);
    ASSERT_TRUE(m.receiver->waitForOutput("receiver: decoded 10 frames", 30s)) << m.receiver->output();
    xvfb.kill();
    m.finish(1);

    const std::string lostPrefix = "Telvoria capture stopped — connection lost: ";
    const auto lostAt = m.senderLog.find(lostPrefix);
    ASSERT_NE(lostAt, std::string::npos) << m.senderLog;
    const auto whyAt = lostAt + lostPrefix.size();
    const std::string why = m.senderLog.substr(whyAt, m.senderLog.find('\n', whyAt) - whyAt);
    EXPECT_NE(why.find(xvfb.display()), std::string::npos) << why;
    EXPECT_NE(m.senderLog.find("Telvoria: stop reason=capture: " + why + " → GOODBYE"), std::string::npos) << m.senderLog;
    const std::string failed = "Stopped — the screen could not be captured: " + why;
    EXPECT_EQ(failed, L10n::format("status_capture_failed", L10n::Language::english, {why}));
    EXPECT_EQ(m.senderErrors, "telvoria-send: " + failed + "\n");
    const auto shown = statuses(m.senderLog);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), failed);
    for (const auto& status : shown) EXPECT_FALSE(isProtectedStatus(status)) << status;

    EXPECT_EQ(m.controlCount("GOODBYE"), 3);
    EXPECT_EQ(m.controlCount("CONTENT_NOTICE"), 0);
    EXPECT_EQ(m.senderLog.find("CONTENT_NOTICE"), std::string::npos);
}
