#pragma once
// Frames of one monitor read with plain GetImage through the socket, for X
// servers without MIT-SHM or DAMAGE (remote or minimal ones). Every call
// reads the monitor; the loop's pacer sets the rate. With no damage to say
// what changed, each image is compared with the last one read: an unchanged
// picture is not delivered (a still screen then costs no encode, and the
// session refines it), a changed one carries the bounds of what changed.
// Frames are always exactly the output size: letterboxed, or stretched when
// letterboxing fails.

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
    static constexpr unsigned kFramesPerSecond = 30;

    // Polled kFramesPerSecond times a second, on the thread
    // "app.telvoria.legacy-capture".
    static CaptureSourceKind kind();

    // The output sides round down to even (1921 becomes 1920). The loop must
    // outlive the source. Fails with sessionFailed when less than 2 x 2 is
    // left, or the monitor is not among `monitors` or has no pixels.
    static CaptureSourceKind::Made setUp(const X11EventLoop& loop, const std::vector<X11Monitor>& monitors,
                                         uint32_t displayID, PixelSize output, CaptureSinks sinks);

    const X11Monitor& monitor() const override { return monitor_; }
    void handleEvent(const xcb_generic_event_t*) override {}
    bool hasWork() const override { return true; }
    CaptureResult capture(MonoTime now) override;

private:
    // Output sides are even.
    GetImageSource(const X11EventLoop& loop, const X11Monitor& monitor, PixelSize output, CaptureSinks sinks)
        : loop_(loop), connection_(loop.connection()), monitor_(monitor), output_(output), sinks_(std::move(sinks)) {}
    FramePtr normalise(const uint8_t* pixels, FramePtr& slot);
    // The bounds of what differs from the last image read, in the monitor's
    // pixels (empty when nothing does), and the image kept for the next call.
    PixelRect changedSinceLast(const uint8_t* pixels);

    // Read by the run-on checks only, which release builds compile away.
    [[maybe_unused]] const TaskQueue& loop_;
    const X11Connection& connection_;
    const X11Monitor monitor_;
    const PixelSize output_;
    const CaptureSinks sinks_;

    // The loop.
    BgraToNV12 converter_;
    FramePool pool_{kPoolSize};
    FramePtr fullSize_;  // the stretch path's intermediate, at the monitor's size
    BgraToNV12 fullSizeConverter_;
    std::vector<uint8_t> lastImage_;  // BGRA, tightly packed; empty before the first read
    std::vector<RectF> changed_;
    uint64_t sampleCounter_ = 0;
    uint64_t drops_ = 0;
};

}  // namespace telvoria
