#pragma once
// The pointer as the screen share's metadata shows it, read by the pointer
// tracker on its queue. The share has one screen: the stream's picture.

#include "capture/portal/PortalScreenCast.h"
#include "core/TaskQueue.h"
#include "pointer/PointerSource.h"

namespace telvoria {

class PortalPointerSource final : public PointerSource {
public:
    PortalPointerSource(std::shared_ptr<PortalCursorFeed> feed, TaskQueuePtr queue, uint32_t screenId)
        : feed_(std::move(feed)), queue_(std::move(queue)), screenId_(screenId) {}
    ~PortalPointerSource() override { stopMotionEvents(); }

    bool startMotionEvents(std::function<void()> onMotion) override;
    void stopMotionEvents() override;
    std::optional<RootPoint> location() override;
    const std::vector<PointerScreen>& screens() override;
    std::optional<uint64_t> imageIdentity() override;
    std::optional<PointerImage> image() override;

private:
    const std::shared_ptr<PortalCursorFeed> feed_;
    const TaskQueuePtr queue_;
    const uint32_t screenId_;
    std::vector<PointerScreen> screens_;
};

}  // namespace telvoria
