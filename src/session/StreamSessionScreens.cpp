// The session's capture of the main display, and a screen that changes
// while it streams.

#include "core/Check.h"
#include "core/Log.h"
#include "session/LayoutLogLine.h"
#include "session/StreamSession.h"

namespace telvoria {

// Picks the main display, lays out its size against the encode size under the fit mode, wires the
// capture's callbacks and starts it. A failure to pick a display or to start is returned in place
// of the capture. layout_ and the stretch setting are updated before start is tried.
std::variant<StreamSession::OpenedCapture, CaptureError> StreamSession::openScreenCapture() {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    auto picked = env_.screens->mainDisplay();
    if (auto* error = std::get_if<CaptureError>(&picked)) return *error;
    const CaptureDisplay display = std::get<CaptureDisplay>(picked);
    const LayoutPlan plan =
        computeLayout(display.size, PixelSize{video_->outWidth(), video_->outHeight()}, displayFit_);
    Log::line(layoutLogLine(display.size, plan, displayFit_));
    video_->setStretchContent(plan.stretchContent);

    auto capture = env_.captures->make(plan.capture.width, plan.capture.height, captureAudio_);
    std::weak_ptr<StreamSession> weak = weak_from_this();
    // Each callback holds its target weakly, so a capture that outlives the video or audio path or
    // the session drops its output.
    capture->onFrame = [weakVideo = std::weak_ptr<VideoPipeline>(video_)](const FramePtr& frame, MediaTime pts,
                                                                            const std::vector<RectF>& changed) {
        if (auto video = weakVideo.lock()) video->handleCapture(frame, pts, changed);
    };
    // Runs on the capture's audio thread; the presentation time is not used.
    capture->onAudio = [weakAudio = std::weak_ptr<AudioPath>(audio_)](const float* samples, size_t count, MediaTime) {
        if (auto audio = weakAudio.lock()) audio->handleAudio(samples, count);
    };
    capture->onContentProtected = [weak](bool isProtected) {
        if (auto self = weak.lock()) self->handleContentProtected(isProtected);
    };
    capture->onError = [weak](const CaptureError& error) {
        if (auto self = weak.lock()) self->onCaptureError(error);
    };
    // Only posts to the lifecycle queue, where the restart and its run-on check belong.
    capture->onScreenChanged = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->lifecycleQueue_->post([weak] {
            if (auto session = weak.lock()) session->followScreenChange();
        });
    };
    {
        std::lock_guard lock(mediaMutex_);
        layout_ = plan;
    }
    if (auto error = capture->start(display.displayID)) return *error;
    return OpenedCapture{capture, plan, display.displayID};
}

// Takes the running capture out under mediaMutex_ and stops it, then opens a new one. The new
// capture is installed only if no stop began meanwhile. Then a keyframe is requested and the
// cursor restarts on the main queue.
void StreamSession::followScreenChange() {
    TELVORIA_DCHECK_RUN_ON(lifecycleQueue_);
    if (isStopping_ || !state_.isRunning.get()) return;
    std::shared_ptr<ScreenCapturing> old;
    {
        std::lock_guard lock(mediaMutex_);
        // Moving it out leaves capture_ empty, so the stop path and this restart never both stop
        // one capture.
        old = std::move(capture_);
        capture_.reset();
    }
    if (!old) return;  // a stop took it: the run is ending
    Log::line("Telvoria: screen changed — capture restarts for the new layout");
    stopCaptureBestEffort(old, kCaptureStopTimeoutMs);

    auto opened = openScreenCapture();
    // An open failure goes through the runtime error path, with capture_ left empty.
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
        // The stop took nothing from capture_, so this capture is stopped here.
        stopCaptureBestEffort(started.capture, kCaptureStopTimeoutMs);
        return;
    }
    // The new layout starts with a keyframe.
    forceImmediateKeyframe("screen-change");
    // The check is repeated because the run may end before the main queue runs this task.
    onMain([this, plan = started.plan, displayID = started.displayID] {
        if (isStopping_ || !state_.isRunning.get()) return;
        cursor_->startCursor(plan.layout, displayID);
    });
}

}  // namespace telvoria
