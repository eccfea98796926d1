// telvoria-send mirroring a private Xvfb display to telvoria-receiver on
// 127.0.0.2, all as real processes: the decoded picture against the screen,
// a change on screen reaching the receiver, and the protected-content notice.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture/XvfbServer.h"
#include "support/ChildProcess.h"
#include "support/PngReader.h"

using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

struct Mirror {
    fs::path dir;
    std::unique_ptr<ChildProcess> receiver;
    std::unique_ptr<ChildProcess> sender;
    nlohmann::json summary;
    std::string senderLog;

    Mirror(const std::string& name, const std::string& display, const std::vector<std::string>& senderArgs,
           const std::vector<std::pair<std::string, std::string>>& env, int snapshotEvery) {
        dir = fs::temp_directory_path() / ("telvoria-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "snapshots");
        receiver = std::make_unique<ChildProcess>(
            TELVORIA_RECEIVER_PATH,
            std::vector<std::string>{"--bind", "127.0.0.2:9400", "--summary-json", (dir / "summary.json").string(),
                                     "--snapshot-dir", (dir / "snapshots").string(), "--snapshot-every",
                                     std::to_string(snapshotEvery)},
            (dir / "receiver.log").string());
        EXPECT_TRUE(receiver->waitForOutput("receiver: listening on"));
        setenv("DISPLAY", display.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        // No sound server: these runs are about the picture, and never reach the user's sound server.
        setenv("PULSE_SERVER", ("unix:" + (dir / "no-sound-server").string()).c_str(), 1);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        sender = std::make_unique<ChildProcess>(TELVORIA_SEND_PATH, senderArgs, (dir / "send.log").string());
        for (auto& [k, v] : env) unsetenv(k.c_str());
    }
    void finish() {
        EXPECT_EQ(sender->wait(std::chrono::seconds(60)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receiver->signal(SIGTERM);
        EXPECT_EQ(receiver->wait(), 0);
        std::ifstream in(dir / "summary.json");
        summary = nlohmann::json::parse(in, nullptr, false);
        std::ifstream log(dir / "send.log");
        senderLog.assign(std::istreambuf_iterator<char>(log), {});
    }
    std::vector<std::string> snapshots() const {
        std::vector<std::string> out;
        for (const auto& s : summary["video"]["snapshots"]) out.push_back(s.get<std::string>());
        return out;
    }
};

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

}  // namespace

TEST(ScreenMirror, DecodedPictureMatchesTheScreenAndFollowsAChange) {
    XvfbServer xvfb(1920, 1080);
    ChildProcess scene(TELVORIA_XDEMO_PATH, {"--display", xvfb.display(), "--fps", "0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    XPainter painter(xvfb.display());
    const auto expected = screenLuma(painter, 1920, 1080);
    ASSERT_FALSE(expected.empty());

    Mirror m("screen", xvfb.display(), {"--fit", "fit", "--duration", "5", "127.0.0.2"}, {}, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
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

TEST(ScreenMirror, BlankedVideoShowsTheNoticeAndItLeavesAfterwards) {
    XvfbServer xvfb(1920, 1080);
    ChildProcess scene(TELVORIA_XDEMO_PATH,
                       {"--display", xvfb.display(), "--scene", "blanked", "--fps", "30", "--black-for", "5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Mirror m("notice", xvfb.display(), {"--duration", "9", "127.0.0.2"}, {{"TELVORIA_DRM_TEST", "1"}}, 10);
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
