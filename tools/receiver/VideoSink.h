#pragma once
// The receiver's video side: reassembly, decoding, the checks of each frame's
// metadata against its picture, snapshots (written on a thread of their own),
// and the statistics. After a lost frame it waits for the next keyframe and
// asks for one, as a television does.

#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>

#include "VideoDecoder.h"
#include "VideoReassembler.h"

namespace telvoria::receiver {

class VideoSink {
public:
    struct Options {
        std::string snapshotDir;  // empty: no snapshots
        int snapshotEvery = 60;   // every Nth decoded frame (the first one always)
        VideoReassembler::Window reorderWindow;
    };
    // Decode times kept for the summary (about 55 minutes at 30 frames/s).
    static constexpr size_t kMaxFrameTimes = 100'000;
    static constexpr uint64_t kIdrRequestSpacingUs = 500'000;

    explicit VideoSink(Options options) : options_(std::move(options)), reassembler_(options_.reorderWindow) {}

    // Drawn over every snapshot (the pointer, as a television shows it).
    void setSnapshotOverlay(VideoDecoder::Overlay overlay) { overlay_ = std::move(overlay); }

    // One VIDEO datagram at nowUs; returns true when an IDR_REQUEST should go out.
    bool push(ByteView datagram, uint64_t nowUs);
    // Hands on the frames whose reorder wait ran out by nowUs; returns true
    // when an IDR_REQUEST should go out.
    bool poll(uint64_t nowUs);

    // Another sender's stream begins: its frame ids start afresh, and its
    // first picture must be a keyframe.
    void newStream() {
        reassembler_ = VideoReassembler(options_.reorderWindow);
        awaitingKeyframe_ = true;
        lastIdrRequestUs_.reset();
    }
    // Called with the decoder after each decoded frame, with the time the
    // decode took (on the thread that pushes).
    using OnPicture = std::function<void(const VideoDecoder&, uint64_t decodeUs)>;
    void setOnPicture(OnPicture onPicture) { onPicture_ = std::move(onPicture); }

    // Returns once every snapshot taken so far is on disk.
    void finish() { snapshots_.drain(); }
    nlohmann::json summary() const;
    // Luma of the last decoded picture (-1 outside it or before any).
    int lumaAt(int x, int y) const { return decoder_.lumaAt(x, y); }
    int decodedFrames() const { return frames_; }
    // Milliseconds since the first VIDEO datagram (the time line of the summary's times).
    double millisecondsSinceFirstDatagram(uint64_t nowUs) const {
        return firstUs_ && nowUs >= *firstUs_ ? double(nowUs - *firstUs_) / 1000.0 : -1.0;
    }

private:
    bool take(const std::vector<VideoFrame>& frames, uint64_t nowUs);
    void handleFrame(const VideoFrame& frame, uint64_t nowUs);

    Options options_;
    VideoDecoder::Overlay overlay_;
    OnPicture onPicture_;
    VideoReassembler reassembler_;
    VideoDecoder decoder_;
    bool awaitingKeyframe_ = false;
    std::optional<uint64_t> lastIdrRequestUs_;
    std::optional<uint64_t> firstUs_;

    int frames_ = 0;
    int keyframes_ = 0;
    int decodeErrors_ = 0;
    int metadataMismatches_ = 0;
    int skippedAwaitingKeyframe_ = 0;
    int idrRequests_ = 0;
    uint64_t videoBytes_ = 0;
    std::vector<double> decodedTimesMs_;
    std::optional<double> lastDecodedMs_;
    double longestFreezeMs_ = 0;
    uint8_t codec_ = 0;
    nlohmann::json firstFrame_;
    nlohmann::json sizes_ = nlohmann::json::array();
    nlohmann::json keyframeTimesMs_ = nlohmann::json::array();
    nlohmann::json idrRequestTimesMs_ = nlohmann::json::array();
    std::vector<double> sendToReceiveMs_;
    int lastWidth_ = 0, lastHeight_ = 0;
    SnapshotWriter snapshots_;  // last: its thread stops before the rest goes
};

}  // namespace telvoria::receiver
