#pragma once
// Turns the pictures of a screen stream into the frames a run encodes: the
// same NV12 conversion, scaling and fit as the X11 capture, written into a
// FrameChain straight from the stream's buffer (no copy of the picture on
// the way), only where the picture changed. What changed is found by
// comparing with the last picture (ScreenDiff); a compositor's damage only
// narrows where to look. A picture that changed nowhere delivers nothing,
// so a still screen costs one comparison per picture the compositor sends.
//
// The comparison (and its copy of the last picture) belongs to the share
// and outlives the frames of one capture: a capture attached to a still
// screen makes its first frame from that copy at once.
//
// Used on the stream's thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "ScreenDiff.h"
#include "capture/CaptureSinks.h"
#include "capture/FrameChain.h"
#include "frame/BgraToNV12.h"

namespace telvoria {

class PortalFrames {
public:
    // As the X11 capture: the frames a consumer may keep at once, the one
    // being written and a spare.
    static constexpr size_t kBuffers = 5;

    enum class Outcome { delivered, unchanged, dropped, failed };

    // `diff` outlives this.
    PortalFrames(PixelSize output, CaptureSinks sinks, ScreenDiff& diff)
        : output_(output), sinks_(std::move(sinks)), diff_(diff) {}

    // `image`: the newest picture, valid during the call. `damage`: where
    // the compositor says it changed, when it says so. The first picture
    // is delivered whole.
    Outcome picture(const BgraImage& image, const std::vector<PixelRect>* damage, MonoTime now);
    // The first frame from the last picture the comparison kept, when there
    // is one and no frame was delivered yet.
    Outcome replayLast(MonoTime now);

    uint64_t drops() const { return drops_; }

private:
    Outcome convertWhole(const BgraImage& image, FramePtr& slot, PixelSize frameSize);

    const PixelSize output_;
    const CaptureSinks sinks_;
    ScreenDiff& diff_;
    BgraToNV12 converter_;
    bool first_ = true;
    FrameChain frames_{kBuffers};
    PixelSize imageSize_;
    std::vector<PixelRect> changedAreas_;
    std::vector<RectF> changed_;
    uint64_t drops_ = 0;
};

}  // namespace telvoria
