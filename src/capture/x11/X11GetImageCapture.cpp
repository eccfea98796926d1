/*
 * Runs the GetImage fallback capture of one monitor. start opens its own X connection, checks the
 * pixel layout, finds the monitor by RandR id and builds a GetImageSource at the even output size.
 * It then hands the connection, the source, a 30-a-second pacer and the screen-change watch to a
 * CaptureLoop, which owns them from then on. start and stop share mutex_, and each start first
 * stops any loop left from before, so at most one loop_ runs per object.
 */
#include "X11GetImageCapture.h"

#include "CaptureLoop.h"
#include "GetImageSource.h"
#include "x11/X11Connection.h"
#include "x11/X11Monitors.h"
#include "core/Log.h"
#include "frame/Rounding.h"

namespace telvoria {

X11GetImageCapture::X11GetImageCapture(std::string displayName, int outputWidth, int outputHeight,
                                                       std::shared_ptr<Clock> clock)
    : displayName_(std::move(displayName)),
      outputWidth_(evenDown(outputWidth)),
      outputHeight_(evenDown(outputHeight)),
      clock_(std::move(clock)) {}

// Ends any running loop before the members it was built from go away.
X11GetImageCapture::~X11GetImageCapture() { stop(); }

std::optional<CaptureError> X11GetImageCapture::start(uint32_t displayID) {
    std::lock_guard lock(mutex_);
    stopLocked();
    auto failed = [](std::string text) { return CaptureError{CaptureError::Kind::sessionFailed, std::move(text)}; };
    // The constructor already rounded the sides down to even, so an asked 1 becomes 0 and fails
    // here, while 3 becomes 2 and passes.
    if (outputWidth_ < 2 || outputHeight_ < 2) return failed("cannot add video output");
    auto opened = X11Connection::open(displayName_);
    if (auto* error = std::get_if<CaptureError>(&opened)) return *error;
    auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    if (std::string why = connection->unsupportedPixelLayout(); !why.empty()) return failed(why);

    const auto monitors = listMonitors(*connection);
    const auto monitor = findMonitor(monitors, displayID);
    // A monitor with zero width or height cannot be read, so it fails the same way as one that is
    // absent.
    if (!monitor || monitor->width < 1 || monitor->height < 1) return failed("X11 screen input unavailable");
    // The line keeps the form readers know, from when sizes were measured in
    // points: both sizes are the monitor's pixels, one to one.
    const std::string size = std::to_string(monitor->width) + "×" + std::to_string(monitor->height);
    Log::line("Telvoria legacy display pt " + size + " ×1.0 → " + size + "px scaleFactor=1.0");

    auto source = std::make_unique<GetImageSource>(*connection, *monitor, PixelSize{outputWidth_, outputHeight_},
                                                   CaptureSinks::of(*this));
    auto screenWatch = ScreenChangeWatch::create(*connection, *monitor);
    CaptureLoop::Parts parts{std::string(TELVORIA_BUNDLE_PREFIX) + ".legacy-capture",
                             std::move(connection),
                             std::move(source),
                             FramePacer::perSecond(kFramesPerSecond),
                             clock_,
                             onError,
                             std::move(screenWatch),
                             onScreenChanged};
    loop_ = CaptureLoop::start(std::move(parts));
    // Every failure return leaves loop_ empty, because stopLocked already cleared it at the top,
    // so a failed second start leaves nothing running.
    if (!loop_) return failed("capture thread could not start");
    Log::line("Telvoria legacy capture ON (X11 GetImage) target " + std::to_string(outputWidth_) + "×" +
              std::to_string(outputHeight_));
    return std::nullopt;
}

void X11GetImageCapture::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

void X11GetImageCapture::stopLocked() {
    if (!loop_) return;
    loop_->stop();
    loop_.reset();
}

}  // namespace telvoria
