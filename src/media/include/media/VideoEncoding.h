#pragma once
// What the session needs of a video encoder. The libavcodec encoder
// implements it; tests use fakes. Backends stay behind this header, so the
// session never includes a codec library.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/Bytes.h"
#include "core/MediaTime.h"
#include "core/Time.h"
#include "frame/Frame.h"
#include "media/EncoderSettings.h"
#include "media/DirtyRect.h"

namespace telvoria {

// What the sender hands the encoder with a frame and gets back, untouched,
// with that frame's access unit.
struct FrameTags {
    std::optional<MonoTime> captureTime;  // none: the time of submission
    std::vector<DirtyRect> dirty;       // the changed rectangles the receivers are told of
};

// One encoded access unit in Annex B form (parameter sets in front of keyframes).
struct EncodedAccessUnit {
    Bytes annexB;
    bool keyframe = false;
    MediaTime pts;
    MonoTime captureTime;
    MonoTime submitTime;
    MonoTime encodeTime;
    // The size the picture was encoded at; 0 when the encoder does not say.
    // A frame still on its way when the encode size changes keeps its own.
    int width = 0;
    int height = 0;
    // The codec of the encoder that made it, and the frame's changed rectangles.
    CodecChoice codec = CodecChoice::h264;
    std::vector<DirtyRect> dirty;
};

// Why no encoder could be made: no encoder at all, or the codec library
// refused to open one (its status, a negative errno-style code).
struct EncoderError {
    enum class Kind { unavailable, createFailed };
    Kind kind = Kind::createFailed;
    int32_t status = 0;
    std::string message;

    static EncoderError createFailed(int32_t status) {
        return {Kind::createFailed, status, "createFailed(" + std::to_string(status) + ")"};
    }
};

struct EncoderDescription {
    std::string codec;    // the codec choice's raw value
    std::string mode;     // the encode mode's raw value
    std::string summary;  // profile summary
};

class VideoEncoding {
public:
    using OnEncoded = std::function<void(EncodedAccessUnit)>;
    virtual ~VideoEncoding() = default;

    virtual CodecChoice codec() const = 0;
    virtual EncoderDescription description() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;

    // Set before the first encode; called on the thread that calls encode or
    // completeFrames, before it returns.
    virtual void setOnEncoded(OnEncoded callback) = 0;
    // Submissions never overlap (the owner submits from one queue).
    virtual void encode(const FramePtr& frame, MediaTime pts, bool forceKeyframe, FrameTags tags) = 0;
    // Run-time settings; they apply from the next frame on.
    virtual void setAverageBitrate(int bitsPerSecond) = 0;
    virtual void setQuality(float quality) = 0;
    // Delivers every pending output before returning.
    virtual void completeFrames() = 0;
    // Ends the encoder; nothing is delivered afterwards.
    virtual void invalidate() = 0;
};

class VideoEncoderFactory {
public:
    virtual ~VideoEncoderFactory() = default;
    // An encoder of width x height, started at the bitrate and quality, or
    // why it could not be created.
    virtual std::variant<std::shared_ptr<VideoEncoding>, EncoderError> create(int width, int height, int bitrateBps,
                                                                              float quality) = 0;
};

}  // namespace telvoria
