/*
 * Opens a screen capture of the main display, sized by a layout plan computed from the display
 * size, the video pipeline's output size and the fit mode. It restarts that capture when the
 * screen or the encode size changes. The nested Sink is handed to the capture and forwards frames,
 * sound and failures from the capture's threads through weak references. A changed screen is moved
 * over to the lifecycle queue, where open, stop and the two follow methods must run. After stop,
 * or after a failed restart, further changes are ignored.
 */
#include "session/RunCapture.h"

#include "core/Check.h"
#include "core/Log.h"
#include "session/LayoutLogLine.h"

namespace telvoria {

namespace {

// A capture that stopped on its own, or could not restart: logged, and the
// run ends on it.
void reportFailure(const std::weak_ptr<RunMailbox>& mailbox, const CaptureError& error) {
    Log::line(std::string("Telvoria capture stopped — ") + CaptureError::kindName(error.kind) + ": " + error.message);
    // When the mailbox is already gone, the failure is only logged.
    if (auto m = mailbox.lock()) m->post(RunNotice::CaptureFailed{error});
}

}  // namespace

// Where a capture of the run delivers, on the capture's threads: frames to
// the video pipeline, sound to the audio path, a failure to the run, a
// changed screen back to the lifecycle queue. Holds them all weakly.
class RunCapture::Sink final : public ScreenCaptureSink {
public:
    // Each target is held weakly, so deliveries to a target that has been destroyed are dropped.
    Sink(const Setup& setup, std::weak_ptr<RunCapture> owner)
        : video_(setup.video), sound_(setup.sound), mailbox_(setup.mailbox), owner_(std::move(owner)) {}

    void frameCaptured(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) override {
        if (auto video = video_.lock()) video->frameCaptured(frame, pts, changed);
    }
    // The presentation time is not used.
    void soundCaptured(const float* samples, size_t count, MediaTime) override {
        if (auto sound = sound_.lock()) sound->soundCaptured(samples, count);
    }
    void captureFailed(const CaptureError& error) override { reportFailure(mailbox_, error); }
    // Runs on a capture thread, but followScreenChange must run on the lifecycle queue. The owner
    // is locked only to reach that queue. The posted task captures it weakly again, so a pending
    // task does not keep the RunCapture alive.
    void screenChanged() override {
        auto owner = owner_.lock();
        if (!owner) return;
        owner->setup_.lifecycleQueue->post([weak = owner_] {
            if (auto self = weak.lock()) self->followScreenChange();
        });
    }

private:
    std::weak_ptr<FrameSink> video_;
    std::weak_ptr<SoundSink> sound_;
    std::weak_ptr<RunMailbox> mailbox_;
    std::weak_ptr<RunCapture> owner_;
};

// withSound_ is stored first so that reopen repeats the same choice. A failure to pick a display
// or to start returns the error and leaves capture_, plan_ and displaySize_ untouched. They change
// only after a successful start.
std::variant<RunCapture::Opened, CaptureError> RunCapture::open(bool withSound) {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    withSound_ = withSound;
    auto picked = setup_.screens->mainDisplay();
    if (auto* error = std::get_if<CaptureError>(&picked)) return *error;
    const CaptureDisplay display = std::get<CaptureDisplay>(picked);
    VideoPipeline& video = *setup_.video;
    const LayoutPlan plan = computeLayout(display.size, PixelSize{video.outWidth(), video.outHeight()}, setup_.fit);
    Log::line(layoutLogLine(display.size, plan, setup_.fit));
    // With a stretch area in the plan, the pipeline gets it paired with the capture size. Without
    // one, any earlier stretch setting is cleared.
    video.setStretchContent(plan.stretchContent ? std::optional<PictureArea>(PictureArea{*plan.stretchContent, plan.capture})
                                                : std::nullopt);

    auto capture = setup_.captures->make(plan.capture.width, plan.capture.height, withSound);
    // weak_from_this is empty unless this RunCapture is owned by a shared_ptr, and then
    // screenChanged returns without posting anything.
    if (auto error = capture->start(display.displayID, std::make_shared<Sink>(setup_, weak_from_this()))) return *error;
    capture_ = capture;
    plan_ = plan;
    displaySize_ = display.size;
    return Opened{plan, display.displayID};
}

void RunCapture::stop() {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    // Set before stopping, so follow tasks already queued become no-ops.
    stopped_ = true;
    if (capture_) stopCaptureBestEffort(std::move(capture_), kStopTimeout);
    capture_.reset();
}

void RunCapture::followScreenChange() {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    if (stopped_ || !capture_) return;
    Log::line("Telvoria: screen changed — capture restarts for the new layout");
    reopen("screen-change");
}

void RunCapture::followEncodeSize() {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    if (stopped_ || !capture_) return;
    // The plan is recomputed from the stored display size, since only the output size can differ
    // here.
    const VideoPipeline& video = *setup_.video;
    // Sizes that changed and changed back meanwhile need nothing.
    if (plan_ && computeLayout(displaySize_, {video.outWidth(), video.outHeight()}, setup_.fit) == *plan_) return;
    Log::line("Telvoria: encode size changed — capture restarts for " + std::to_string(video.outWidth()) + "×" +
              std::to_string(video.outHeight()));
    reopen("encode-size");
}

// The old capture is stopped before the new one opens. If open fails, capture_ stays empty, so
// later screen or size changes return early instead of retrying.
void RunCapture::reopen(const char* keyframeReason) {
    TELVORIA_DCHECK_RUN_ON(setup_.lifecycleQueue);
    stopCaptureBestEffort(std::move(capture_), kStopTimeout);
    capture_.reset();
    auto opened = open(withSound_);
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        reportFailure(setup_.mailbox, *error);
        return;
    }
    const Opened& started = std::get<Opened>(opened);
    // Receivers need a full picture in the new layout, tagged with the reason for the restart.
    setup_.video->forceImmediateKeyframe(keyframeReason);
    if (auto mailbox = setup_.mailbox.lock()) mailbox->post(RunNotice::ScreenFollowed{started.plan, started.displayID});
}

}  // namespace telvoria
