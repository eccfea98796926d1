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
#include "protocol/TelvoriaProtocol.h"
#include "media/DirtyRect.h"

namespace telvoria {

class VideoEmitter : public std::enable_shared_from_this<VideoEmitter> {
public:
    struct Environment {
        std::shared_ptr<const Clock> clock;
        TaskQueuePtr emitQueue;
        // A frame's datagrams, to every enabled receiver, with the pacing asked for.
        using Frame = std::shared_ptr<const std::vector<Datagram>>;
        std::function<void(const Frame&, size_t pauseEvery)> sendFrame;
        // Called on the emit queue after each frame; the owner hops to its main thread.
        std::function<void(int64_t bytes)> onFrameSent;
    };

    static constexpr size_t kPacedFrameDatagrams = 80;
    static constexpr size_t kPaceEvery = 48;
    // A keyframe is paced more finely: it is the one frame every receiver
    // must get whole, and a burst of it is what a busy network drops.
    static constexpr size_t kPaceKeyframeEvery = 16;
    static constexpr uint64_t kLatencyLogSpacingNs = 2'000'000'000;

    explicit VideoEmitter(Environment env) : env_(std::move(env)) {}

    // Any thread: queues the unit on the emit queue.
    void emit(EncodedAccessUnit unit);

private:
    void emitVideo(const EncodedAccessUnit& unit);

    Environment env_;
    // Emit queue only.
    uint32_t frameId_ = 0;
    uint64_t lastLatLogNs_ = 0;
};

}  // namespace telvoria
