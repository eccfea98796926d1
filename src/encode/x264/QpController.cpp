#include "QpController.h"

#include <algorithm>
#include <cmath>

#include "media/EncoderSettings.h"

namespace telvoria {

namespace {

// How fast overspending is paid back: the debt is spread over this much time.
constexpr double kCorrectionSeconds = 0.25;
// The least a P-frame is planned at while debt is paid back, as a share of
// what the aim gives for its time.
constexpr double kLeastShareOfAim = 0.1;
// Kept free in the one-second window for the frames that follow before
// older frames leave it.
constexpr double kLimitReserve = 0.02;
// Margins on predictions checked against the hard limit: a P-frame may come
// out larger than the last one predicts, and a sudden change can cost up to
// about half a keyframe of the same picture.
constexpr double kInterMargin = 1.5;
constexpr double kInterFromIntra = 0.5;
constexpr double kIntraMargin = 1.25;
// The most the average's quantizer moves from one P-frame to the next; the
// hard limit moves it as far as it must.
constexpr int kMaxQpDrop = 2;
constexpr int kMaxQpRise = 3;
// Overspending the average by up to this much of the aim is not paid back:
// a keyframe or a burst of change after a quiet spell does not blur what follows.
constexpr double kDebtAllowanceSeconds = 0.5;
// How much finer a keyframe is quantized than the quality's P-frames.
constexpr int kKeyframeQpOffset = 3;
// The most frames one second holds: the capture's ceiling.
constexpr int kMaxFramesPerWindow = EncodeRules::kPlannedFrameRate;
// A keyframe before any has been measured: busy screen content costs about
// 0.8 bytes a pixel at quantizer 22.
constexpr double kIntraPriorBytesPerPixel = 0.8;
constexpr int kIntraPriorQp = 22;
// A P-frame before any has been measured, as a share of the keyframe.
constexpr double kInterPriorShare = 0.1;

double scaleForQp(int qp) { return std::exp2(double(qp) / 6.0); }

// The time from `since` to `now`; zero if a time ever came out of order.
Duration elapsed(MonoTime now, MonoTime since) { return now > since ? now - since : Duration::zero(); }

}  // namespace

int QpController::qpForQuality(float quality) {
    const double q = std::isnan(quality) ? 0.5 : std::clamp(double(quality), 0.0, 1.0);
    return std::clamp(int(std::lround(36.0 - 28.0 * q)), kMinQp, kMaxQp);
}

QpController::QpController(int64_t pixels, Rates rates) : pixels_(std::max<int64_t>(pixels, 1)), rates_(rates) {}

double QpController::predictedBytes(double complexity, int qp) { return complexity / scaleForQp(qp); }

int QpController::qpForBudget(double complexity, double budget, int floorQp) {
    if (budget <= 0) return kMaxQp;
    const double needed = std::ceil(6.0 * std::log2(std::max(complexity, 1.0) / budget));
    return std::clamp(int(std::max<double>(needed, floorQp)), floorQp, kMaxQp);
}

void QpController::dropExpired(MonoTime time) {
    while (!window_.empty() && window_.front().time + kWindow <= time) {
        windowBytes_ -= window_.front().bytes;
        window_.pop_front();
    }
}

int64_t QpController::bytesInWindow(MonoTime time) {
    dropExpired(time);
    return windowBytes_;
}

void QpController::setRates(const Rates& rates) {
    // A stream that was at the quality's quantizer follows a new quality at
    // once (refinement sharpens from its first pass on).
    if (lastInterQp_ > 0 && lastInterQp_ <= qpForQuality(rates_.quality)) lastInterQp_ = qpForQuality(rates.quality);
    rates_ = rates;
}

QpController::Plan QpController::plan(MonoTime time, bool keyframeAsked) {
    dropExpired(time);
    Plan plan;
    plan.idr = !started_ || keyframeAsked || elapsed(time, lastIdr_) >= kSafetyKeyframe;
    const int floorQp = qpForQuality(rates_.quality);
    const double limit = double(std::max<int64_t>(rates_.limitBytesPerSecond, 1));

    // A keyframe of a busy screen: the first keyframe's guess, and the least a
    // keyframe is assumed to cost against the hard limit (the content may
    // have changed since the last keyframe was measured).
    const double busyIntra = kIntraPriorBytesPerPixel * double(pixels_) * scaleForQp(kIntraPriorQp);
    const double intra = intraComplexity_ > 0 ? intraComplexity_ : busyIntra;
    const double inter = interComplexity_ > 0 ? interComplexity_ : kInterPriorShare * intra;
    // Frames keep coming at up to kPlannedFrameRate while the window holds
    // this one; each of them costs at least a frame at the highest quantizer.
    const double hardRoom = roomInWindow(time, limit, predictedBytes(inter * kInterMargin, kMaxQp));
    if (plan.idr) {
        // Every P-frame that follows refers back to the keyframe: it gets a
        // finer quantizer than they do, as long as it stays compact.
        const int keyFloorQp = std::max(floorQp - kKeyframeQpOffset, kMinQp);
        plan.qp = std::max(qpForBudget(intra, kKeyframeShare * limit, keyFloorQp),
                           qpForBudget(std::max(intra, busyIntra) * kIntraMargin, hardRoom, keyFloorQp));
        return plan;
    }

    // The average: a frame may spend what the aim allows for the time since
    // the previous frame (a change after a quiet spell gets a large share),
    // less a part of the debt beyond the allowance left by earlier frames.
    const double seconds = secondsSinceLastFrame(time);
    const double aim = aimBytesPerSecond();
    const double debt = std::max(0.0, debtBytes_ - aim * seconds - aim * kDebtAllowanceSeconds);
    const double averageBudget =
        std::max(aim * seconds - debt * seconds / kCorrectionSeconds, aim * seconds * kLeastShareOfAim);
    // Feedback from the last P-frame, a few steps at a time: the bytes of
    // screen content fall off a cliff at some quantizer (grain, anti-aliased
    // edges vanish), so a model's jump lands on one side or the other and
    // the stream would swing between blur and overspending.
    int averageQp = floorQp;
    if (lastInterQp_ > 0) {
        const double ratio = std::max(lastInterBytes_, 1.0) / std::max(averageBudget, 1.0);
        const int step = std::clamp(int(std::lround(3.0 * std::log2(ratio))), -kMaxQpDrop, kMaxQpRise);
        averageQp = std::clamp(lastInterQp_ + step, floorQp, kMaxQp);
    }
    // The hard limit with margins: the larger of the two pessimistic
    // predictions must fit in what the window has left.
    const int hardQp = std::max(qpForBudget(inter * kInterMargin, hardRoom, floorQp),
                                qpForBudget(intra * kInterFromIntra, hardRoom, floorQp));
    plan.qp = std::max(averageQp, hardQp);
    return plan;
}

double QpController::roomInWindow(MonoTime time, double limit, double leastFrameBytes) const {
    const double usable = limit * (1.0 - kLimitReserve);
    double room = usable - double(windowBytes_);
    double remaining = double(windowBytes_);
    size_t expired = 0;
    for (int k = 1; k <= kMaxFramesPerWindow; ++k) {
        const MonoTime later = time + k * (kWindow / kMaxFramesPerWindow);
        while (expired < window_.size() && window_[expired].time + kWindow <= later) {
            remaining -= double(window_[expired++].bytes);
        }
        room = std::min(room, usable - remaining - double(k) * leastFrameBytes);
    }
    return room;
}

double QpController::secondsSinceLastFrame(MonoTime time) const {
    if (!started_) return 0;
    const Duration since = std::clamp<Duration>(elapsed(time, lastFrame_), 1ms, kWindow);
    return std::chrono::duration<double>(since) / std::chrono::duration<double>(kWindow);
}

double QpController::aimBytesPerSecond() const {
    return double(std::max<int64_t>(rates_.averageBitrateBps, 0)) / 8.0 * kAverageAim;
}

void QpController::record(MonoTime time, const Plan& plan, size_t bytes) {
    dropExpired(time);
    debtBytes_ = std::max(0.0, debtBytes_ - aimBytesPerSecond() * secondsSinceLastFrame(time)) + double(bytes);
    window_.push_back({time, int64_t(bytes)});
    windowBytes_ += int64_t(bytes);
    const double complexity = double(std::max<size_t>(bytes, 1)) * scaleForQp(plan.qp);
    if (plan.idr) {
        intraComplexity_ = complexity;
        lastIdr_ = time;
    } else {
        // Up at once when content gets harder, down halfway: a still frame
        // between two busy ones does not make the next busy one look cheap.
        lastInterQp_ = plan.qp;
        lastInterBytes_ = double(bytes);
        interComplexity_ = interComplexity_ <= 0 || complexity > interComplexity_
                               ? complexity
                               : 0.5 * (interComplexity_ + complexity);
    }
    started_ = true;
    lastFrame_ = time;
}

}  // namespace telvoria
