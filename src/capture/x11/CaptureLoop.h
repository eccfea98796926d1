#pragma once
// A running X11 capture on its X11EventLoop: X events go to the source and
// to the screen-change watch, and a frame is taken whenever the source has
// work and the pacer allows one; the loop's delays wake it for the next.
// Both capture paths run this way; they differ only in their CaptureSource
// and its CaptureSourceKind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/CaptureSinks.h"
#include "capture/FramePacer.h"
#include "ScreenChangeWatch.h"
#include "x11/X11Connection.h"
#include "x11/X11EventLoop.h"
#include "x11/X11Monitors.h"
#include "media/ScreenCapture.h"
#include "core/Clock.h"

namespace telvoria {

enum class CaptureResult {
    delivered,       // a frame went to onFrame
    unchanged,       // nothing changed on the captured monitor
    dropped,         // every pooled frame was still held by a consumer
    failed,          // the server refused this image; later ones may work
    connectionLost,  // the X connection is gone; the capture ends
};

// A way of taking frames. It belongs to the loop it was set up on: every
// call but monitor() comes from that loop.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual const X11Monitor& monitor() const = 0;
    virtual void handleEvent(const xcb_generic_event_t* event) = 0;
    // True while a frame is wanted (damage pending, or always when polling).
    virtual bool hasWork() const = 0;
    virtual CaptureResult capture(MonoTime now) = 0;
};

// What sets one kind of source apart, handed to the capture as a value
// (ShmDamageSource::kind(), GetImageSource::kind()).
struct CaptureSourceKind {
    using Made = std::variant<std::unique_ptr<CaptureSource>, CaptureError>;
    // Finds the monitor whose RandR id is displayID among `monitors`, checks
    // the asked output size and sets the source up on `loop`, whose
    // connection it reads; failures and log lines are the source's own.
    // Runs on the starting thread, before the loop hands the source anything.
    using SetUp = Made (*)(const X11EventLoop& loop, const std::vector<X11Monitor>& monitors, uint32_t displayID,
                           PixelSize output, CaptureSinks sinks);

    std::string threadName;
    // The pacer's rate: a ceiling for a source that has work only after
    // damage, the polling rate for one that always has.
    unsigned framesPerSecond = 0;
    SetUp setUp = nullptr;
};

class CaptureLoop final : public X11EventLoop::EventSink, public std::enable_shared_from_this<CaptureLoop> {
public:
    struct Parts {
        std::unique_ptr<CaptureSource> source;  // set up on the loop
        FramePacer pacer;
        std::shared_ptr<Clock> clock;
        std::function<void(const CaptureError&)> onError;  // once, when the connection breaks
        // Watches the screen layout, when set; onScreenChanged is called once
        // when the captured monitor is no longer the main one as it was.
        std::unique_ptr<ScreenChangeWatch> screenWatch;
        std::function<void()> onScreenChanged;
    };

    // Installs the capture on `loop` as its event sink; the first frame is
    // taken at once. The callbacks run on the loop.
    static std::shared_ptr<CaptureLoop> start(std::shared_ptr<X11EventLoop> loop, Parts parts);

    // On the loop: no frame is taken and no callback runs after it. The
    // source goes with this object.
    void stop();
    X11EventLoop& loop() const { return *loop_; }

    // X11EventLoop::EventSink, on the loop.
    void handleEvent(const xcb_generic_event_t& event) override;
    void eventsRead() override;
    void connectionLost() override;

    // The source and the watch go first: the damage object and the shared
    // memory detach through the loop's connection, which goes with the loop.
    ~CaptureLoop() override;

private:
    CaptureLoop(std::shared_ptr<X11EventLoop> loop, Parts parts)
        : loop_(std::move(loop)), parts_(std::move(parts)) {}
    // One pass: the settled screen change, then a frame if one is due; then
    // the delay until the next pass is due, if any is.
    void step();
    void scheduleNextStep();
    void lose();

    const std::shared_ptr<X11EventLoop> loop_;

    // The loop.
    Parts parts_;
    bool running_ = true;  // until stopped or the connection is lost
    TaskHandlePtr nextStep_;
    MonoTime nextStepDue_;  // when nextStep_ is due, on parts_.clock
    uint64_t xErrors_ = 0;
    uint64_t failures_ = 0;
};

}  // namespace telvoria
