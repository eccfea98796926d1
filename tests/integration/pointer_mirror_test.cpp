// telvoria-send mirroring the left of two monitors of a private Xvfb to
// telvoria-receiver, with the pointer moved by XTest: the stored scale after
// CAPS, positions at the mapped place, hidden over the other monitor, and a
// new cursor arriving as a new shape with the pixels XFixes reports, named
// by the positions that follow. The receiver listens on 127.0.0.12, an
// address no other integration test uses, so that tests of other checkouts
// running at once on a shared machine do not take its port.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture/XPointerDriver.h"
#include "capture/XvfbServer.h"
#include "support/ChildProcess.h"

using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

// The receiver summary's pixel hash (FNV-1a).
std::string pixelHash(const std::vector<uint8_t>& bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", h);
    return text;
}

bool trailHas(const nlohmann::json& trail, int x, int y, int shapeId, bool visible) {
    for (const auto& t : trail) {
        if (t[0] == x && t[1] == y && t[2] == shapeId && t[3] == visible) return true;
    }
    return false;
}

}  // namespace

TEST(PointerMirror, ScaleMovesVisibilityAndANewShapeReachTheReceiver) {
    XvfbServer xvfb(2560, 1080);
    XPointerDriver driver(xvfb.display());
    // The left monitor is the primary one, which the sender captures; in the
    // 1920 x 1080 frame it lands 1:1 at x 320.
    driver.setMonitors({{0, 0, 1280, 1080}, {1280, 0, 1280, 1080}});
    driver.moveTo(100, 100);

    const fs::path dir = fs::temp_directory_path() / ("telvoria-pointer-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ChildProcess receiver(TELVORIA_RECEIVER_PATH,
                          {"--bind", "127.0.0.12:9400", "--summary-json", (dir / "summary.json").string()},
                          (dir / "receiver.log").string());
    ASSERT_TRUE(receiver.waitForOutput("receiver: listening on"));
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ChildProcess sender(TELVORIA_SEND_PATH, {"--fit", "fit", "--cursor-scale", "1.5", "127.0.0.12"},
                        (dir / "send.log").string());
    unsetenv("XDG_CONFIG_HOME");

    EXPECT_TRUE(receiver.waitForOutput("SET_CURSOR_SCALE from")) << "sent after CAPS";
    // The tracker's first update (shape, then position) has gone out.
    EXPECT_TRUE(receiver.waitForOutput("receiver: pointer shape 1 "));
    // Each move waits for the receiver to show or hide the pointer: moves made
    // faster than the tracker reads them are one move to it.
    driver.moveTo(1500, 100);
    EXPECT_TRUE(receiver.waitForOutput("receiver: pointer hidden at 540,100 shape 1")) << "over the other monitor";
    driver.moveTo(300, 400);
    EXPECT_TRUE(receiver.waitForOutput("receiver: pointer shown at 620,400 shape 1"));
    driver.defineRootCursor(60);  // the hand of the cursor font
    const auto hand = driver.cursorImage();
    EXPECT_TRUE(receiver.waitForOutput("receiver: pointer shape 2 "));
    driver.moveTo(1500, 200);
    EXPECT_TRUE(receiver.waitForOutput("receiver: pointer hidden at 540,200 shape 2"));
    driver.moveTo(50, 60);
    EXPECT_TRUE(receiver.waitForOutput("receiver: pointer shown at 370,60 shape 2")) << "positions name the new shape";

    sender.signal(SIGINT);
    EXPECT_EQ(sender.wait(std::chrono::seconds(20)), 0);
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0);
    std::ifstream in(dir / "summary.json");
    const auto summary = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    const auto& cursor = summary["cursor"];
    EXPECT_EQ(cursor["scalePercent"], 150);
    EXPECT_TRUE(trailHas(cursor["trail"], 320 + 100, 100, 1, true)) << "where it started: " << cursor["trail"].dump();
    bool found = false;
    for (const auto& shape : cursor["shapes"]) {
        if (shape["id"] != 2) continue;
        found = true;
        EXPECT_EQ(shape["width"], hand.width);
        EXPECT_EQ(shape["height"], hand.height);
        EXPECT_EQ(shape["hotX"], hand.hotX);
        EXPECT_EQ(shape["hotY"], hand.hotY);
        EXPECT_EQ(shape["hash"], pixelHash(hand.bgra)) << "the pixels XFixes reports";
    }
    EXPECT_TRUE(found) << cursor.dump();
    std::ifstream settings(dir / "telvoria" / "settings.json");
    EXPECT_EQ(nlohmann::json::parse(settings, nullptr, false)["telvoria.cursorScale"], 1.5) << "--cursor-scale is stored";
    fs::remove_all(dir);
}

TEST(PointerMirror, AScaleOutsideOneToTwoAndAHalfIsAWrongCommandLine) {
    for (const char* scale : {"3", "0.5", "big", "nan"}) {
        ChildProcess sender(TELVORIA_SEND_PATH, {"--cursor-scale", scale, "127.0.0.12"});
        EXPECT_EQ(sender.wait(), 2) << scale;
    }
}
