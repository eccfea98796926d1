/*
 * Tests how encoder choices are parsed from text and from the environment, the profile summary,
 * and EncodeRules' formulas for data rate, level and rate factor, driving the numeric rules from
 * case tables.
 */
#include <gtest/gtest.h>

#include "media/EncoderSettings.h"
#include "support/ScopedEnv.h"

namespace telvoria {
namespace {

TEST(EncoderSettings, EnvironmentTextsSelectOnlyOnExactLowerCasedMatch) {
    // Matching ignores case but not extra whitespace or aliases; anything that does not match
    // falls back to h264.
    EXPECT_EQ(CodecChoice::fromText("hevc"), CodecChoice::hevc);
    EXPECT_EQ(CodecChoice::fromText("HeVc"), CodecChoice::hevc);
    for (const char* text : {"h265", "", "hevc ", "h264"}) {
        EXPECT_EQ(CodecChoice::fromText(text), CodecChoice::h264) << '"' << text << '"';
    }
    // Unmatched latency text falls back to lowLatency, and unknown backend text to automatic.
    EXPECT_EQ(LatencyMode::fromText("DELAY0"), LatencyMode::delay0);
    for (const char* text : {"", "ll", "delay", "delay00"}) {
        EXPECT_EQ(LatencyMode::fromText(text), LatencyMode::lowLatency) << '"' << text << '"';
    }
    EXPECT_EQ(EncoderBackendChoice::fromText("VAAPI"), EncoderBackendChoice::vaapi);
    EXPECT_EQ(EncoderBackendChoice::fromText("software"), EncoderBackendChoice::software);
    EXPECT_EQ(EncoderBackendChoice::fromText("gpu"), EncoderBackendChoice::automatic);

    EXPECT_EQ(LatencyMode(LatencyMode::lowLatency).rawValue(), "ll");
    EXPECT_EQ(CodecChoice(CodecChoice::hevc).rawValue(), "hevc");
}

TEST(EncoderSettings, EnvironmentIsReadAgainOnEveryCall) {
    {
        test::ScopedEnv codec("TELVORIA_CODEC", "HEVC");
        EXPECT_EQ(CodecChoice::fromEnvironment(), CodecChoice::hevc);
    }
    // A null value unsets the variable, and the next call sees that at once.
    test::ScopedEnv codec("TELVORIA_CODEC", nullptr);
    EXPECT_EQ(CodecChoice::fromEnvironment(), CodecChoice::h264);
}

TEST(EncoderSettings, ProfileSummaryText) {
    EXPECT_EQ(EncodeProfile::summary(), "1080=20M 4K=18M q=0.5 burst=×1.0");
}

TEST(EncoderSettings, DataRateLimitBytesPerSecond) {
    struct Case {
        int64_t bitrate;
        double burst;
        int64_t bytes;
    };
    // Bits per second divided by 8, times burst, rounded down and never below 1: 20M gives
    // 2'500'000, 12 gives 1 and 16 gives 2, while 0 and negative give 1.
    for (const Case c : {Case{20'000'000, 1.0, 2'500'000}, Case{35'000'000, 1.0, 4'375'000}, Case{0, 1.0, 1},
                         Case{12, 1.0, 1}, Case{16, 1.0, 2}, Case{20'000'000, 1.5, 3'750'000}, Case{-800, 1.0, 1}}) {
        EXPECT_EQ(EncodeRules::dataRateLimitBytes(c.bitrate, c.burst), c.bytes) << c.bitrate << " x" << c.burst;
    }
}

TEST(EncoderSettings, LevelDependsOnWidthOnly) {
    // Level 52 from width 3840 up, 51 from 2560 up, and 0 below that.
    EXPECT_EQ(EncodeRules::h264LevelForWidth(3840), 52);
    EXPECT_EQ(EncodeRules::h264LevelForWidth(7680), 52);
    EXPECT_EQ(EncodeRules::h264LevelForWidth(2560), 51);
    EXPECT_EQ(EncodeRules::h264LevelForWidth(3839), 51);
    EXPECT_EQ(EncodeRules::h264LevelForWidth(2559), 0);
}

TEST(EncoderSettings, HigherQualityMeansLowerRateFactorWithinCodecRange) {
    EXPECT_LT(EncodeRules::crfForQuality(0.75f), EncodeRules::crfForQuality(0.5f));
    EXPECT_LT(EncodeRules::crfForQuality(1.0f), EncodeRules::crfForQuality(0.75f));
    // Out-of-range and NaN inputs stay inside what the codecs accept.
    for (float q : {-3.0f, 0.0f, 1.0f, 7.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const double crf = EncodeRules::crfForQuality(q);
        EXPECT_GE(crf, 0.0);
        EXPECT_LE(crf, 51.0);
    }
    EXPECT_EQ(EncodeRules::crfForQuality(std::numeric_limits<float>::quiet_NaN()), EncodeRules::crfForQuality(0.5f));
}

}  // namespace
}  // namespace telvoria
