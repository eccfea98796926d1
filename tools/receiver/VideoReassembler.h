#pragma once
// Rebuilds video frames from VIDEO datagrams that may arrive lost, reordered
// or duplicated. A frame is complete when every fragment has arrived; once a
// newer frame completes, every frame id skipped since the last completed
// frame counts as lost (its fragments, if any, are dropped). Frame ids are
// compared with wrap-around.

#include <map>
#include <optional>
#include <vector>

#include "core/Bytes.h"
#include "protocol/DirtyRect.h"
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
    uint64_t timestampUs = 0;
    VideoMetadata metadata;
    Bytes annexB;
};

// The metadata block at the start of a first fragment's payload, or nothing.
std::optional<std::pair<VideoMetadata, size_t>> parseVideoMetadata(ByteView payload);

class VideoReassembler {
public:
    // Takes one VIDEO datagram; returns the frames it completed, oldest first.
    std::vector<VideoFrame> push(ByteView datagram);

    int lostFrames() const { return lost_; }
    int duplicates() const { return duplicates_; }
    int malformed() const { return malformed_; }
    // True once since the last call when a frame was lost.
    bool takeLossEvent();

private:
    struct Partial {
        uint64_t timestampUs = 0;
        uint16_t count = 0;
        size_t received = 0;
        std::vector<std::optional<Bytes>> fragments;
    };
    static bool isNewer(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

    std::map<uint32_t, Partial> partial_;
    std::optional<uint32_t> lastCompleted_;
    int lost_ = 0;
    int duplicates_ = 0;
    int malformed_ = 0;
    bool lossEvent_ = false;
};

}  // namespace telvoria::receiver
