/*
 * Feeds each datagram to the reassembler, decodes the frames it hands on and keeps the statistics
 * of the summary, all on a time line in milliseconds from the first datagram. push and poll both
 * go through take, which runs handleFrame on each frame and then decides whether an IDR_REQUEST is
 * due. awaitingKeyframe_ links the two: a loss, a decode error or newStream sets it, and only a
 * keyframe that reaches the decoder clears it.
 */
#include "VideoSink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace telvoria::receiver {

bool VideoSink::push(ByteView datagram, uint64_t nowUs) {
    // poll returns before take while this is unset, so take and handleFrame always find a value to
    // subtract.
    if (!firstUs_) firstUs_ = nowUs;
    videoBytes_ += datagram.size();
    return take(reassembler_.push(datagram, nowUs), nowUs);
}

bool VideoSink::poll(uint64_t nowUs) {
    if (!firstUs_) return false;
    return take(reassembler_.poll(nowUs), nowUs);
}

bool VideoSink::take(const std::vector<VideoFrame>& frames, uint64_t nowUs) {
    for (const auto& frame : frames) {
        // Set before the frame is handled, so the first frame after a gap is itself skipped unless
        // it is a keyframe.
        if (frame.afterLoss) awaitingKeyframe_ = true;
        handleFrame(frame, nowUs);
    }
    if (!awaitingKeyframe_) return false;
    // While a keyframe is awaited, requests are at most 500 ms apart: after one at 0 ms, calls at
    // 200 and 400 ms return false and one at 500 ms returns true.
    if (lastIdrRequestUs_ && nowUs - *lastIdrRequestUs_ < kIdrRequestSpacingUs) return false;
    lastIdrRequestUs_ = nowUs;
    ++idrRequests_;
    idrRequestTimesMs_.push_back(double(nowUs - *firstUs_) / 1000.0);
    return true;
}

void VideoSink::handleFrame(const VideoFrame& frame, uint64_t nowUs) {
    const auto& m = frame.metadata;
    if (awaitingKeyframe_ && !m.keyframe) {
        ++skippedAwaitingKeyframe_;
        return;
    }
    // Cleared before decoding; a failed decode sets it again below, so the next frames wait for
    // another keyframe.
    awaitingKeyframe_ = false;
    const auto decodeStart = std::chrono::steady_clock::now();
    auto picture = decoder_.decode(m.codec, frame.annexB);
    if (!picture) {
        ++decodeErrors_;
        awaitingKeyframe_ = true;
        return;
    }
    ++frames_;
    if (onPicture_) {
        const auto took = std::chrono::steady_clock::now() - decodeStart;
        onPicture_(decoder_, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    const double atMs = double(nowUs - *firstUs_) / 1000.0;
    // The freeze is the longest span between two successive decoded frames, skipped frames and
    // errors included in it.
    if (lastDecodedMs_) longestFreezeMs_ = std::max(longestFreezeMs_, atMs - *lastDecodedMs_);
    lastDecodedMs_ = atMs;
    // Only the first kMaxFrameTimes decodes are timed; frames_ goes on counting past that.
    if (decodedTimesMs_.size() < kMaxFrameTimes) decodedTimesMs_.push_back(atMs);
    codec_ = m.codec;
    if (m.keyframe) {
        ++keyframes_;
        if (keyframeTimesMs_.size() < 500) keyframeTimesMs_.push_back(double(nowUs - *firstUs_) / 1000.0);
    }
    // A mismatch counts once per frame, whether width, height or the keyframe flag differs.
    if (picture->width != m.width || picture->height != m.height || picture->keyframe != m.keyframe) {
        ++metadataMismatches_;
    }
    if (frames_ == 1) {
        firstFrame_ = {{"keyframe", m.keyframe}, {"width", picture->width}, {"height", picture->height},
                       {"hasConfig", m.hasConfig}};
    }
    // lastWidth_ and lastHeight_ start at 0, so the first decoded frame always adds an entry.
    if (picture->width != lastWidth_ || picture->height != lastHeight_) {
        lastWidth_ = picture->width;
        lastHeight_ = picture->height;
        sizes_.push_back({{"frame", frames_}, {"width", lastWidth_}, {"height", lastHeight_}});
    }
    // When sendUs is later than nowUs, the unsigned difference would wrap, so that frame adds no
    // sample.
    if (nowUs >= m.sendUs) sendToReceiveMs_.push_back(double(nowUs - m.sendUs) / 1000.0);
    // With snapshotEvery 60, frames 1, 60, 120 and so on are taken, e.g. "/frame-000060.png"
    // appended to snapshotDir.
    if (!options_.snapshotDir.empty() && (frames_ == 1 || (options_.snapshotEvery > 0 && frames_ % options_.snapshotEvery == 0))) {
        char name[64];
        std::snprintf(name, sizeof name, "/frame-%06d.png", frames_);
        const std::string path = options_.snapshotDir + name;
        if (auto image = decoder_.snapshot(overlay_)) snapshots_.write(path, std::move(*image));
    }
}

nlohmann::json VideoSink::summary() const {
    auto sorted = sendToReceiveMs_;
    // Sorted copy for the median: with an even count this takes the upper middle value, e.g. the
    // third of four.
    std::sort(sorted.begin(), sorted.end());
    nlohmann::json j;
    j["frames"] = frames_;
    j["keyframes"] = keyframes_;
    j["lostFrames"] = reassembler_.lostFrames();
    j["duplicateDatagrams"] = reassembler_.duplicates();
    j["malformedDatagrams"] = reassembler_.malformed();
    j["decodeErrors"] = decodeErrors_;
    j["metadataMismatches"] = metadataMismatches_;
    j["skippedAwaitingKeyframe"] = skippedAwaitingKeyframe_;
    j["idrRequests"] = idrRequests_;
    j["videoBytes"] = videoBytes_;
    // When each frame was decoded (ms on the time line below), and the
    // longest wait between two decoded frames.
    j["decodedTimesMs"] = decodedTimesMs_;
    j["longestFreezeMs"] = longestFreezeMs_;
    // The codec numbers follow decode: 1 HEVC, 2 H.264, and an empty name before any frame.
    j["codec"] = codec_ == 1 ? "hevc" : codec_ == 2 ? "h264" : "";
    j["width"] = lastWidth_;
    j["height"] = lastHeight_;
    j["firstFrame"] = firstFrame_;
    j["sizes"] = sizes_;
    // The origin of the times below, on the monotonic clock every process shares.
    j["firstDatagramUs"] = firstUs_.value_or(0);
    j["keyframeTimesMs"] = keyframeTimesMs_;
    j["idrRequestTimesMs"] = idrRequestTimesMs_;
    j["sendToReceiveMsMedian"] = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    j["snapshots"] = snapshots_.written();
    j["snapshotsDropped"] = snapshots_.dropped();
    return j;
}

}  // namespace telvoria::receiver
