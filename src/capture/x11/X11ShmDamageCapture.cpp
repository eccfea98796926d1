/*
 * Runs the MIT-SHM + DAMAGE capture of one monitor. start opens an X connection, checks the pixel
 * layout, finds the monitor by RandR id, and lets ShmDamageSource::create set up its shared memory
 * and damage watch. It then passes the connection, the source, a pacer capped at 60 frames a
 * second and the screen-change watch to a CaptureLoop that owns them. mutex_ serialises start and
 * stop, and each start first stops any earlier loop.
 */
#include "X11ShmDamageCapture.h"

#include "CaptureLoop.h"
#include "ShmDamageSource.h"
#include "x11/X11Connection.h"
#include "x11/X11Monitors.h"
#include "core/Log.h"

namespace telvoria {

// The output sides are kept as given, with no rounding to even.
X11ShmDamageCapture::X11ShmDamageCapture(std::string displayName, int outputWidth, int outputHeight,
                                           std::shared_ptr<Clock> clock)
    : displayName_(std::move(displayName)),
      outputWidth_(outputWidth),
      outputHeight_(outputHeight),
      clock_(std::move(clock)) {}

X11ShmDamageCapture::~X11ShmDamageCapture() { stop(); }

std::optional<CaptureError> X11ShmDamageCapture::start(uint32_t displayID) {
    std::lock_guard lock(mutex_);
    stopLocked();
    auto opened = X11Connection::open(displayName_);
    if (auto* error = std::get_if<CaptureError>(&opened)) return *error;
    auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    if (std::string why = connection->unsupportedPixelLayout(); !why.empty())
        return CaptureError{CaptureError::Kind::sessionFailed, why};

    const auto monitors = listMonitors(*connection);
    const auto monitor = findMonitor(monitors, displayID);
    // The log lists the ids that do exist, so a wrong id can be told from a missing monitor; the
    // error returned names only the asked id.
    if (!monitor) {
        Log::line("Telvoria capture: display " + std::to_string(displayID) + " not among the RandR monitors (have " +
                  monitorIdList(monitors) + ")");
        return CaptureError{CaptureError::Kind::sessionFailed,
                            "display " + std::to_string(displayID) + " not in RandR monitors"};
    }

    auto made = ShmDamageSource::create(*connection, *monitor, {outputWidth_, outputHeight_},
                                        CaptureSinks::of(*this));
    // A failed source setup returns its own error before any capture thread starts.
    if (auto* error = std::get_if<CaptureError>(&made)) return *error;
    auto screenWatch = ScreenChangeWatch::create(*connection, *monitor);
    CaptureLoop::Parts parts{std::string(TELVORIA_BUNDLE_PREFIX) + ".capture",
                             std::move(connection),
                             std::move(std::get<std::unique_ptr<ShmDamageSource>>(made)),
                             FramePacer::perSecond(kMaxFramesPerSecond),
                             clock_,
                             onError,
                             std::move(screenWatch),
                             onScreenChanged};
    loop_ = CaptureLoop::start(std::move(parts));
    if (!loop_) return CaptureError{CaptureError::Kind::sessionFailed, "capture thread could not start"};
    return std::nullopt;
}

void X11ShmDamageCapture::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

void X11ShmDamageCapture::stopLocked() {
    if (!loop_) return;
    loop_->stop();
    loop_.reset();
}

}  // namespace telvoria
