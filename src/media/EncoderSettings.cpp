/*
 * Turns text and environment variables into the encoder's choices and computes the rate-control
 * numbers. Each choice class lower-cases its text and matches exact names, so anything unknown,
 * including an unset variable, falls to its default value. The fromEnvironment functions read
 * their variable on every call, while the bitrate summary is built once and then reused. The
 * EncodeRules functions are plain arithmetic with no shared state.
 */
#include "media/EncoderSettings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>

#include "core/Log.h"

namespace telvoria {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowerCased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// An unset variable gives an empty view, which every fromText treats as unknown text.
std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string_view LatencyMode::rawValue() const { return value_ == delay0 ? "delay0" : "ll"; }

LatencyMode LatencyMode::fromText(std::string_view text) {
    return lowerCased(text) == "delay0" ? delay0 : lowLatency;
}

LatencyMode LatencyMode::fromEnvironment() {
    // A set variable wins even when empty: empty text gives lowLatency, and the old name is then
    // never read.
    if (const char* value = std::getenv("TELVORIA_LATENCY_MODE")) return fromText(value);
    const std::string_view old = environment("TELVORIA_VT_MODE");
    if (!old.empty()) {
        // The old name keeps working for one release.
        static std::atomic<bool> warned{false};
        // The exchange makes the warning print at most once per process, even when threads race
        // here.
        if (!warned.exchange(true)) {
            Log::line("Telvoria WARN TELVORIA_VT_MODE is deprecated and will be ignored in the next release: use "
                      "TELVORIA_LATENCY_MODE");
        }
    }
    // With neither variable set, old is empty and the result is lowLatency.
    return fromText(old);
}

std::string_view CodecChoice::rawValue() const { return value_ == hevc ? "hevc" : "h264"; }

CodecChoice CodecChoice::fromText(std::string_view text) { return lowerCased(text) == "hevc" ? hevc : h264; }

CodecChoice CodecChoice::fromEnvironment() { return fromText(environment("TELVORIA_CODEC")); }

std::string_view EncoderBackendChoice::rawValue() const {
    switch (value_) {
        case software: return "software";
        case vaapi: return "vaapi";
        case nvenc: return "nvenc";
        case automatic: break;
    }
    return "auto";
}

EncoderBackendChoice EncoderBackendChoice::fromText(std::string_view text) {
    const std::string lower = lowerCased(text);
    if (lower == "software") return software;
    if (lower == "vaapi") return vaapi;
    if (lower == "nvenc") return nvenc;
    return automatic;
}

EncoderBackendChoice EncoderBackendChoice::fromEnvironment() { return fromText(environment("TELVORIA_ENCODER")); }

const std::string& EncodeProfile::summary() {
    // A function-local static, so the string is formatted once, on the first call.
    static const std::string text = [] {
        constexpr int bitrate1080M = 20;
        constexpr int bitrate4kM = 18;
        constexpr float quality = 0.5f;
        constexpr double burst = 1.0;
        char buffer[128];
        // The keyframe policy differs by backend, so each backend's options
        // line states it (gop=60 for libavcodec, idr=asked+10s for libx264).
        std::snprintf(buffer, sizeof buffer, "1080=%dM 4K=%dM q=%g burst=×%.1f", bitrate1080M, bitrate4kM,
                      double(quality), burst);
        return std::string(buffer);
    }();
    return text;
}

int64_t EncodeRules::dataRateLimitBytes(int64_t bitrateBps, double burst) {
    // The bitrate is divided by 8 in integers before the burst is applied: 20 000 000 bps at 1.0
    // gives 2 500 000 bytes. A bitrate of 8 gives 1 byte and 0 gives 0, both raised to 1.
    const auto bytes = int64_t(double(bitrateBps / 8) * burst);
    return bytes < 2 ? 1 : bytes;
}

double EncodeRules::crfForQuality(float quality) {
    // For example, 0.65 gives 40 - 18.2 = 21.8, and -3 clamps to 0, giving 40.
    const double q = std::isnan(quality) ? 0.5 : std::clamp(double(quality), 0.0, 1.0);
    return 40.0 - 28.0 * q;
}

int EncodeRules::h264LevelForWidth(int width) {
    // For example, 2560 gives 51 and 1920 gives 0.
    if (width >= 3840) return 52;
    if (width >= 2560) return 51;
    return 0;
}

}  // namespace telvoria
