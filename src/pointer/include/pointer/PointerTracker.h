#pragma once
// Follows the system pointer and turns it into two streams: positions
// (Sample), already mapped into the pixels of the receivers' frame, and
// images (Shape), each with an id that positions refer to, so an image is
// sent once and positions stay small.
//
// A pointer update runs on every motion signal of the source: a shape check,
// then a position. Timers add a shape check every 100 ms and a shape check
// plus a position every 250 ms, so a still pointer still yields four
// positions a second; without a motion signal a 1 ms poll produces the
// positions. The shape check reads pixels only when the image's identity
// changed, and hands out a new id only when the pixels, the hot spot or the
// size changed.
//
// All state belongs to the tracker's queue, where the source is read and
// the callbacks run. start, stop and resendLastShape may be called from any
// thread. The timers and the motion signal hold the tracker weakly; the
// owner calls stop before dropping it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "media/PointerTracking.h"
#include "pointer/PointerSource.h"
#include "core/Clock.h"
#include "core/Timer.h"
#include "frame/ContentLayout.h"

namespace telvoria {

class PointerTracker final : public PointerTracking, public std::enable_shared_from_this<PointerTracker> {
public:
    using Sample = PointerPosition;
    using Shape = PointerShape;

    static constexpr Duration kShapePeriod = 100ms;
    static constexpr Duration kKeepalivePeriod = 250ms;
    static constexpr Duration kPollPeriod = 1ms;
    static constexpr int kMaxShapeSide = 256;

    struct Environment {
        std::shared_ptr<const Clock> clock;
        TaskQueuePtr queue;                     // the tracker's queue
        std::shared_ptr<PointerSource> source;  // read on that queue only
    };

    // `captureDisplayID`: the monitor whose picture is sent; the pointer is
    // visible only over it (over any monitor when none). Shape ids start at
    // `firstShapeId` (1 for a real tracker).
    static std::shared_ptr<PointerTracker> create(Environment env, const ContentLayout& layout,
                                                 std::optional<uint32_t> captureDisplayID,
                                                 uint32_t firstShapeId = 1);
    ~PointerTracker();
    PointerTracker(const PointerTracker&) = delete;
    PointerTracker& operator=(const PointerTracker&) = delete;

    // Any thread. Output goes to `sink` on the tracker's queue; a start of a
    // running tracker restarts it.
    void start(std::weak_ptr<PointerSink> sink) override;
    // Any thread: no output after it returns (one already running finishes);
    // the monitor and the timers are removed on the queue.
    void stop() override;
    // Any thread: the last shape again, same id and bytes; with no shape yet,
    // a forced shape check.
    void resendLastShape() override;

    const TaskQueuePtr& queue() const { return env_.queue; }
    const ContentLayout& layout() const { return layout_; }
    std::optional<uint32_t> captureDisplayID() const { return captureDisplayID_; }

    // The id after `id`: ids count up and skip 0 when they wrap.
    static uint32_t shapeIdAfter(uint32_t id) { return id == UINT32_MAX ? 1 : id + 1; }

private:
    PointerTracker(Environment env, const ContentLayout& layout, std::optional<uint32_t> captureDisplayID,
                  uint32_t firstShapeId);

    // On the queue.
    void startOnQueue(uint64_t token, std::weak_ptr<PointerSink> sink);
    void deliverShape(const Shape& shape);
    void stopOnQueue();
    // Output is allowed only while the run started last is neither stopped
    // nor superseded.
    bool live() const;
    void pointerUpdate();
    void shapeTick();
    void positionStep();
    void checkShape(bool force);
    Sample makeSample();
    uint32_t takeShapeId();
    std::unique_ptr<RepeatingTimer> every(Duration period, void (PointerTracker::*step)());

    const Environment env_;
    const ContentLayout layout_;
    const std::optional<uint32_t> captureDisplayID_;
    // Counts start and stop calls, so that a stop takes effect when it is
    // called, before its work runs on the queue.
    std::atomic<uint64_t> runToken_{0};

    // The tracker's queue.
    uint64_t activeToken_ = 0;  // the run in force; 0 when stopped
    std::weak_ptr<PointerSink> sink_;
    std::unique_ptr<RepeatingTimer> shapeTimer_;
    std::unique_ptr<RepeatingTimer> keepaliveTimer_;
    std::unique_ptr<RepeatingTimer> pollTimer_;
    bool monitoring_ = false;
    uint32_t nextShapeId_;
    uint32_t lastShapeId_ = 0;
    std::optional<uint64_t> lastImageId_;
    // An image too large to send: kept so that it is not read again.
    std::optional<uint64_t> unusableImageId_;
    std::optional<Shape> lastShape_;
    std::optional<Sample> lastSample_;
};


}  // namespace telvoria
