#pragma once
// Sends encoded video: numbers each access unit, cuts it into VIDEO
// datagrams, hands them to every enabled receiver (pausing 1 ms after every
// 48th datagram of large frames so a keyframe does not flood the link), logs
// latency, and reports the counters. Runs on the session's emit queue.

#include <functional>
#include <vector>

#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "encode/VideoEncoding.h"
#include "protocol/TelvoriaProtocol.h"
#include "protocol/DirtyRect.h"

namespace telvoria {

class VideoEmitter : public std::enable_shared_from_this<VideoEmitter> {
public:
    struct Environment {
        std::shared_ptr<const Clock> clock;
        TaskQueuePtr emitQueue;
        std::function<void(const Datagram&)> sendAll;
        // Read on the emit queue: the current dirty list, codec and frame size.
        std::function<std::vector<DirtyRect>()> pendingDirty;
        std::function<TelvoriaProtocol::Codec()> codec;
        std::function<std::pair<int, int>()> frameSize;
        // Called on the emit queue after each frame; the owner hops to its main thread.
        std::function<void(int64_t bytes)> onFrameSent;
        // The 1 ms pause of large frames (a real sleep; tests may count instead).
        std::function<void()> pause;
    };

    static constexpr size_t kPacedFrameDatagrams = 80;
    static constexpr size_t kPaceEvery = 48;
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
