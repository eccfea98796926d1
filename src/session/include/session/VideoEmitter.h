#pragma once
// Sends encoded video: numbers each access unit, cuts it into VIDEO
// datagrams and hands the whole frame to every enabled receiver at once (a
// large frame asks the transports to pause after every 48th datagram so a
// keyframe does not flood the link; they pace it on their own timers), logs
// latency, and reports the counters. Runs on the session's emit queue.

#include <functional>
#include <vector>

#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "media/VideoEncoding.h"
#include "session/RunNotice.h"
#include "session/SessionRouter.h"
#include "session/VideoPipeline.h"
#include "media/DirtyRect.h"

namespace telvoria {

class VideoEmitter final : public EncodedFrameSink, public std::enable_shared_from_this<VideoEmitter> {
public:
    static constexpr size_t kPacedFrameDatagrams = 80;
    static constexpr size_t kPaceEvery = 48;
    // A keyframe is paced more finely: it is the one frame every receiver
    // must get whole, and a burst of it is what a busy network drops.
    static constexpr size_t kPaceKeyframeEvery = 16;
    static constexpr Duration kLatencyLogSpacing = 2s;

    // Frame ids count on across runs, so the emitter outlives them.
    VideoEmitter(std::shared_ptr<const Clock> clock, TaskQueuePtr emitQueue)
        : clock_(std::move(clock)), emitQueue_(std::move(emitQueue)) {}

    // Any thread: the run whose receivers get the frames from now on, and
    // whose mailbox counts them (none between runs).
    void attach(std::weak_ptr<SessionRouter> route, std::weak_ptr<RunMailbox> mailbox);
    // Any thread: queues the unit on the emit queue.
    void frameEncoded(EncodedAccessUnit unit) override;

private:
    void emitVideo(const EncodedAccessUnit& unit);

    const std::shared_ptr<const Clock> clock_;
    const TaskQueuePtr emitQueue_;
    // Emit queue only.
    std::weak_ptr<SessionRouter> route_;
    std::weak_ptr<RunMailbox> mailbox_;
    uint32_t frameId_ = 0;
    MonoTime lastLatencyLog_;
};

}  // namespace telvoria
