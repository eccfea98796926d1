#include <gtest/gtest.h>

#include "cli/SendOptions.h"

using namespace telvoria;

// The scan options: what each command line means, and what it refuses.
TEST(SendOptions, ScanAndNearest) {
    struct Case {
        std::vector<std::string> args;
        std::optional<double> scanSeconds;  // none: no scan
        bool nearest;
        bool refused;
    };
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
        EXPECT_TRUE(o.hosts.empty());
    }
}

// The panel calls the covering mode zoom; settings and older scripts say fill.
TEST(SendOptions, FitTakesThePanelsWordsAndTheStoredOnes) {
    const std::pair<const char*, DisplayFitMode> cases[] = {
        {"fit", DisplayFitMode::fit}, {"zoom", DisplayFitMode::fill}, {"fill", DisplayFitMode::fill},
        {"stretch", DisplayFitMode::stretch}};
    for (const auto& [word, mode] : cases) {
        auto parsed = parseSendOptions({"--fit", word});
        ASSERT_TRUE(std::holds_alternative<SendOptions>(parsed)) << word;
        EXPECT_EQ(std::get<SendOptions>(parsed).fit, mode) << word;
    }
    EXPECT_TRUE(std::holds_alternative<std::string>(parseSendOptions({"--fit", "Zoom"})));
}
