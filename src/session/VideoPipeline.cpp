/*
 * Runs the video path from capture to encoder. Captures from any thread collapse into one waiting
 * slot; they are fitted to the encode size and encoded on the state queue, and the encoder's
 * output goes to outputs_.encoded. While the picture stays still, tickRefine re-encodes the last
 * fitted frame at refine settings for a number of passes, then sends periodic keepalive keyframes.
 * A new capture, or a forced keyframe with a frame to re-encode, returns to normal settings. Size,
 * bitrate, fit and the keyframe request are atomics; everything else is state-queue state, reached
 * through tasks that hold the pipeline weakly.
 */
#include "session/VideoPipeline.h"

#include <algorithm>
#include <cmath>

#include "core/Check.h"
#include "core/Log.h"
#include "frame/TestPatternGenerator.h"
#include "protocol/VideoPacketizer.h"

namespace telvoria {

VideoPipeline::VideoPipeline(std::shared_ptr<const Clock> clock, TaskQueuePtr stateQueue,
                             std::shared_ptr<VideoEncoderFactory> encoders, Outputs outputs)
    : clock_(std::move(clock)),
      stateQueue_(std::move(stateQueue)),
      encoders_(std::move(encoders)),
      outputs_(std::move(outputs)) {}

// The test pattern forces 3840×2160 at kLargeBitrate. Size, bitrate and the keyframe request
// change at once, while the refine state is cleared on the state queue, after any task already
// posted there.
void VideoPipeline::prepareForStart(int width, int height, bool testPattern, DisplayFitMode fit, bool drmTest) {
    if (testPattern) {
        width = 3840;
        height = 2160;
    }
    outWidth_ = width;
    outHeight_ = height;
    normalBitrate_ = testPattern ? kLargeBitrate : bitrateForWidth(width);
    forceKeyframe_ = true;
    displayFit_ = fit;
    drmTest_ = drmTest;
    onStateQueue([](VideoPipeline& self) {
        self.isRefining_ = false;
        self.refineCompletedForStill_ = false;
        self.refinePassesRemaining_ = 0;
        self.lastFittedFrame_.reset();
        self.stretchContent_.reset();
    });
}

// Work is skipped if the pipeline is destroyed before the task runs.
void VideoPipeline::onStateQueue(std::function<void(VideoPipeline&)> work) {
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void VideoPipeline::setStretchContent(std::optional<PictureArea> content) {
    onStateQueue([content](VideoPipeline& self) { self.stretchContent_ = content; });
}

// done is called on the state queue with nullopt on success, or with the encoder's error.
void VideoPipeline::createEncoder(std::function<void(std::optional<EncoderError>)> done) {
    onStateQueue([done = std::move(done)](VideoPipeline& self) { done(self.buildEncoder(self.outWidth_, self.outHeight_)); });
}

std::optional<EncoderError> VideoPipeline::buildEncoder(int width, int height) {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    // A missing factory is reported like a failed create, with kind unavailable.
    if (!encoders_) return EncoderError{EncoderError::Kind::unavailable, 0, "no video encoder available"};
    auto made = encoders_->create(width, height, normalBitrate_, kNormalQuality);
    if (auto* error = std::get_if<EncoderError>(&made)) return *error;
    auto encoder = std::get<std::shared_ptr<VideoEncoding>>(std::move(made));
    encoder->setQuality(kNormalQuality);
    const auto d = encoder->description();
    Log::line("Telvoria encoder ready codec=" + d.codec + " mode=" + d.mode + " " + d.summary + " " +
              std::to_string(width) + "×" + std::to_string(height) + " @" +
              std::to_string(normalBitrate_ / 1'000'000) + "Mbps");
    // The callback holds the sink weakly; units finished after the sink is gone are dropped.
    encoder->setOnEncoded([output = outputs_.encoded](EncodedAccessUnit unit) {
        if (auto sink = output.lock()) sink->frameEncoded(std::move(unit));
    });
    encoder_ = std::move(encoder);
    return std::nullopt;
}

// The waiting capture is dropped at once under its mutex, so a processing task already posted
// finds nothing. The encoder is then flushed, invalidated and released on the state queue, and
// done runs there.
void VideoPipeline::teardown(std::function<void()> done) {
    {
        MutexLock lock(waitingMutex_);
        waiting_.reset();
    }
    onStateQueue([done = std::move(done)](VideoPipeline& self) {
        self.fitter_.reset();
        if (self.encoder_) {
            self.encoder_->completeFrames();
            self.encoder_->invalidate();
        }
        self.encoder_.reset();
        self.lastFittedFrame_.reset();
        self.lastDirty_.clear();
        self.stretchContent_.reset();
        if (done) done();
    });
}

void VideoPipeline::frameCaptured(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) {
    const MonoTime captureTime = clock_->now();
    // Settings are read at capture time, so a frame is fitted to the size and mode in force when
    // it arrived, even if these change before it is processed.
    const Snapshot snapshot{displayFit_.load(), outWidth_.load(), outHeight_.load(), drmTest_.load()};
    // The capture's frame itself, not a copy: a capture never writes a frame
    // while anyone else holds it, so holding it here (waiting, encoded, kept
    // for re-encoding) keeps it as it is.
    if (!frame) return;
    // While the encoder is still busy with an earlier frame, a newer capture
    // replaces the one waiting for it: the receiver gets the latest picture
    // instead of a growing backlog. The replaced frame's changed rectangles
    // carry over to its successor.
    bool alreadyScheduled = false;
    {
        MutexLock lock(waitingMutex_);
        std::vector<RectF> rects = changed;
        // Only the first capture of a burst posts a task; later ones replace the waiting frame and
        // put its rectangles in front of their own. For example, if captures A, B and C arrive
        // before the task runs, there is one task, and it encodes C with the rectangles of A, then
        // B, then C.
        if (waiting_) {
            alreadyScheduled = true;
            rects.insert(rects.begin(), waiting_->changed.begin(), waiting_->changed.end());
        }
        waiting_ = WaitingCapture{frame, pts, std::move(rects), snapshot, captureTime};
    }
    if (alreadyScheduled) return;
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak] {
        if (auto self = weak.lock()) self->processWaitingCapture();
    });
}

// Swapping empties the slot, so the next capture posts a new task.
void VideoPipeline::processWaitingCapture() {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    std::optional<WaitingCapture> next;
    {
        MutexLock lock(waitingMutex_);
        next.swap(waiting_);
    }
    if (next) processFrame(*next);
}

void VideoPipeline::processFrame(const WaitingCapture& capture) {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    const Snapshot& snapshot = capture.snapshot;
    // Every new capture ends a refine or a still keepalive, which restores normal settings.
    onContentChanged();
    // Merged to at most kMaxDirtyRects and kept for the re-encodes of this picture.
    lastDirty_ = mergeDirtyRects(capture.changed, kMaxDirtyRects);
    FramePtr fitted = fitter_.fit(capture.frame, snapshot.fit, snapshot.width, snapshot.height, stretchContent_);
    // The protected-content marker applies only in the DRM test, and replaces the frame only when
    // it returns one.
    if (snapshot.drmTest && outputs_.protectedContent) {
        if (auto marked = outputs_.protectedContent->apply(fitted)) fitted = marked;
    }
    lastFittedFrame_ = fitted;
    // exchange consumes the request, so only this frame carries it.
    const bool keyframe = forceKeyframe_.exchange(false);
    lastEncode_ = clock_->now();
    // Without an encoder the frame is still kept as lastFittedFrame_, and lastEncode_ still
    // advances.
    if (encoder_) encoder_->encode(fitted, capture.pts, keyframe, {capture.captureTime, lastDirty_});
}

void VideoPipeline::applyNormalSetting() {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    if (!encoder_) return;
    encoder_->setAverageBitrate(normalBitrateNow());
    encoder_->setQuality(kNormalQuality);
}

void VideoPipeline::applyRefineSetting() {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    if (!encoder_) return;
    encoder_->setAverageBitrate(kRefineBitrate);
    encoder_->setQuality(kRefineQuality);
}

int VideoPipeline::normalBitrateNow() const {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    return lossReduced_ ? int(normalBitrate_ * kLossBitrateShare) : normalBitrate_.load();
}

// Setting the current state again does nothing. During a refine the encoder keeps the refine
// bitrate, and the reduced bitrate is applied when the refine ends through applyNormalSetting.
void VideoPipeline::setLossReduction(bool reduced) {
    onStateQueue([reduced](VideoPipeline& self) {
        if (self.lossReduced_ == reduced) return;
        self.lossReduced_ = reduced;
        Log::line("Telvoria encoder bitrate " + std::to_string(self.normalBitrateNow() / 1'000'000) + "Mbps (" +
                  (reduced ? "receivers keep reporting loss" : "loss reports stopped") + ")");
        if (self.encoder_ && !self.isRefining_) self.encoder_->setAverageBitrate(self.normalBitrateNow());
    });
}

// Acts only while refining or in keepalive; it restores normal settings and reports 0 refine
// passes to the mailbox.
void VideoPipeline::onContentChanged() {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    if (!isRefining_ && !refineCompletedForStill_) return;
    isRefining_ = false;
    refineCompletedForStill_ = false;
    refinePassesRemaining_ = 0;
    applyNormalSetting();
    if (auto mailbox = outputs_.mailbox.lock()) mailbox->post(RunNotice::RefinePasses{0});
}

void VideoPipeline::submitReencode(const FramePtr& frame, bool keyframe) {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    // Re-encodes use their own timeline: a counter that only increases, over kRefineTimescale,
    // instead of capture pts.
    ++ptsCounter_;
    // A re-encode of the same picture carries the changed rectangles of the
    // capture it came from.
    if (encoder_) encoder_->encode(frame, MediaTime{ptsCounter_, kRefineTimescale}, keyframe, {clock_->now(), lastDirty_});
}

// Any thread: only posts tickRefine to the state queue.
void VideoPipeline::idleTick() {
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak] {
        if (auto self = weak.lock()) self->tickRefine();
    });
}

// Works on the last fitted frame. It waits until kStillAfter has passed since the last encode,
// then makes kRefinePasses re-encodes at refine settings, one per tick. After that it sends a
// keyframe every kKeepalive at normal bitrate until the content changes.
void VideoPipeline::tickRefine() {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    if (!lastFittedFrame_) return;
    const MonoTime now = clock_->now();
    if (isRefining_) {
        // A refine with no passes left ends at once.
        if (refinePassesRemaining_ < 1) {
            finishRefine();
            return;
        }
        submitReencode(lastFittedFrame_, false);
        const int r = refinePassesRemaining_;
        refinePassesRemaining_ = r - 1;
        // Reports passes done. With r passes left before this one and kRefinePasses at 3, r = 3
        // reports 1 and r = 1 reports 3, which then finishes the refine.
        if (auto mailbox = outputs_.mailbox.lock()) mailbox->post(RunNotice::RefinePasses{kRefinePasses + 1 - r});
        if (refinePassesRemaining_ == 0) finishRefine();
        return;
    }
    if (refineCompletedForStill_) {
        // lastEncode_ moves forward here, so keepalive keyframes repeat every kKeepalive.
        if (lastEncode_ && now - *lastEncode_ < kKeepalive) return;
        lastEncode_ = now;
        if (encoder_) encoder_->setAverageBitrate(normalBitrateNow());  // quality is left as it is
        submitReencode(lastFittedFrame_, true);
        if (encoder_) encoder_->completeFrames();
        return;
    }
    // With no encode yet there is no still picture to refine.
    if (!lastEncode_ || now - *lastEncode_ < kStillAfter) return;
    isRefining_ = true;
    refinePassesRemaining_ = kRefinePasses;
    applyRefineSetting();
}

// Marks the still as refined, so later ticks send keepalives; it flushes the encoder only when one
// exists.
void VideoPipeline::finishRefine() {
    TELVORIA_DCHECK_RUN_ON(stateQueue_);
    isRefining_ = false;
    refineCompletedForStill_ = true;
    refinePassesRemaining_ = 0;
    if (encoder_) {
        applyNormalSetting();
        encoder_->completeFrames();
    }
}

// Posts to the state queue and drops requests that fall within kForcedIdrSpacing of the last
// forced keyframe. Before any frame has been fitted, it only sets forceKeyframe_ and leaves
// lastForcedIdr_ unchanged, so a deferral never starts the spacing window. Otherwise the last
// fitted frame is re-encoded at once as a keyframe.
void VideoPipeline::forceImmediateKeyframe(const std::string& reason) {
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak, reason] {
        auto self = weak.lock();
        if (!self) return;
        const MonoTime now = self->clock_->now();
        // A request merged into the last keyframe asks for nothing more: not
        // even the next capture as a keyframe.
        if (self->lastForcedIdr_ && now - *self->lastForcedIdr_ < kForcedIdrSpacing) return;
        if (!self->lastFittedFrame_) {
            // The first capture is the keyframe.
            self->forceKeyframe_ = true;
            self->idrDeferredLog_.line(now, "Telvoria: IDR deferred (" + reason + ") — waiting next capture");
            return;
        }
        self->lastForcedIdr_ = now;
        // Leaves refine or keepalive first, so the keyframe goes out at normal settings.
        self->onContentChanged();
        self->idrNowLog_.line(now, "Telvoria: IDR now (" + reason + ")");
        self->submitReencode(self->lastFittedFrame_, true);
        if (self->encoder_) self->encoder_->completeFrames();  // the IDR leaves at once
        // Restarts the still timer, so a refine can begin only kStillAfter after this keyframe.
        self->lastEncode_ = now;
    });
}

// Returns false and changes nothing when the size is unchanged. Otherwise the size and bitrate
// change at once, and the encoder is rebuilt on the state queue.
bool VideoPipeline::setEncodeSize(PixelSize size) {
    const int oldW = outWidth_.exchange(size.width);
    const int oldH = outHeight_.exchange(size.height);
    if (oldW == size.width && oldH == size.height) return false;
    Log::line("Telvoria encode size " + std::to_string(oldW) + "×" + std::to_string(oldH) + " → " +
              std::to_string(size.width) + "×" + std::to_string(size.height) + " (largest enabled panel)");
    normalBitrate_ = bitrateForWidth(size.width);
    onStateQueue([size](VideoPipeline& self) {
        if (self.encoder_) {
            self.encoder_->completeFrames();
            self.encoder_->invalidate();
        }
        self.encoder_.reset();
        // The last picture, brought to the new size by the mode's rule, is
        // what the keyframe below shows until the next capture.
        if (self.lastFittedFrame_) {
            // Refits the last fitted frame, not the original capture, and without the stretch
            // content.
            self.lastFittedFrame_ = self.fitter_.fit(self.lastFittedFrame_, self.displayFit_.load(), size.width,
                                                     size.height, std::nullopt);
        }
        // On failure encoder_ stays empty: later frames are fitted and kept but not encoded.
        if (auto error = self.buildEncoder(size.width, size.height)) {
            Log::line("Telvoria encoder rebuild for " + std::to_string(size.width) + "×" +
                      std::to_string(size.height) + " failed: " + error->message);
            return;
        }
        // forceKeyframe_ covers the case with no last frame, or one dropped by the spacing check;
        // otherwise forceImmediateKeyframe re-encodes the refitted frame at the new size.
        self.forceKeyframe_ = true;
        self.forceImmediateKeyframe("encode-size");
    });
    return true;
}

// Builds the NV12 pattern at the current encode size on the calling thread. On the state queue it
// then becomes the last fitted frame and is encoded as a keyframe, so the refine ticks take over
// from there. A generation failure only reports testPatternFailed.
void VideoPipeline::startTestPatternAndRefine() {
    const int w = outWidth_;
    const int h = outHeight_;
    FramePtr frame = TestPatternGenerator::makeNV12(w, h);
    if (!frame) {
        if (auto mailbox = outputs_.mailbox.lock()) {
            mailbox->post(RunNotice::Status{{SessionStatus::Kind::testPatternFailed, {}}});
        }
        Log::line("Telvoria: test pattern NV12 generation failed");
        return;
    }
    Log::line("Telvoria: test pattern NV12 " + std::to_string(w) + "x" + std::to_string(h) + " ok — encoding…");
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak, frame] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->encoder_) {
            Log::line("Telvoria: no encoder at test pattern start");
            return;
        }
        self->lastFittedFrame_ = frame;
        self->applyNormalSetting();
        // Starts the still timer now. forceKeyframe_ is cleared because this submission already is
        // a keyframe.
        self->lastEncode_ = self->clock_->now();
        self->refineCompletedForStill_ = false;
        self->forceKeyframe_ = false;
        self->submitReencode(frame, true);
        self->encoder_->completeFrames();
        Log::line("Telvoria: encode() submitted keyframe");
        if (auto mailbox = self->outputs_.mailbox.lock()) {
            mailbox->post(RunNotice::Status{{SessionStatus::Kind::sending, {}}});
        }
    });
}

}  // namespace telvoria
