#pragma once
// The encoder's configuration values and the pure rules that turn session
// settings into codec settings. Nothing here includes a codec header, so the
// rules are tested without an encoder.

#include <cstdint>
#include <string>
#include <string_view>

namespace telvoria {

// How the encoder was asked to keep latency down. Both modes configure the
// codec identically; the raw value only shows in the log lines.
class LatencyMode {
public:
    enum Value : uint8_t { lowLatency, delay0 };
    constexpr LatencyMode(Value value = lowLatency) : value_(value) {}
    constexpr operator Value() const { return value_; }

    std::string_view rawValue() const;
    // Lower-cases the text; only an exact "delay0" gives delay0.
    static LatencyMode fromText(std::string_view text);
    // TELVORIA_LATENCY_MODE (or its deprecated name TELVORIA_VT_MODE), read
    // again on every call.
    static LatencyMode fromEnvironment();

private:
    Value value_;
};

class CodecChoice {
public:
    enum Value : uint8_t { h264, hevc };
    constexpr CodecChoice(Value value = h264) : value_(value) {}
    constexpr operator Value() const { return value_; }

    std::string_view rawValue() const;
    // Lower-cases the text; only an exact "hevc" gives HEVC ("h265" does not).
    static CodecChoice fromText(std::string_view text);
    // TELVORIA_CODEC, read again on every call.
    static CodecChoice fromEnvironment();

private:
    Value value_;
};

// Which libavcodec backend to use. `automatic` tries the hardware encoders
// and falls back to software; the others force one backend and fail when it
// cannot be opened.
class EncoderBackendChoice {
public:
    enum Value : uint8_t { automatic, software, vaapi, nvenc };
    constexpr EncoderBackendChoice(Value value = automatic) : value_(value) {}
    constexpr operator Value() const { return value_; }

    std::string_view rawValue() const;
    // "auto", "software", "vaapi", "nvenc" in any letter case; anything else is auto.
    static EncoderBackendChoice fromText(std::string_view text);
    // TELVORIA_ENCODER, read again on every call.
    static EncoderBackendChoice fromEnvironment();

private:
    Value value_;
};

namespace EncodeProfile {
// The bitrate plan as the logs print it.
const std::string& summary();
}  // namespace EncodeProfile

namespace EncodeRules {

// Keyframe spacing in frames of the libavcodec backends (libx264 driven
// directly keys on request, plus a safety keyframe, instead).
constexpr int kKeyFrameInterval = 60;
// Frame rate the rate control plans for: the capture's ceiling, so the
// one-second data-rate window holds at the highest rate frames can come.
constexpr int kPlannedFrameRate = 60;
// The quality the encoder starts with at least (the caller lowers it after).
constexpr float kStartQualityFloor = 0.65f;

// Bytes allowed in any one-second window: (bitrate / 8) x burst, truncated;
// below 2 it is 1.
int64_t dataRateLimitBytes(int64_t bitrateBps, double burst);

// Constant-rate factor for a quality in 0...1 (clamped; NaN counts as 0.5):
// 40 - 28 x quality, so 0.5 -> 26 (live content), 0.75 -> 19 (refinement:
// text edges survive), 1 -> 12. Lower factors spend more bits on detail; the
// data-rate limit still caps every second.
double crfForQuality(float quality);

// H.264 level_idc by width only: 52 from 3840, 51 from 2560, else 0 (let the
// encoder pick the lowest level that fits).
int h264LevelForWidth(int width);

}  // namespace EncodeRules

}  // namespace telvoria
