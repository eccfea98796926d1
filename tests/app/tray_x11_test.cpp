// The tray application as a user runs it: a private X server with an XEmbed
// tray host (trayer), a receiver on 127.0.3.x found by the first scan, and
// clicks sent with XTest. Without a tray host the panel is a window.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "capture/XvfbServer.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"
#include "support/TestDir.h"

using namespace telvoria::test;
namespace fs = std::filesystem;

namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Clicks on the X server with XTest, as a user's mouse would.
class Clicker {
public:
    explicit Clicker(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~Clicker() { xcb_disconnect(c_); }
    void click(int x, int y, uint8_t button = 1) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip: all sent
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

struct PanelShown {
    int x = 0, y = 0, width = 0, height = 0, startX = 0, startY = 0;
};

// The last "panel: shown" line of the program's log.
std::optional<PanelShown> lastPanelShown(const std::string& log) {
    static const std::regex line(R"(Telvoria panel: shown at (-?\d+),(-?\d+) (\d+)×(\d+), start button at (-?\d+),(-?\d+))");
    std::optional<PanelShown> found;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const auto& m = *it;
        found = PanelShown{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                           std::stoi(m[6])};
    }
    return found;
}

class TrayRun : public ::testing::Test {
protected:
    TestDir dir{"app-tray-x11"};
    XvfbServer xvfb{kScreenWidth, kScreenHeight};
    ScopedEnv display{"DISPLAY", xvfb.display().c_str()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
    ScopedEnv english{"LANGUAGE", "en"};

    void SetUp() override {
        fs::create_directories(dir / "config" / "telvoria");
        std::ofstream(dir / "config" / "telvoria" / "settings.json")
            << R"({"telvoria.discovery.probeAddress": "127.0.3.40"})";
    }
    // The tray host, once it owns the tray selection: an icon made before
    // that would look for a tray that is not there yet.
    std::unique_ptr<ChildProcess> startTray() {
        auto tray = std::make_unique<ChildProcess>(
            "/usr/bin/trayer",
            std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                                     "--tint", "0xdddddd", "--transparent", "true", "--alpha", "0"},
            (dir / "trayer.log").string());
        xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 19, "_NET_SYSTEM_TRAY_S0"), nullptr);
        const xcb_atom_t selection = atom ? atom->atom : XCB_NONE;
        std::free(atom);
        EXPECT_TRUE(waitUntil(
            [&] {
                auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
                const bool owned = owner && owner->owner != XCB_NONE;
                std::free(owner);
                return owned;
            },
            std::chrono::seconds(10)))
            << "trayer never took the tray selection";
        xcb_disconnect(c);
        return tray;
    }
};

}  // namespace

TEST_F(TrayRun, IconOpensThePanelAndStartStreamsTheScreen) {
    if (!fs::exists("/usr/bin/trayer")) GTEST_SKIP() << "trayer is not installed";
    ChildProcess receiver(TELVORIA_RECEIVER_PATH,
                          {"--bind", "127.0.3.40:9400", "--name", "Salon", "--device-id", "dev-salon", "--summary-json",
                           (dir / "receiver.json").string()},
                          (dir / "receiver.log").string());
    ASSERT_TRUE(receiver.waitForOutput("receiver: listening on"));
    auto tray = startTray();
    ChildProcess app(TELVORIA_APP_PATH, {}, (dir / "telvoria.log").string());

    ASSERT_TRUE(app.waitForOutput("Telvoria: started — tray icon shown")) << app.output();
    ASSERT_TRUE(app.waitForOutput("Telvoria panel: shown at", std::chrono::seconds(5))) << app.output();
    ASSERT_TRUE(app.waitForOutput("Telvoria panel: first TVs listed", std::chrono::seconds(6))) << app.output();
    const auto first = lastPanelShown(app.output());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 320);
    EXPECT_LE(first->y, 40) << "under the tray at the top of the screen";

    // A click elsewhere closes the popup; a click on the icon opens it again.
    Clicker mouse(xvfb.display());
    mouse.click(200, 500);
    ASSERT_TRUE(app.waitForOutput("Telvoria panel: hidden")) << app.output();
    // A click on the icon within 300 ms of the popup closing counts as closing
    // it; this waits out that stated guard, not a guessed delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    mouse.click(kScreenWidth - 12, 13);
    ASSERT_TRUE(app.waitForOutputCount("Telvoria panel: shown at", 2)) << app.output();

    const auto shown = lastPanelShown(app.output());
    mouse.click(shown->startX, shown->startY);
    ASSERT_TRUE(app.waitForOutput("Telvoria: → [\"127.0.3.40\"] :9400 mire4K=false")) << app.output();
    ASSERT_TRUE(waitUntil(
        [&] {
            receiver.signal(SIGUSR1);
            std::ifstream in(dir / "receiver.json");
            const auto summary = nlohmann::json::parse(in, nullptr, false);
            return summary.is_object() && summary["video"].value("frames", 0) > 0;
        },
        std::chrono::seconds(15)))
        << receiver.output();

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    EXPECT_NE(app.output().find("Telvoria: stop reason=quit → GOODBYE"), std::string::npos) << app.output();
}

TEST_F(TrayRun, WithoutATrayHostThePanelIsAWindow) {
    ChildProcess app(TELVORIA_APP_PATH, {}, (dir / "telvoria.log").string());
    ASSERT_TRUE(app.waitForOutput("Telvoria: started — panel as a window (no tray)")) << app.output();
    ASSERT_TRUE(app.waitForOutput("Telvoria panel: shown at", std::chrono::seconds(5))) << app.output();
    // A hang-up (the terminal it was started from closing) is ignored: the
    // SIGTERM after it still finds the program and quits it normally.
    app.signal(SIGHUP);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    EXPECT_NE(app.output().find("Telvoria: stop reason=quit"), std::string::npos) << app.output();
}
