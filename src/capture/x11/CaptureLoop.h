#pragma once
// The thread of a running X11 capture. It waits on the X connection and on
// a wake signal, feeds X events to its source, and asks the source for a
// frame whenever the source has work and the pacer allows one. Both capture
// paths run on it; they differ only in their CaptureSource.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/FramePacer.h"
#include "ScreenChangeWatch.h"
#include "media/ScreenCapture.h"
#include "x11/WakeSignal.h"
#include "x11/X11Connection.h"
#include "core/Clock.h"

namespace telvoria {

enum class CaptureResult {
    delivered,       // a frame went to onFrame
    unchanged,       // nothing changed on the captured monitor
    dropped,         // every pooled frame was still held by a consumer
    failed,          // the server refused this image; later ones may work
    connectionLost,  // the X connection is gone; the loop ends
};

// A way of taking frames; called on the loop's thread only.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual void handleEvent(const xcb_generic_event_t* event) = 0;
    // True while a frame is wanted (damage pending, or always when polling).
    virtual bool hasWork() const = 0;
    virtual CaptureResult capture(uint64_t nowUs) = 0;
};

class CaptureLoop : public std::enable_shared_from_this<CaptureLoop> {
public:
    struct Parts {
        std::string threadName;
        std::unique_ptr<X11Connection> connection;
        std::unique_ptr<CaptureSource> source;  // uses `connection`
        FramePacer pacer;
        std::shared_ptr<Clock> clock;
        std::function<void(const CaptureError&)> onError;  // once, when the connection breaks
        // Watches the screen layout, when set; onScreenChanged is called once
        // when the captured monitor is no longer the main one as it was.
        std::unique_ptr<ScreenChangeWatch> screenWatch;
        std::function<void()> onScreenChanged;
    };

    // Starts the thread; nothing when no wake signal can be made.
    static std::shared_ptr<CaptureLoop> start(Parts parts);

    // Ends the thread and waits for it, unless called from the thread
    // itself (a callback stopping its own capture): the thread then ends
    // after the current frame and releases everything on its own.
    void stop();

    // Shutdown order: the source (its damage object and shared memory still
    // need the connection to detach), then the connection.
    ~CaptureLoop();

private:
    explicit CaptureLoop(Parts parts) : parts_(std::move(parts)) {}
    void run();
    void drainEvents();

    Parts parts_;
    WakeSignal wake_;
    std::atomic<bool> stopRequested_{false};
    std::thread thread_;
    uint64_t xErrors_ = 0;
    uint64_t failures_ = 0;
};

}  // namespace telvoria
