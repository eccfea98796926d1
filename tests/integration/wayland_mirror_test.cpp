// telvoria-send on a private headless GNOME desktop, mirroring to
// telvoria-receiver, all as real processes: on a Wayland session the sender
// picks the portal by itself, opens the share with the stored restore
// token (no dialog), and the known picture, the pointer moved through
// mutter's remote-desktop API and the sound (PipeWire's PulseAudio server)
// reach the receiver; a revoked permission asks
// again and a refusal ends the start with its status; without the portal,
// one line says what to install and nothing is streamed.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/WaylandPainter.h"
#include "support/ChildProcess.h"
#include "support/MutterRemoteDesktop.h"
#include "support/PngReader.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"
#include "support/WaylandDesktop.h"

using namespace telvoria;
using namespace telvoria::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "3b9d2c71-8e0a-4f5b-a6c4-1d7e9f20b385";
constexpr const char* kAddress = "127.0.0.21";

std::vector<uint32_t> knownPicture(int w, int h) {
    static const uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x101010};
    std::vector<uint32_t> rgb(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            rgb[size_t(y) * w + x] =
                y < h / 2 ? bars[x * 8 / w] : uint32_t(x * 255 / w) << 16 | uint32_t(y * 255 / h) << 8 | 0x80;
    return rgb;
}

double lumaPsnr(const std::vector<uint32_t>& rgb, const RgbImage& got) {
    double sum = 0;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const uint32_t p = rgb[size_t(y) * got.width + x];
            const double expected = (299 * ((p >> 16) & 0xff) + 587 * ((p >> 8) & 0xff) + 114 * (p & 0xff)) / 1000.0;
            const double d = expected - got.luma(x, y);
            sum += d * d;
        }
    const double mse = sum / (double(got.width) * got.height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

TEST(WaylandMirror, PictureAndPointerArriveARefusalAndAMissingPortalFailTheStart) {
    if (const auto missing = WaylandDesktop::missingPrograms(); !missing.empty())
        GTEST_SKIP() << "the Wayland desktop cannot start here, missing " << missing.front() << " (scripts/deps)";
    WaylandDesktop desktop(1920, 1080);
    WaylandPainter painter(desktop.waylandDisplay());
    const auto picture = knownPicture(painter.width(), painter.height());
    painter.show(picture);
    desktop.grantScreenShare(kToken);

    TestDir dir("wayland-mirror");
    fs::create_directories(dir / "telvoria");
    std::ofstream(dir / "telvoria" / "settings.json") << nlohmann::json{{"telvoria.portalRestoreToken", kToken}}.dump();
    fs::create_directories(dir / "snapshots");
    ChildProcess receiver(TELVORIA_RECEIVER_PATH,
                          {"--bind", std::string(kAddress) + ":9400", "--summary-json", (dir / "summary.json").string(),
                           "--snapshot-dir", (dir / "snapshots").string(), "--snapshot-every", "1",
                           "--snapshot-pointer", "off"},
                          (dir / "receiver.log").string());
    ASSERT_TRUE(receiver.waitForOutput("receiver: listening on")) << receiver.output();
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    ScopedEnv language("LANGUAGE", "en");
    {
        // No --capture: XDG_SESSION_TYPE=wayland picks the portal.
        ChildProcess sender(TELVORIA_SEND_PATH, {"--verbose", "--fit", "fit", kAddress}, (dir / "send.log").string());
        ASSERT_TRUE(receiver.waitForOutput("receiver: decoded 1 frame", 20s)) << sender.output();
        MutterRemoteDesktop input;
        // The window sets its pointer image when the pointer enters it; the
        // receiver logs the pointer's first showing, and keeps every place
        // in its summary (written on SIGUSR1).
        input.movePointer(400, 300);
        EXPECT_TRUE(waitUntil(
            [&] {
                painter.pump();
                return receiver.outputCount("receiver: pointer shown at 400,300") > 0;
            },
            10s))
            << receiver.output();
        input.movePointer(900, 500);
        EXPECT_TRUE(waitUntil(
            [&] {
                receiver.signal(SIGUSR1);
                std::ifstream in(dir / "summary.json");
                const auto now = nlohmann::json::parse(in, nullptr, false);
                if (now.is_discarded()) return false;
                for (const auto& t : now["cursor"]["trail"])
                    if (t[0] == 900 && t[1] == 500 && t[3] == true) return true;
                return false;
            },
            10s));
        sender.signal(SIGINT);
        EXPECT_EQ(sender.wait(20s), 0);
        const std::string log = sender.output();
        EXPECT_NE(log.find("screen backend = portal"), std::string::npos) << log;
        EXPECT_EQ(log.find("asking the desktop for permission"), std::string::npos) << "the stored token was used";
    }
    EXPECT_TRUE(receiver.waitForOutputCount("receiver: GOODBYE from", 3));
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
    std::ifstream in(dir / "summary.json");
    const auto summary = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["video"]["decodeErrors"], 0);
    const auto& snaps = summary["video"]["snapshots"];
    ASSERT_FALSE(snaps.empty());
    auto last = readPng(snaps.back().get<std::string>());
    ASSERT_TRUE(last);
    ASSERT_EQ(last->width, 1920);
    EXPECT_GE(lumaPsnr(picture, *last), 35.0) << "decoded luma against the picture shown";
    EXPECT_FALSE(summary["cursor"]["shapes"].empty()) << summary["cursor"].dump();
    EXPECT_GT(summary["audio"]["packets"].get<int>(), 0) << "sound through PipeWire's PulseAudio server";
    std::ifstream settings(dir / "telvoria" / "settings.json");
    EXPECT_TRUE(nlohmann::json::parse(settings, nullptr, false).contains("telvoria.portalRestoreToken"));

    // The permission revoked in the desktop: the dialog shows again, and the
    // user dismisses it. The start fails with the status saying so.
    desktop.revokeScreenShare(kToken);
    {
        MutterRemoteDesktop input;
        ChildProcess refused(TELVORIA_SEND_PATH, {"--verbose", kAddress}, (dir / "send-refused.log").string());
        EXPECT_TRUE(waitUntil(
            [&] {
                input.tapKey(0xff1b);  // Escape
                return refused.wait(200ms) >= 0;
            },
            15s));
        EXPECT_EQ(refused.wait(), 1);
        const std::string log = refused.output();
        EXPECT_NE(log.find("no longer holds the permission"), std::string::npos) << log;
        EXPECT_NE(log.find("Telvoria status: Screen not shared — you chose not to share it"), std::string::npos) << log;
    }

    // The portal goes away: the sender says what to install, streams
    // nothing and fails.
    desktop.stopProcess("portal");
    desktop.stopProcess("portal-gnome");
    ChildProcess lonely(TELVORIA_SEND_PATH, {"--duration", "3", kAddress}, (dir / "send-no-portal.log").string());
    EXPECT_EQ(lonely.wait(20s), 1);
    const std::string log = lonely.output();
    EXPECT_NE(log.find("no desktop portal on the session bus"), std::string::npos) << log;
    EXPECT_NE(log.find("xdg-desktop-portal-gnome on GNOME"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending to the TV"), std::string::npos) << log;
}
