/*
 * Drives one codec session for a fixed picture size. start opens the first working backend and
 * seeds the assembler with its parameter sets. encode stretches frames of another size, applies
 * pending rate changes, sends the frame and collects finished packets, all under the mutex. It
 * then hands them to onEncoded outside the lock, matched back to their pts and dirty rectangles
 * through submitted_ by codec pts. The setters only mark the rates dirty; the next encode applies
 * them in place or by reopening the session.
 */
#include "VideoEncoder.h"

#include <algorithm>

#include "core/Log.h"
#include "EncoderBackends.h"
#include "MotionSearchChoice.h"
#include "frame/NV12CenterCrop.h"

namespace telvoria {

namespace {

// libavcodec's EINVAL, for frames that cannot be brought to the encode size.
constexpr int kInvalidFrameStatus = -22;

}  // namespace

// timeline_ must be built from clock_ rather than clock, which has already been moved into clock_
// by then.
VideoEncoder::VideoEncoder(int width, int height, LatencyMode mode, CodecChoice codec,
                         EncoderBackendChoice backend, std::shared_ptr<const Clock> clock)
    : width_(width),
      height_(height),
      mode_(mode),
      codec_(codec),
      backendChoice_(backend),
      clock_(std::move(clock)),
      timeline_(clock_, std::string(mode.rawValue()), std::string(codec.rawValue())),
      assembler_(codec) {}

VideoEncoder::~VideoEncoder() = default;

std::optional<EncoderError> VideoEncoder::start(int bitrateBps, float quality) {
    RateSettings rates;
    rates.averageBitrateBps = bitrateBps;
    rates.limitBitrateBps = bitrateBps;
    rates.quality = std::max(quality, EncodeRules::kStartQualityFloor);
    rates.dataRateBurst = 1.0;

    CodecSessionConfig config;
    config.width = width_;
    config.height = height_;
    config.codec = codec_;
    config.rates = rates;
    // An int result means no backend opened. session_ then stays null, and encode drops every
    // frame.
    auto opened = EncoderBackends::openFirstWorking(config, backendChoice_);
    if (auto* status = std::get_if<int>(&opened)) return EncoderError::createFailed(*status);

    std::string options;
    {
        // The session and assembler are swapped in under the lock because encode and backendName
        // read them under it.
        MutexLock lock(mutex_);
        session_ = std::get<std::unique_ptr<CodecSession>>(std::move(opened));
        rates_ = rates;
        assembler_.seedParameterSets(session_->globalHeader());
        options = session_->optionsSummary();
    }
    // No B-frames and no lookahead: every frame leaves the codec as soon as
    // it is coded (zero frames of delay), which the options line shows.
    Log::line("Telvoria encoder mode=" + std::string(mode_.rawValue()) + " codec=" + std::string(codec_.rawValue()) +
              " " + options);
    Log::line("Telvoria encoder plan " + EncodeProfile::summary() +
              " appliedBitrate=" + std::to_string(bitrateBps / 1'000'000) + "M");
    return std::nullopt;
}

EncoderDescription VideoEncoder::description() const {
    return {std::string(codec_.rawValue()), std::string(mode_.rawValue()),
            EncodeProfile::summary() + " backend=" + backendName()};
}

std::string VideoEncoder::backendName() const {
    MutexLock lock(mutex_);
    return session_ ? std::string(EncoderBackends::displayName(session_->backend())) : std::string();
}

void VideoEncoder::setOnEncoded(OnEncoded callback) {
    MutexLock lock(mutex_);
    onEncoded_ = std::move(callback);
}

void VideoEncoder::setAverageBitrate(int bitsPerSecond) {
    MutexLock lock(mutex_);
    rates_.averageBitrateBps = bitsPerSecond;
    rates_.limitBitrateBps = bitsPerSecond;
    // This only marks the change; the codec sees it at the next encode, before that frame is sent.
    ratesDirty_ = true;
}

void VideoEncoder::applyDataRateLimits(int bitrateBps) {
    MutexLock lock(mutex_);
    rates_.limitBitrateBps = bitrateBps;
    ratesDirty_ = true;
}

void VideoEncoder::setQuality(float quality) {
    MutexLock lock(mutex_);
    rates_.quality = quality;
    ratesDirty_ = true;
}

void VideoEncoder::encode(const FramePtr& frame, MediaTime pts, bool forceKeyframe, FrameTags tags) {
    std::vector<Ready> ready;
    // Stays raised for the whole call, including delivery, and deliverReady reads it when timing
    // outputs. Every return path lowers it again.
    encodeInFlight_.fetch_add(1);
    {
        MutexLock lock(mutex_);
        if (invalidated_ || !session_) {
            encodeInFlight_.fetch_sub(1);
            return;
        }
        frameCount_.fetch_add(1);
        const MonoTime submitTime = timeline_.noteSubmit(tags.captureTime);

        FramePtr input = frame;
        if (frame && (frame->width() != width_ || frame->height() != height_)) {
            // The slot is rewritten in place only when nobody else holds its frame.
            if (scaleSlot_ && scaleSlot_.use_count() > 1) scaleSlot_.reset();
            input = NV12CenterCrop::stretch(frame, width_, height_, scaleSlot_);
        }
        // A reopen here can leave session_ null when the new session fails to open, so the next
        // line checks it again.
        if (ratesDirty_ || reopenNeeded_) applyPendingRates();

        int status = input && session_ ? 0 : kInvalidFrameStatus;
        if (status == 0) {
            // A running counter, separate from the media pts, that ties each output packet back to
            // its entry in submitted_.
            const int64_t codecPts = nextCodecPts_++;
            const float share = changedShare(tags.dirty, frame->width(), frame->height());
            status = session_->send(input, {codecPts, forceKeyframe, submitTime, share});
            if (status == 0) {
                ++framesInCodec_;
                submitted_.push_back({codecPts, pts, std::move(tags.dirty)});
                while (submitted_.size() > EncodeTimeline::kMaxPending) submitted_.pop_front();
                session_->receive([this](ByteView p, bool key, int64_t cp)
                                      TELVORIA_REQUIRES(mutex_) { collect(p, key, cp); });
            }
        }
        if (status != 0) Log::line("Telvoria encode error: " + std::to_string(status));
        // ready_ is taken out under the lock so onEncoded can run without it and may call the
        // setters, which lock.
        ready.swap(ready_);
    }
    deliverReady(ready);
    encodeInFlight_.fetch_sub(1);
    MutexLock lock(mutex_);
    // The emptied vector is handed back only when ready_ did not refill during delivery.
    if (ready_.empty()) ready_.swap(ready);  // keep the capacity for the next frame
}

void VideoEncoder::completeFrames() {
    std::vector<Ready> ready;
    {
        MutexLock lock(mutex_);
        if (invalidated_ || !session_) return;
        session_->receive([this](ByteView p, bool key, int64_t cp)
                              TELVORIA_REQUIRES(mutex_) { collect(p, key, cp); });
        // framesInCodec_ is frames sent minus packets collected, so a positive count means the
        // codec still holds frames.
        if (framesInCodec_ > 0) {
            // Frames are still inside a codec that buffers: ending its stream is
            // the only way to get them out; the next frame opens a new stream.
            session_->drain([this](ByteView p, bool key, int64_t cp)
                                TELVORIA_REQUIRES(mutex_) { collect(p, key, cp); });
            // A drained session takes no more frames. The next encode therefore reopens, and
            // reopen skips a second drain.
            reopenNeeded_ = true;
        }
        ready.swap(ready_);
    }
    deliverReady(ready);
}

void VideoEncoder::invalidate() {
    // Set before taking the lock. deliverReady reads it without the lock and stops at its next
    // unit.
    invalidated_ = true;
    MutexLock lock(mutex_);
    session_.reset();
    onEncoded_ = nullptr;
}

void VideoEncoder::collect(ByteView packet, bool keyframe, int64_t codecPts) {
    --framesInCodec_;
    ready_.push_back({assembler_.assemble(packet, keyframe), keyframe, codecPts});
}

void VideoEncoder::applyPendingRates() {
    // A drained session always gets replaced, even when its backend could change rates in place.
    if (!reopenNeeded_ && session_->reconfiguresInPlace()) {
        session_->applyRates(rates_);
    } else {
        reopen();
    }
    ratesDirty_ = false;
}

// A backend that cannot change its rates while running gets a new stream:
// the old one is drained first (its outputs go out before anything of the
// new one), and the new one starts with an IDR and its parameter sets.
void VideoEncoder::reopen() {
    if (!reopenNeeded_) {
        session_->drain([this](ByteView p, bool key, int64_t cp) TELVORIA_REQUIRES(mutex_) { collect(p, key, cp); });
    }
    // Size, codec and backend come from the old session; only the rates are new. open tries only
    // this backend.
    CodecSessionConfig config = session_->config();
    config.rates = rates_;
    auto opened = EncoderBackends::open(config);
    if (auto* status = std::get_if<int>(&opened)) {
        Log::line("Telvoria encode error: " + std::to_string(*status));
        session_.reset();
        return;
    }
    session_ = std::get<std::unique_ptr<CodecSession>>(std::move(opened));
    assembler_.seedParameterSets(session_->globalHeader());
    // The old stream's frames were all collected by its drain.
    framesInCodec_ = 0;
    reopenNeeded_ = false;
}

VideoEncoder::Submitted VideoEncoder::takeSubmitted(int64_t codecPts) {
    while (!submitted_.empty() && submitted_.front().codecPts < codecPts) submitted_.pop_front();
    if (submitted_.empty() || submitted_.front().codecPts != codecPts) return {};
    Submitted found = std::move(submitted_.front());
    submitted_.pop_front();
    return found;
}

void VideoEncoder::deliverReady(std::vector<Ready>& ready) {
    for (Ready& unit : ready) {
        if (invalidated_) break;
        Submitted submitted;
        OnEncoded callback;
        {
            // The callback is copied under the lock and called on the copy, so setOnEncoded or
            // invalidate during the call do not touch it.
            MutexLock lock(mutex_);
            submitted = takeSubmitted(unit.codecPts);
            callback = onEncoded_;
        }
        // The timeline is told whether any encode call is still running.
        const auto times = timeline_.noteOutput(submitted.pts, encodeInFlight_.load() > 0);
        if (callback) {
            callback(EncodedAccessUnit{std::move(unit.annexB), unit.keyframe, submitted.pts, times.capture,
                                       times.submit, times.encode, width_, height_, codec_,
                                       std::move(submitted.dirty)});
        }
    }
    // Units skipped after invalidation are discarded here; the vector's capacity is kept.
    ready.clear();
}

}  // namespace telvoria
