#pragma once
// The run's side of the control plane: what the receivers' events mean for
// the video and the route, decided on the control queue without a hop, and
// the rest passed to the run on the main thread. Keyframe requests are
// counted here (KeyframeRequests), a receiver that goes quiet has its video
// held back until it answers, the encode size follows the panels of the
// enabled receivers (ReceiverPanels), and the 50 ms idle tick drives
// refinement and the bitrate while receivers keep reporting loss.
//
// Belongs to the control queue.

#include <memory>

#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "core/Timer.h"
#include "session/KeyframeRequests.h"
#include "session/ReceiverPanels.h"
#include "session/ReceiverEvents.h"
#include "session/RunNotice.h"
#include "session/SessionRouter.h"
#include "session/VideoPipeline.h"

namespace telvoria {

class RunControl final : public ReceiverEventSink, public std::enable_shared_from_this<RunControl> {
public:
    static constexpr Duration kIdlePeriod = 50ms;

    RunControl(std::shared_ptr<const Clock> clock, TaskQueuePtr queue, std::shared_ptr<SessionRouter> route,
               std::shared_ptr<VideoPipeline> video, std::weak_ptr<RunMailbox> mailbox)
        : clock_(std::move(clock)),
          queue_(std::move(queue)),
          route_(std::move(route)),
          video_(std::move(video)),
          mailbox_(std::move(mailbox)),
          panels_(PixelSize{video_->outWidth(), video_->outHeight()}) {}

    // Control queue.
    void receiverEvent(const ReceiverEventValue& event) override;
    // The enabled receivers changed: the encode size follows their panels.
    void destinationsChanged();
    void startIdleTick();
    void stop();

private:
    void onKeyframeRequest(const std::string& host);
    void updateLossState();
    void toMain(ReceiverEventValue event);
    void followPanels();

    const std::shared_ptr<const Clock> clock_;
    const TaskQueuePtr queue_;
    const std::shared_ptr<SessionRouter> route_;
    const std::shared_ptr<VideoPipeline> video_;
    const std::weak_ptr<RunMailbox> mailbox_;

    // Control queue.
    KeyframeRequests keyframeRequests_;
    // The size the run was started with bounds the encode size.
    ReceiverPanels panels_;
    // Whether the video was last told to lower its bitrate for loss reports.
    bool lossReduced_ = false;
    std::unique_ptr<RepeatingTimer> idleTimer_;
};

}  // namespace telvoria
