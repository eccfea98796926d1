#pragma once
// One opened libavcodec encoder of one backend (libx264, libx265, VAAPI,
// NVENC), configured for one-frame-in, one-access-unit-out encoding: no
// B-frames, no lookahead, slice threads only, one reference frame, forced
// frames coded as IDR. The libavcodec types stay inside the .cpp file.
//
// Not thread-safe; the owner serialises every call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/Bytes.h"
#include "encode/EncoderSettings.h"
#include "frame/Frame.h"

namespace telvoria {

enum class EncoderBackend : uint8_t { libx264, libx265, vaapi, nvenc };

// The libavcodec encoder name of a backend for a codec ("libx264", "hevc_vaapi").
std::string_view encoderName(EncoderBackend backend, CodecChoice codec);

// Rate settings that may change while the encoder runs.
struct RateSettings {
    int64_t averageBitrateBps = 0;
    // The bitrate the one-second data-rate limit is computed from.
    int64_t limitBitrateBps = 0;
    float quality = 0.5f;
    double dataRateBurst = 1.0;
    friend bool operator==(const RateSettings&, const RateSettings&) = default;
};

struct AvSessionConfig {
    int width = 0;
    int height = 0;
    CodecChoice codec;
    EncoderBackend backend = EncoderBackend::libx264;
    RateSettings rates;
};

class AvCodecSession {
public:
    // A packet as libavcodec returned it; the view lives until the sink returns.
    using PacketSink = std::function<void(ByteView annexB, bool keyframe, int64_t pts)>;

    // An opened encoder, or the libavcodec status (negative) of the failure.
    static std::variant<std::unique_ptr<AvCodecSession>, int> open(const AvSessionConfig& config);

    ~AvCodecSession();
    AvCodecSession(const AvCodecSession&) = delete;
    AvCodecSession& operator=(const AvCodecSession&) = delete;

    EncoderBackend backend() const { return config_.backend; }
    // The options the codec was opened with, as the log prints them:
    // "libx264 preset=ultrafast tune=zerolatency threads=auto slices rc=crf 26.0 vbv=20000k/1s refs=1 bframes=0 gop=60".
    std::string optionsSummary() const;
    const AvSessionConfig& config() const { return config_; }

    // Whether new rates reach the running encoder on its next frame; other
    // backends need a new encoder (which then starts with an IDR).
    bool reconfiguresInPlace() const { return config_.backend == EncoderBackend::libx264; }
    // Only for backends that reconfigure in place.
    void applyRates(const RateSettings& rates);

    // Submits one frame of the session's size; 0 or the libavcodec status.
    int send(const FramePtr& frame, int64_t pts, bool forceIdr);
    // Hands every packet that is ready to the sink.
    void receive(const PacketSink& sink);
    // Ends the stream and hands over every packet still inside the encoder.
    // The session takes no frames afterwards.
    void drain(const PacketSink& sink);

    // Parameter sets of the codec's global header, if it has one.
    ByteView globalHeader() const;

private:
    struct Impl;
    AvCodecSession(AvSessionConfig config, std::unique_ptr<Impl> impl);

    AvSessionConfig config_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvoria
