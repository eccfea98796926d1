#pragma once
// One opened encoder stream of one backend, configured for one-frame-in,
// one-access-unit-out encoding: no B-frames, no lookahead, slice threads
// only, one reference frame, forced frames coded as IDR. libx264 runs through
// its own API (X264Session); HEVC and the hardware encoders through
// libavcodec (AvCodecSession). Codec types stay inside the .cpp files.
//
// Not thread-safe; the owner serialises every call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/Bytes.h"
#include "core/Time.h"
#include "media/EncoderSettings.h"
#include "frame/Frame.h"

namespace telvoria {

// libx264 is libx264's own API. libx264Avcodec is the same library behind
// libavcodec with its own rate control, kept only as the yardstick the
// encoder benchmark compares against; no encoder picks it.
enum class EncoderBackend : uint8_t { libx264, libx265, vaapi, nvenc, libx264Avcodec };

// Rate settings that may change while the encoder runs.
struct RateSettings {
    int64_t averageBitrateBps = 0;
    // The bitrate the one-second data-rate limit is computed from.
    int64_t limitBitrateBps = 0;
    float quality = 0.5f;
    double dataRateBurst = 1.0;
    friend bool operator==(const RateSettings&, const RateSettings&) = default;
};

struct CodecSessionConfig {
    int width = 0;
    int height = 0;
    CodecChoice codec;
    EncoderBackend backend = EncoderBackend::libx264;
    RateSettings rates;
};

// What the encoder is told of one frame besides its pixels.
struct CodecFrameInfo {
    int64_t pts = 0;
    bool forceIdr = false;
    // When the frame was submitted.
    MonoTime time;
    // The share of the picture that changed since the frame before (0...1);
    // 1 when nobody said.
    float changedShare = 1.0f;
};

class CodecSession {
public:
    // A packet as the codec returned it; the view lives until the sink returns.
    using PacketSink = std::function<void(ByteView annexB, bool keyframe, int64_t pts)>;

    virtual ~CodecSession() = default;

    EncoderBackend backend() const { return config_.backend; }
    const CodecSessionConfig& config() const { return config_; }
    // The options the codec was opened with, as the log prints them.
    virtual std::string optionsSummary() const = 0;

    // Whether new rates reach the running encoder on its next frame; other
    // backends need a new encoder (which then starts with an IDR).
    virtual bool reconfiguresInPlace() const = 0;
    // Only for backends that reconfigure in place.
    virtual void applyRates(const RateSettings& rates) = 0;

    // Submits one frame of the session's size; 0 or the codec's status
    // (negative).
    virtual int send(const FramePtr& frame, const CodecFrameInfo& info) = 0;
    // Hands every packet that is ready to the sink.
    virtual void receive(const PacketSink& sink) = 0;
    // Ends the stream and hands over every packet still inside the encoder.
    // The session takes no frames afterwards.
    virtual void drain(const PacketSink& sink) = 0;

    // Parameter sets of the codec's global header, if it has one.
    virtual ByteView globalHeader() const = 0;

protected:
    explicit CodecSession(CodecSessionConfig config) : config_(config) {}
    CodecSessionConfig config_;
};

}  // namespace telvoria
