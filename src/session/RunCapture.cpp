#include "session/RunCapture.h"

#include "core/Check.h"
#include "core/Log.h"
#include "session/LayoutLogLine.h"

namespace telvoria {

std::variant<RunCapture::Opened, CaptureError> RunCapture::open(bool withSound) {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    withSound_ = withSound;
    auto picked = setup_.screens->mainDisplay();
    if (auto* error = std::get_if<CaptureError>(&picked)) return *error;
    const CaptureDisplay display = std::get<CaptureDisplay>(picked);
    VideoPipeline& video = *setup_.video;
    const LayoutPlan plan = computeLayout(display.size, PixelSize{video.outWidth(), video.outHeight()}, setup_.fit);
    Log::line(layoutLogLine(display.size, plan, setup_.fit));
    video.setStretchContent(plan.stretchContent);

    auto capture = setup_.captures->make(plan.capture.width, plan.capture.height, withSound);
    capture->onFrame = [sink = std::weak_ptr<FrameSink>(setup_.video)](const FramePtr& frame, MediaTime pts,
                                                                       const std::vector<RectF>& changed) {
        if (auto pipeline = sink.lock()) pipeline->frameCaptured(frame, pts, changed);
    };
    // Runs on the capture's audio thread; the presentation time is not used.
    capture->onAudio = [sink = setup_.sound](const float* samples, size_t count, MediaTime) {
        if (auto sound = sink.lock()) sound->soundCaptured(samples, count);
    };
    capture->onError = [mailbox = setup_.mailbox](const CaptureError& error) {
        Log::line(std::string("Telvoria capture stopped — ") + CaptureError::kindName(error.kind) + ": " + error.message);
        if (auto m = mailbox.lock()) m->post(RunNotice::CaptureFailed{error});
    };
    std::weak_ptr<RunCapture> weak = weak_from_this();
    capture->onScreenChanged = [weak, queue = setup_.lifecycleQueue] {
        queue->post([weak] {
            if (auto self = weak.lock()) self->followScreenChange();
        });
    };
    if (auto error = capture->start(display.displayID)) return *error;
    capture_ = capture;
    return Opened{plan, display.displayID};
}

void RunCapture::stop() {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    stopped_ = true;
    if (capture_) stopCaptureBestEffort(std::move(capture_), kStopTimeoutMs);
    capture_.reset();
}

void RunCapture::followScreenChange() {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    if (stopped_ || !capture_) return;
    Log::line("Telvoria: screen changed — capture restarts for the new layout");
    stopCaptureBestEffort(std::move(capture_), kStopTimeoutMs);
    capture_.reset();
    auto opened = open(withSound_);
    auto mailbox = setup_.mailbox.lock();
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        Log::line(std::string("Telvoria capture stopped — ") + CaptureError::kindName(error->kind) + ": " +
                  error->message);
        if (mailbox) mailbox->post(RunNotice::CaptureFailed{*error});
        return;
    }
    const Opened& started = std::get<Opened>(opened);
    setup_.video->forceImmediateKeyframe("screen-change");
    if (mailbox) mailbox->post(RunNotice::ScreenFollowed{started.plan, started.displayID});
}

}  // namespace telvoria
