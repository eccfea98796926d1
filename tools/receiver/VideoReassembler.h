#pragma once
// Rebuilds video frames from VIDEO datagrams that may arrive lost, reordered
// or duplicated, and hands them on in frame-id order. A frame is complete
// when every fragment has arrived. A frame that completes while an earlier
// one is still missing waits in a reorder window (a few frames or a few tens
// of milliseconds): reordering on the network alone loses nothing. Once the
// window runs out, every frame id still missing before the oldest waiting
// frame counts as lost (its fragments, if any, are dropped). Frame ids are
// compared with wrap-around.

#include <map>
#include <optional>
#include <vector>

#include "core/Bytes.h"
#include "media/DirtyRect.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria::receiver {

struct VideoMetadata {
    uint8_t codec = 0;
    bool keyframe = false;
    bool hasConfig = false;
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<DirtyRect> dirtyRects;
    uint64_t encodeUs = 0;
    uint64_t sendUs = 0;
};

struct VideoFrame {
    uint32_t frameId = 0;
    bool afterLoss = false;  // frames were lost between the one handed on before and this one
    uint64_t timestampUs = 0;
    VideoMetadata metadata;
    Bytes annexB;
};

// The metadata block at the start of a first fragment's payload, or nothing.
std::optional<std::pair<VideoMetadata, size_t>> parseVideoMetadata(ByteView payload);

class VideoReassembler {
public:
    struct Window {
        int frames = 3;             // completed frames that may wait for an earlier one
        uint64_t waitUs = 50'000;   // how long the oldest of them may wait
    };
    static constexpr size_t kMaxPartialFrames = 16;  // frames being gathered at once
    // Fragments of one frame: 4.8 MB, several times the largest keyframe a
    // sender makes, so the frames being gathered hold at most about 77 MB.
    static constexpr uint16_t kMaxFragments = 4096;

    VideoReassembler() = default;
    explicit VideoReassembler(Window window) : window_(window) {}

    // Takes one VIDEO datagram that arrived at nowUs; returns the frames that
    // are now due, in frame-id order.
    std::vector<VideoFrame> push(ByteView datagram, uint64_t nowUs);
    // The frames whose wait ran out by nowUs (for when no datagram comes).
    std::vector<VideoFrame> poll(uint64_t nowUs);

    int lostFrames() const { return lost_; }
    int duplicates() const { return duplicates_; }
    int malformed() const { return malformed_; }

private:
    struct Partial {
        uint64_t timestampUs = 0;
        uint16_t count = 0;
        size_t received = 0;
        std::vector<std::optional<Bytes>> fragments;
    };
    struct Waiting {
        VideoFrame frame;
        uint64_t completedUs = 0;
    };
    static bool isNewer(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
    // The oldest id of a map (wrap-around order; the maps stay small).
    template <typename Map>
    static typename Map::iterator oldest(Map& map) {
        auto best = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (isNewer(best->first, it->first)) best = it;
        }
        return best;
    }
    std::optional<VideoFrame> assemble(uint32_t id, Partial partial);
    void handOn(VideoFrame frame, std::vector<VideoFrame>& out);
    // Hands on the waiting frames that follow the last one without a gap,
    // then, while the window is overrun, gives up the oldest gap.
    void release(uint64_t nowUs, std::vector<VideoFrame>& out);

    Window window_;
    // Keyed by plain id order: wrap-around is no strict order over ids that
    // may be anything (a peer's junk); the code compares with isNewer.
    std::map<uint32_t, Partial> partial_;
    std::map<uint32_t, Waiting> waiting_;
    std::optional<uint32_t> lastHandedOn_;
    int lost_ = 0;
    int duplicates_ = 0;
    int malformed_ = 0;
};

}  // namespace telvoria::receiver
