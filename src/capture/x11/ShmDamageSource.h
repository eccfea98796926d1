#pragma once
// Frames of one monitor taken when DAMAGE says something was drawn: the
// monitor read through MIT-SHM, converted to NV12 at the asked size with the
// picture fitted and centred, and the damage mapped onto the frame. Only the
// damaged part is read, converted and scaled again (when the scale has a
// partial form: any ratio down to one half, and an exact halving such as a
// 3840x2160 monitor into 1920x1080), and frames are handed on by reference.

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "CaptureLoop.h"
#include "capture/CaptureSinks.h"
#include "DamageTracker.h"
#include "capture/FrameChain.h"
#include "ShmSegment.h"
#include "x11/X11Monitors.h"
#include "frame/BgraToNV12.h"

namespace telvoria {

class ShmDamageSource final : public CaptureSource {
public:
    // Frames a consumer may keep at once (the one waiting for the encoder,
    // the one it encodes, the last one kept for re-encoding) plus the one
    // being written, and a spare.
    static constexpr size_t kBuffers = 5;
    static constexpr unsigned kMaxFramesPerSecond = 60;

    // Damage-driven, at most kMaxFramesPerSecond, on the thread
    // "app.telvoria.capture".
    static CaptureSourceKind kind();

    // The loop must outlive the source. Fails with sessionFailed when the
    // monitor is not among `monitors`, or when the shared memory or the
    // damage object cannot be set up.
    static CaptureSourceKind::Made setUp(const X11EventLoop& loop, const std::vector<X11Monitor>& monitors,
                                         uint32_t displayID, PixelSize output, CaptureSinks sinks);

    const X11Monitor& monitor() const override { return monitor_; }
    void handleEvent(const xcb_generic_event_t* event) override;
    // The first frame after start is due at once: the receiver needs a
    // picture before anything changes.
    bool hasWork() const override;
    CaptureResult capture(MonoTime now) override;

private:
    ShmDamageSource(const X11EventLoop& loop, const X11Monitor& monitor, PixelSize output, CaptureSinks sinks)
        : loop_(loop), connection_(loop.connection()), monitor_(monitor), output_(output), sinks_(std::move(sinks)) {}

    // Takes the damage and maps it onto a frame of `frameSize` with the
    // monitor at `picture`; a result when there is nothing to capture.
    std::optional<CaptureResult> takeChanges(PixelRect picture, PixelSize frameSize);
    CaptureResult readFailure() const;
    CaptureResult deliver(const FramePtr& frame, MonoTime now);
    // Reads the whole monitor and converts it into `slot`.
    CaptureResult captureWhole(FramePtr& slot, PixelSize frameSize, MonoTime now);
    PixelRect monitorRect() const { return {monitor_.x, monitor_.y, monitor_.width, monitor_.height}; }
    // Reads `area` (monitor pixels) of the monitor into the shared memory,
    // rows packed at area.width * 4 bytes.
    bool readImage(const PixelRect& area);

    // A damaged area of more than kBandBytes is read in bands of about that
    // size: the X server copies the next band into the shared memory while
    // this thread converts the one before, so on two cores the copy and the
    // conversion overlap instead of adding up.
    static constexpr size_t kBandBytes = size_t(1) << 20;
    enum class PartFailure { read, convert };
    // Reads `area` (edges on multiples of 4) and converts it into `frame`,
    // band by band; the part of the frame rewritten. After `convert` the
    // frame is partly rewritten and must be converted whole.
    std::variant<PixelRect, PartFailure> readAndUpdate(const PixelRect& area, Frame& frame);

    // Read by the run-on checks only, which release builds compile away.
    [[maybe_unused]] const TaskQueue& loop_;
    const X11Connection& connection_;
    const X11Monitor monitor_;
    const PixelSize output_;
    const CaptureSinks sinks_;

    // The loop; set up before the loop runs the source.
    std::unique_ptr<ShmSegment> shm_;
    std::unique_ptr<DamageTracker> damage_;
    BgraToNV12 converter_;
    FrameChain frames_{kBuffers};
    bool partial_ = false;  // the scale has a partial form: damaged parts are read alone
    std::vector<PixelRect> damageRects_;  // reused: no allocation per frame
    std::vector<RectF> changed_;
    bool pending_ = true;
    bool firstFrame_ = true;
    uint64_t drops_ = 0;
};

}  // namespace telvoria
