#include "session/VideoPipeline.h"

#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "frame/MireGenerator.h"

namespace telvoria {

namespace {
constexpr int32_t kRefineTimescale = 60;
}

VideoPipeline::VideoPipeline(std::shared_ptr<const Clock> clock, TaskQueuePtr stateQueue,
                             std::shared_ptr<VideoEncoderFactory> encoders, Callbacks callbacks)
    : clock_(std::move(clock)),
      stateQueue_(std::move(stateQueue)),
      encoders_(std::move(encoders)),
      callbacks_(std::move(callbacks)) {}

void VideoPipeline::prepareForStart(int width, int height, bool mire) {
    if (mire) {
        width = 3840;
        height = 2160;
    }
    outWidth_ = width;
    outHeight_ = height;
    normalBitrate_ = mire ? kLargeBitrate : bitrateForWidth(width);
    forceKeyframe_ = true;
    stateQueue_->sync([this] {
        isRefining_ = false;
        refineCompletedForStill_ = false;
        refinePassesRemaining_ = 0;
        lastPixelBuffer_.reset();
    });
}

std::optional<std::string> VideoPipeline::createEncoder() {
    std::optional<std::string> error;
    stateQueue_->sync([&] { error = buildEncoder(outWidth_, outHeight_); });
    return error;
}

std::optional<std::string> VideoPipeline::buildEncoder(int width, int height) {
    if (!encoders_) return "no video encoder available";
    auto made = encoders_->create(width, height, normalBitrate_, kNormalQuality);
    if (auto* error = std::get_if<std::string>(&made)) return *error;
    auto encoder = std::get<std::shared_ptr<VideoEncoding>>(std::move(made));
    encoder->setQuality(kNormalQuality);
    videoCodec_ = encoder->codec() == TelvoriaProtocol::Codec::hevc ? TelvoriaProtocol::Codec::hevc
                                                                     : TelvoriaProtocol::Codec::h264;
    const auto d = encoder->description();
    Log::line("Telvoria encoder ready codec=" + d.codec + " mode=" + d.mode + " " + d.summary + " " +
              std::to_string(width) + "×" + std::to_string(height) + " @" +
              std::to_string(normalBitrate_ / 1'000'000) + "Mbps");
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    encoder->setOnEncoded([weak](EncodedAccessUnit unit) {
        if (auto self = weak.lock()) {
            if (self->callbacks_.emit) self->callbacks_.emit(std::move(unit));
        }
    });
    encoder_ = std::move(encoder);
    return std::nullopt;
}

void VideoPipeline::teardown() {
    stateQueue_->sync([this] {
        if (encoder_) {
            encoder_->completeFrames();
            encoder_->invalidate();
        }
        encoder_.reset();
        lastPixelBuffer_.reset();
    });
}

void VideoPipeline::onContentChanged() {
    if (!isRefining_ && !refineCompletedForStill_) return;
    isRefining_ = false;
    refineCompletedForStill_ = false;
    refinePassesRemaining_ = 0;
    if (encoder_) encoder_->setAverageBitrate(normalBitrate_);
}

void VideoPipeline::submit(const FramePtr& frame, bool keyframe) {
    ++ptsCounter_;
    if (encoder_) {
        encoder_->encode(frame, MediaTime{ptsCounter_, kRefineTimescale}, keyframe, clock_->monotonicUs());
        encoder_->completeFrames();  // the keyframe leaves at once
    }
}

void VideoPipeline::forceImmediateKeyframe(const std::string& reason) {
    forceKeyframe_ = true;
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak, reason] {
        auto self = weak.lock();
        if (!self) return;
        const uint64_t nowNs = self->clock_->uptimeNs();
        if (nowNs - self->lastForcedIdrNs_ < kForcedIdrSpacingNs) return;  // merged into the last one
        if (!self->lastPixelBuffer_) {
            Log::line("Telvoria: IDR deferred (" + reason + ") — waiting next capture");
            return;
        }
        self->lastForcedIdrNs_ = nowNs;
        self->onContentChanged();
        Log::line("Telvoria: IDR now (" + reason + ")");
        self->submit(self->lastPixelBuffer_, true);
        self->lastEncodeUptimeNs_ = nowNs;
    });
}

void VideoPipeline::clampEncodeToPanel(int panelWidth, int panelHeight) {
    const int pw = panelWidth < 3 ? 2 : panelWidth;
    const int ph = panelHeight < 3 ? 2 : panelHeight;
    const int outW = outWidth_;
    const int outH = outHeight_;
    const double s = std::min({double(ph) / outH, double(pw) / outW, 1.0});
    const int nw = int(std::floor(outW * s));
    const int nh = int(std::floor(s * outH));
    const int ew = nw < 3 ? 2 : (nw & ~1);
    const int eh = nh < 3 ? 2 : (nh & ~1);
    const std::string panel = std::to_string(pw) + "×" + std::to_string(ph);
    if (ew >= outW && eh >= outH) {
        Log::line("Telvoria encode already ≤ panel " + panel + " (out " + std::to_string(outW) + "×" +
                  std::to_string(outH) + ")");
        return;
    }
    Log::line("Telvoria encode clamp " + std::to_string(outW) + "×" + std::to_string(outH) + " → " +
              std::to_string(ew) + "×" + std::to_string(eh) + " (panel " + panel + ")");
    outWidth_ = ew;
    outHeight_ = eh;
    normalBitrate_ = bitrateForWidth(nw);
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak, ew, eh] {
        auto self = weak.lock();
        if (!self) return;
        if (self->encoder_) {
            self->encoder_->completeFrames();
            self->encoder_->invalidate();
        }
        self->encoder_.reset();
        if (auto error = self->buildEncoder(ew, eh)) {
            Log::line("Telvoria encode clamp failed: " + *error);
            return;
        }
        self->forceKeyframe_ = true;
        self->forceImmediateKeyframe("panel-clamp");
    });
}

void VideoPipeline::startMireAndRefine() {
    const int w = outWidth_;
    const int h = outHeight_;
    FramePtr frame = MireGenerator::makeNV12(w, h);
    if (!frame) {
        if (callbacks_.setStatus) callbacks_.setStatus("status_mire_error");
        Log::line("Telvoria: mire NV12 generation failed");
        return;
    }
    Log::line("Telvoria: mire NV12 " + std::to_string(w) + "x" + std::to_string(h) + " ok — encoding…");
    std::weak_ptr<VideoPipeline> weak = weak_from_this();
    stateQueue_->post([weak, frame] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->encoder_) {
            Log::line("Telvoria: encoder nil at mire start");
            return;
        }
        self->lastPixelBuffer_ = frame;
        self->encoder_->setAverageBitrate(self->normalBitrate_);
        self->lastEncodeUptimeNs_ = self->clock_->uptimeNs();
        self->refineCompletedForStill_ = false;
        self->forceKeyframe_ = false;
        self->submit(frame, true);
        Log::line("Telvoria: encode() submitted keyframe");
        if (self->callbacks_.setStatus) self->callbacks_.setStatus("status_sending");
    });
}

}  // namespace telvoria
