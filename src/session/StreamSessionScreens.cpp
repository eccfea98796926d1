// The session's side of a screen that changes while it streams.

#include "core/Check.h"
#include "core/Log.h"
#include "session/StreamSession.h"

namespace telvoria {

void StreamSession::followScreenChange() {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    if (isStopping_ || !state_.isRunning.get()) return;
    std::shared_ptr<ScreenCapturing> old;
    {
        std::lock_guard lock(mediaMutex_);
        old = std::move(capture_);
        capture_.reset();
    }
    if (!old) return;  // a stop took it: the run is ending
    Log::line("Telvoria: screen changed — capture restarts for the new layout");
    stopCaptureBestEffort(old, kCaptureStopTimeoutMs);

    auto opened = openScreenCapture();
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        onCaptureError(*error);
        return;
    }
    const OpenedCapture started = std::get<OpenedCapture>(std::move(opened));
    bool kept = false;
    {
        // A stop sets isStopping_ before it takes the capture under this
        // lock: one that came meanwhile would never see this capture.
        std::lock_guard lock(mediaMutex_);
        if (!isStopping_) {
            capture_ = started.capture;
            kept = true;
        }
    }
    if (!kept) {
        stopCaptureBestEffort(started.capture, kCaptureStopTimeoutMs);
        return;
    }
    forceImmediateKeyframe("screen-change");
    onMain([this, plan = started.plan, displayID = started.displayID] {
        if (isStopping_ || !state_.isRunning.get()) return;
        cursor_->startCursor(plan.layout, displayID);
    });
}

}  // namespace telvoria
