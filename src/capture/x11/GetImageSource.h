#pragma once
// Frames of one monitor read with plain GetImage through the socket, for X
// servers without MIT-SHM or DAMAGE (remote or minimal ones). Every call
// takes a frame; the loop's pacer sets the rate. Frames are always exactly
// the output size: letterboxed, or stretched when letterboxing fails.

#include <memory>
#include <vector>

#include "CaptureLoop.h"
#include "capture/CaptureSinks.h"
#include "capture/FramePool.h"
#include "x11/X11Monitors.h"
#include "frame/BgraToNV12.h"

namespace telvoria {

class GetImageSource final : public CaptureSource {
public:
    static constexpr size_t kPoolSize = 8;

    // `connection` must outlive the source; output sides are even.
    GetImageSource(const X11Connection& connection, const X11Monitor& monitor, PixelSize output, CaptureSinks sinks)
        : connection_(connection), monitor_(monitor), output_(output), sinks_(std::move(sinks)) {}

    void handleEvent(const xcb_generic_event_t*) override {}
    bool hasWork() const override { return true; }
    CaptureResult capture(uint64_t nowUs) override;

private:
    FramePtr normalise(const uint8_t* pixels, FramePtr& slot);

    const X11Connection& connection_;
    X11Monitor monitor_;
    PixelSize output_;
    CaptureSinks sinks_;
    BgraToNV12 converter_;
    FramePool pool_{kPoolSize};
    FramePtr fullSize_;  // the stretch path's intermediate, at the monitor's size
    BgraToNV12 fullSizeConverter_;
    const std::vector<RectF> noChanges_;
    uint64_t sampleCounter_ = 0;
    uint64_t drops_ = 0;
};

}  // namespace telvoria
