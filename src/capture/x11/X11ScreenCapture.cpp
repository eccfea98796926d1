#include "X11ScreenCapture.h"

#include "x11/X11Connection.h"
#include "x11/X11Monitors.h"

namespace telvoria {

X11ScreenCapture::X11ScreenCapture(CaptureSourceKind kind, std::string displayName, int outputWidth,
                                   int outputHeight, std::shared_ptr<Clock> clock)
    : kind_(std::move(kind)),
      displayName_(std::move(displayName)),
      output_{outputWidth, outputHeight},
      clock_(std::move(clock)) {}

X11ScreenCapture::~X11ScreenCapture() { stop(); }

std::optional<CaptureError> X11ScreenCapture::start(uint32_t displayID, std::shared_ptr<ScreenCaptureSink> sink) {
    MutexLock lock(mutex_);
    stopLocked();
    auto opened = X11Connection::open(displayName_);
    if (auto* error = std::get_if<CaptureError>(&opened)) return *error;
    auto connection = std::move(std::get<std::unique_ptr<X11Connection>>(opened));
    if (std::string why = connection->unsupportedPixelLayout(); !why.empty())
        return CaptureError{CaptureError::Kind::sessionFailed, why};
    const auto monitors = listMonitors(*connection);

    // The source is set up on the loop it will belong to; until it is
    // installed there, the loop only reads and drops events.
    auto loop = X11EventLoop::start(kind_.threadName, std::move(connection));
    if (!loop) return CaptureError{CaptureError::Kind::sessionFailed, "capture thread could not start"};
    auto made = kind_.setUp(*loop, monitors, displayID, output_, CaptureSinks{sink});
    if (auto* error = std::get_if<CaptureError>(&made)) return *error;
    auto source = std::move(std::get<std::unique_ptr<CaptureSource>>(made));
    auto screenWatch = ScreenChangeWatch::create(loop->connection(), source->monitor());
    running_ = CaptureLoop::start(std::move(loop), {std::move(source), FramePacer::perSecond(kind_.framesPerSecond),
                                                    clock_,
                                                    [sink](const CaptureError& error) {
                                                        if (sink) sink->captureFailed(error);
                                                    },
                                                    std::move(screenWatch),
                                                    [sink] {
                                                        if (sink) sink->screenChanged();
                                                    }});
    return std::nullopt;
}

void X11ScreenCapture::stop() {
    MutexLock lock(mutex_);
    stopLocked();
}

void X11ScreenCapture::stopLocked() {
    if (!running_) return;
    const std::shared_ptr<CaptureLoop> capture = std::move(running_);
    if (capture->loop().isCurrent()) {
        // A callback stopping its own capture: the pass it runs in holds the
        // capture until it returns, and the loop's thread, let go of there,
        // goes to ThreadJoiner.
        capture->stop();
    } else {
        // Waits for a frame being taken. The loop's thread ends with the
        // capture: joined here, or by ThreadJoiner when a pass on the loop
        // held the capture last.
        capture->loop().sync([&capture] { capture->stop(); });
    }
}

}  // namespace telvoria
