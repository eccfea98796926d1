/*
 * Tracks the pointer's position and image on one queue and hands samples and shapes to a weakly
 * held sink. start and stop bump runToken_ from any thread and post their work; queue-side steps
 * act only while activeToken_ equals runToken_, so a start overtaken by a later start or stop does
 * nothing and an old run's timers fall silent. Motion events drive position and shape checks, with
 * a polling timer when they are unavailable, plus a shape timer and a keepalive. A new shape id is
 * taken only when the image really changes.
 */
#include "pointer/PointerTracker.h"

#include <algorithm>

#include "pointer/PointerPlacement.h"
#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

std::shared_ptr<PointerTracker> PointerTracker::create(Environment env, const ContentLayout& layout,
                                                     std::optional<uint32_t> captureDisplayID,
                                                     uint32_t firstShapeId) {
    return std::shared_ptr<PointerTracker>(new PointerTracker(std::move(env), layout, captureDisplayID, firstShapeId));
}

PointerTracker::PointerTracker(Environment env, const ContentLayout& layout, std::optional<uint32_t> captureDisplayID,
                             uint32_t firstShapeId)
    : env_(std::move(env)),
      layout_(layout),
      captureDisplayID_(captureDisplayID),
      nextShapeId_(firstShapeId == 0 ? 1 : firstShapeId) {}

PointerTracker::~PointerTracker() = default;

void PointerTracker::start(std::weak_ptr<PointerSink> sink) {
    // Bumped before posting, so a stop called afterwards cancels this start even if its task has
    // not yet run.
    const uint64_t token = ++runToken_;
    std::weak_ptr<PointerTracker> weak = weak_from_this();
    // Holds only a weak pointer; a tracker destroyed before the task runs is left alone.
    env_.queue->post([weak, token, sink = std::move(sink)] {
        if (auto self = weak.lock()) self->startOnQueue(token, sink);
    });
}

void PointerTracker::stop() {
    ++runToken_;
    std::weak_ptr<PointerTracker> weak = weak_from_this();
    env_.queue->post([weak] {
        if (auto self = weak.lock()) self->stopOnQueue();
    });
}

void PointerTracker::resendLastShape() {
    std::weak_ptr<PointerTracker> weak = weak_from_this();
    env_.queue->post([weak] {
        auto self = weak.lock();
        if (!self || !self->live()) return;
        if (self->lastShape_) {
            self->deliverShape(*self->lastShape_);
        } else {
            // No shape delivered yet in this run: a forced check reads the image and delivers it
            // even when its identity looks unchanged.
            self->checkShape(true);
        }
    });
}

void PointerTracker::deliverShape(const Shape& shape) {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    if (auto sink = sink_.lock()) sink->pointerShapeChanged(shape);
}

bool PointerTracker::live() const {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    // Zero means no run; a stop from another thread makes this false at once because runToken_ has
    // moved past activeToken_.
    return activeToken_ != 0 && activeToken_ == runToken_.load();
}

void PointerTracker::startOnQueue(uint64_t token, std::weak_ptr<PointerSink> sink) {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    if (token != runToken_.load()) return;  // a later start or stop came after this one
    // Tears down the previous run's monitoring and timers before the new run's are armed.
    stopOnQueue();
    activeToken_ = token;
    sink_ = std::move(sink);
    std::weak_ptr<PointerTracker> weak = weak_from_this();
    monitoring_ = env_.source->startMotionEvents([weak] {
        if (auto self = weak.lock()) self->pointerUpdate();
    });
    if (!monitoring_) {
        // Polling moves only the position; shape changes are then caught by the shape timer alone.
        pollTimer_ = every(kPollPeriod, &PointerTracker::positionStep);
        Log::line("Telvoria cursor: global motion events unavailable — 1 ms poll fallback");
    }
    shapeTimer_ = every(kShapePeriod, &PointerTracker::shapeTick);
    keepaliveTimer_ = every(kKeepalivePeriod, &PointerTracker::pointerUpdate);
    // One immediate shape check and sample, rather than waiting for the first event or tick.
    pointerUpdate();
}

void PointerTracker::stopOnQueue() {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    if (monitoring_) env_.source->stopMotionEvents();
    monitoring_ = false;
    pollTimer_.reset();
    shapeTimer_.reset();
    keepaliveTimer_.reset();
    activeToken_ = 0;
    sink_.reset();
}

std::unique_ptr<RepeatingTimer> PointerTracker::every(Duration period, void (PointerTracker::*step)()) {
    std::weak_ptr<PointerTracker> weak = weak_from_this();
    return RepeatingTimer::start(env_.queue, period, [weak, step] {
        if (auto self = weak.lock()) (self.get()->*step)();
    });
}

void PointerTracker::pointerUpdate() {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    if (!live()) return;
    checkShape(false);
    positionStep();
}

void PointerTracker::shapeTick() {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    if (live()) checkShape(false);
}

void PointerTracker::positionStep() {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    if (!live()) return;
    const Sample sample = makeSample();
    lastSample_ = sample;
    if (auto sink = sink_.lock()) sink->pointerMoved(sample);
}

PointerTracker::Sample PointerTracker::makeSample() {
    Sample sample;
    // Shape 1 is reported while no shape has been taken.
    sample.shapeId = lastShapeId_ == 0 ? 1 : lastShapeId_;
    sample.time = env_.clock->now();
    if (const auto at = env_.source->location()) {
        const PointerPlacement placed = placePointer(layout_, captureDisplayID_, env_.source->screens(), *at);
        sample.x = placed.x;
        sample.y = placed.y;
        sample.visible = placed.visible;
    } else if (lastSample_) {
        // Pointer out of reach (another X screen): hidden where it was last seen.
        sample.x = lastSample_->x;
        sample.y = lastSample_->y;
    }
    return sample;
}

uint32_t PointerTracker::takeShapeId() {
    const uint32_t id = nextShapeId_;
    nextShapeId_ = shapeIdAfter(nextShapeId_);
    return id;
}

void PointerTracker::checkShape(bool force) {
    TELVORIA_DCHECK_RUN_ON(env_.queue);
    // The identity alone settles the common case without reading pixels.
    const std::optional<uint64_t> identity = env_.source->imageIdentity();
    // An identity matching the last image or a known unusable one skips reading pixels; without an
    // identity the image is always read.
    if (!force && identity && (identity == lastImageId_ || identity == unusableImageId_)) return;

    std::optional<PointerImage> image = env_.source->image();
    if (!image) return;
    // Zero or negative sizes count as 1, so a 0x0 image with no bytes fails the size check (4
    // bytes expected).
    const int pw = std::max(1, image->width);
    const int ph = std::max(1, image->height);
    const size_t bytes = size_t(pw) * size_t(ph) * 4;
    if (pw > kMaxShapeSide || ph > kMaxShapeSide || image->bgra.size() != bytes) {
        // Remembered so the same oversized or mis-sized image is not read again on every tick.
        unusableImageId_ = image->identity;
        return;
    }
    // Hotspot clamped into 16 bits: -3 becomes 0, 70000 becomes 65535.
    const uint16_t hotX = uint16_t(std::clamp(image->hotX, 0, 0xFFFF));
    const uint16_t hotY = uint16_t(std::clamp(image->hotY, 0, 0xFFFF));
    const bool sameGeometry = lastShape_ && lastShape_->hotX == hotX && lastShape_->hotY == hotY &&
                              lastShape_->width == pw && lastShape_->height == ph;
    const bool samePixels = sameGeometry && *lastShape_->bgra == image->bgra;

    uint32_t id = 0;
    if (!force) {
        // Same geometry and same identity or pixels: only the identity is recorded, so later ticks
        // return early without reading pixels.
        if (sameGeometry && (image->identity == lastImageId_ || samePixels)) {
            lastImageId_ = image->identity;
            return;
        }
        id = takeShapeId();
    } else {
        // A forced check always delivers; the id stays when nothing changed.
        id = samePixels ? lastShape_->id : takeShapeId();
    }
    lastShapeId_ = id;
    lastImageId_ = image->identity;
    lastShape_ = Shape{id, hotX, hotY, uint16_t(pw), uint16_t(ph),
                       std::make_shared<const Bytes>(std::move(image->bgra))};
    deliverShape(*lastShape_);
}

}  // namespace telvoria
