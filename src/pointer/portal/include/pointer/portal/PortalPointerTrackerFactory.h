#pragma once
// Trackers of the pointer of a Wayland desktop, from the metadata of the
// screen share's stream (position, hot spot, image). Each tracker has a
// queue of its own; the stream's thread only tells it that something moved.
// When the share carries the pointer in its picture instead, no tracker is
// made: the receivers see the pointer in the picture.

#include <memory>

#include "capture/portal/PortalScreenCast.h"
#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "pointer/PointerTracker.h"

namespace telvoria {

class PortalPointerTrackerFactory final : public PointerTrackerFactory {
public:
    PortalPointerTrackerFactory(std::shared_ptr<PortalScreenCast> cast, std::shared_ptr<TaskQueueFactory> queues,
                                std::shared_ptr<const Clock> clock)
        : cast_(std::move(cast)), queues_(std::move(queues)), clock_(std::move(clock)) {}

    std::shared_ptr<PointerTracking> make(const ContentLayout& layout, std::optional<uint32_t> captureDisplayID) override;

private:
    std::shared_ptr<PortalScreenCast> cast_;
    std::shared_ptr<TaskQueueFactory> queues_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace telvoria
