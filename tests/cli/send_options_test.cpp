/*
 * Checks how parseSendOptions reads the scan, nearest, capture and fit options, and how
 * chooseCaptureBackend picks a backend. parseSendOptions returns either SendOptions or a string;
 * holding the string means the command line was refused. The backend choice goes to a forced value
 * first, then the setting stored under kCaptureBackendKey, then WAYLAND_DISPLAY and
 * XDG_SESSION_TYPE. Each test walks a table of cases under SCOPED_TRACE, so a failure names its
 * case.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "cli/SendOptions.h"
#include "desktop/DesktopSession.h"
#include "support/ScopedEnv.h"

using namespace telvoria;

// The scan options: what each command line means, and what it refuses.
TEST(SendOptions, ScanAndNearest) {
    struct Case {
        std::vector<std::string> args;
        std::optional<double> scanSeconds;  // none: no scan
        bool nearest;
        bool refused;
    };
    // A bare --scan means 1.4 s; accepted values lie above 0 and at most 60; a following word that
    // is not such a number, even an option, is refused.
    const Case cases[] = {
        {{"--scan"}, 1.4, false, false},
        {{"--scan", "3"}, 3.0, false, false},
        {{"--scan", "0.5"}, 0.5, false, false},
        {{"--scan", "0"}, std::nullopt, false, true},
        {{"--scan", "61"}, std::nullopt, false, true},
        {{"--scan", "10.0.0.5"}, std::nullopt, false, true},  // a host, not a duration: scans take none
        {{"--scan", "abc"}, std::nullopt, false, true},
        {{"--scan", "--test-pattern"}, std::nullopt, false, true},
        {{"--scan", "--nearest"}, std::nullopt, false, true},
        {{"--nearest"}, std::nullopt, true, false},
        {{"--nearest", "--test-pattern", "--duration", "3"}, std::nullopt, true, false},
        {{"--nearest", "10.0.0.5"}, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        auto parsed = parseSendOptions(c.args);
        ASSERT_EQ(std::holds_alternative<std::string>(parsed), c.refused);
        if (c.refused) continue;
        const auto& o = std::get<SendOptions>(parsed);
        EXPECT_EQ(o.scanSeconds, c.scanSeconds);
        EXPECT_EQ(o.nearest, c.nearest);
        // No accepted case here names a host.
        EXPECT_TRUE(o.hosts.empty());
    }
}

TEST(SendOptions, CaptureBackend) {
    struct Case {
        std::vector<std::string> args;
        std::optional<SendOptions::Capture> capture;
        bool refused;
    };
    // Only portal and x11 are accepted; a --capture with no value is refused.
    const Case cases[] = {
        {{}, std::nullopt, false},
        {{"--capture", "portal"}, SendOptions::Capture::portal, false},
        {{"--capture", "x11"}, SendOptions::Capture::x11, false},
        {{"--capture", "wayland"}, std::nullopt, true},
        {{"--capture"}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        auto parsed = parseSendOptions(c.args);
        ASSERT_EQ(std::holds_alternative<std::string>(parsed), c.refused) << c.args.size();
        if (!c.refused) {
            EXPECT_EQ(std::get<SendOptions>(parsed).capture, c.capture);
        }
    }
}

// The backend a program starts with: what it was told, else the stored
// setting, else what the session is.
TEST(CaptureBackendChoice, ForcedThenStoredThenTheSessionType) {
    struct Case {
        const char* what;
        std::optional<CaptureBackend> forced;
        const char* stored;  // nullptr: no setting
        const char* waylandDisplay;
        const char* sessionType;
        CaptureBackend expected;
    };
    // The environment decides only when nothing is forced or stored. An empty WAYLAND_DISPLAY does
    // not count as Wayland, and a stored word that names no backend falls through to the session.
    const Case cases[] = {
        {"an X11 session", std::nullopt, nullptr, nullptr, "x11", CaptureBackend::x11},
        {"no session type at all", std::nullopt, nullptr, nullptr, nullptr, CaptureBackend::x11},
        {"a Wayland session", std::nullopt, nullptr, nullptr, "wayland", CaptureBackend::portal},
        {"a Wayland display without a session type", std::nullopt, nullptr, "wayland-0", nullptr, CaptureBackend::portal},
        {"an empty Wayland display", std::nullopt, nullptr, "", "x11", CaptureBackend::x11},
        {"forced over the session", CaptureBackend::x11, "portal", "wayland-0", "wayland", CaptureBackend::x11},
        {"stored over the session", std::nullopt, "x11", "wayland-0", "wayland", CaptureBackend::x11},
        {"stored portal on X11", std::nullopt, "portal", nullptr, "x11", CaptureBackend::portal},
        {"a stored value of no backend", std::nullopt, "auto", nullptr, "wayland", CaptureBackend::portal},
    };
    // The process id keeps runs in parallel from sharing the file.
    const auto file = std::filesystem::temp_directory_path() / ("telvoria-backend-" + std::to_string(::getpid()) + ".json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv display("WAYLAND_DISPLAY", c.waylandDisplay);
        test::ScopedEnv type("XDG_SESSION_TYPE", c.sessionType);
        // Removed before each case so a setting from the previous case cannot carry over.
        std::filesystem::remove(file);
        SettingsStore settings(file);
        if (c.stored) settings.set(kCaptureBackendKey, c.stored);
        EXPECT_EQ(chooseCaptureBackend(c.forced, &settings), c.expected);
    }
    std::filesystem::remove(file);
}

// The panel calls the covering mode zoom; settings and older scripts say fill.
TEST(SendOptions, FitTakesThePanelsWordsAndTheStoredOnes) {
    // zoom and fill both give DisplayFitMode::fill.
    const std::pair<const char*, DisplayFitMode> cases[] = {
        {"fit", DisplayFitMode::fit}, {"zoom", DisplayFitMode::fill}, {"fill", DisplayFitMode::fill},
        {"stretch", DisplayFitMode::stretch}};
    for (const auto& [word, mode] : cases) {
        auto parsed = parseSendOptions({"--fit", word});
        ASSERT_TRUE(std::holds_alternative<SendOptions>(parsed)) << word;
        EXPECT_EQ(std::get<SendOptions>(parsed).fit, mode) << word;
    }
    // Words are case-sensitive.
    EXPECT_TRUE(std::holds_alternative<std::string>(parseSendOptions({"--fit", "Zoom"})));
}
