/*
 * Gathers the fragments of each VIDEO datagram's frame in partial_, turns a complete frame into a
 * VideoFrame (metadata from fragment 0, then every payload in index order) and parks it in
 * waiting_, from which release hands frames on through handOn. handOn counts the ids skipped since
 * lastHandedOn_ as lost and drops partials that can no longer be used. push, poll and every early
 * return inside push end in release, so a frame whose window ran out is handed on even when the
 * datagram that carried the call is rejected.
 */
#include "VideoReassembler.h"

namespace telvoria::receiver {

namespace P = TelvoriaProtocol;

// Layout: byte 0 codec, byte 1 flags (bit 0 keyframe, bit 1 hasConfig), width at 2, height at 4,
// the rect count k at 8, k rects of 8 bytes from 10, then encodeUs and sendUs. For k = 2 the block
// is 42 bytes: rects at 10 and 18, encodeUs at 26, sendUs at 34; the returned length tells
// assemble where the Annex B data begins.
std::optional<std::pair<VideoMetadata, size_t>> parseVideoMetadata(ByteView payload) {
    if (payload.size() < 26) return std::nullopt;
    VideoMetadata m;
    m.codec = payload[0];
    m.keyframe = payload[1] & 1;
    m.hasConfig = payload[1] & 2;
    m.width = *P::leUInt16(payload, 2);
    m.height = *P::leUInt16(payload, 4);
    const size_t k = payload[8];
    const size_t length = 26 + 8 * k;
    // Only after this check are the reads below within the payload, so the dereferences cannot be
    // empty.
    if (payload.size() < length) return std::nullopt;
    for (size_t i = 0; i < k; ++i) {
        const size_t o = 10 + 8 * i;
        m.dirtyRects.push_back({*P::leUInt16(payload, o), *P::leUInt16(payload, o + 2), *P::leUInt16(payload, o + 4),
                                *P::leUInt16(payload, o + 6)});
    }
    m.encodeUs = *P::leUInt64(payload, 10 + 8 * k);
    m.sendUs = *P::leUInt64(payload, 18 + 8 * k);
    return std::make_pair(std::move(m), length);
}

std::vector<VideoFrame> VideoReassembler::push(ByteView datagram, uint64_t nowUs) {
    std::vector<VideoFrame> done;
    auto header = P::readHeader(datagram);
    if (!header || header->type != uint8_t(P::DatagramType::video) || header->fragmentCount == 0 ||
        header->fragmentCount > kMaxFragments || header->fragmentIndex >= header->fragmentCount) {
        ++malformed_;
        release(nowUs, done);
        return done;
    }
    const uint32_t id = header->frameId;
    // isNewer compares with wrap-around, so after id 0xFFFFFFFF was handed on, id 0 still counts
    // as newer and is gathered.
    if ((lastHandedOn_ && !isNewer(id, *lastHandedOn_)) || waiting_.contains(id)) {
        ++duplicates_;  // a late copy of a frame already completed or given up
        release(nowUs, done);
        return done;
    }
    // A new id gets its fragment count and timestamp from whichever of its fragments arrives
    // first.
    auto [at, added] = partial_.try_emplace(id);
    Partial& p = at->second;
    if (added) {
        p.count = header->fragmentCount;
        p.timestampUs = header->timestampUs;
        p.fragments.resize(p.count);
        // Fragments of frames that never complete must not pile up.
        if (partial_.size() > kMaxPartialFrames) partial_.erase(oldest(partial_));
        // The entry just added may itself have been the oldest, e.g. a stray fragment of a frame
        // older than all 16 being gathered; that datagram is then dropped without being counted.
        if (!partial_.contains(id)) {
            release(nowUs, done);
            return done;
        }
    }
    // Every fragment of a frame must repeat the count its first arrival gave, or fragments could
    // land outside the slots sized above.
    if (header->fragmentCount != p.count) {
        ++malformed_;
        release(nowUs, done);
        return done;
    }
    auto& slot = p.fragments[header->fragmentIndex];
    if (slot) {
        ++duplicates_;
        release(nowUs, done);
        return done;
    }
    slot = Bytes(datagram.begin() + P::kHeaderSize, datagram.end());
    // p refers into partial_, so it is moved out before erase destroys the entry.
    if (++p.received == p.count) {
        Partial complete = std::move(p);
        partial_.erase(id);
        if (auto frame = assemble(id, std::move(complete))) {
            waiting_.emplace(id, Waiting{std::move(*frame), nowUs});
        } else {
            ++malformed_;  // unreadable metadata: the frame stays missing, and counts as lost
        }
    }
    release(nowUs, done);
    return done;
}

std::vector<VideoFrame> VideoReassembler::poll(uint64_t nowUs) {
    std::vector<VideoFrame> done;
    release(nowUs, done);
    return done;
}

// Every slot is filled here, because received only reaches count through empty slots and a filled
// slot is refused as a duplicate.
std::optional<VideoFrame> VideoReassembler::assemble(uint32_t id, Partial complete) {
    auto meta = parseVideoMetadata(*complete.fragments[0]);
    if (!meta) return std::nullopt;
    VideoFrame frame;
    frame.frameId = id;
    frame.timestampUs = complete.timestampUs;
    frame.metadata = std::move(meta->first);
    const Bytes& first = *complete.fragments[0];
    frame.annexB.assign(first.begin() + long(meta->second), first.end());
    for (size_t i = 1; i < complete.fragments.size(); ++i) {
        frame.annexB.insert(frame.annexB.end(), complete.fragments[i]->begin(), complete.fragments[i]->end());
    }
    return frame;
}

void VideoReassembler::handOn(VideoFrame frame, std::vector<VideoFrame>& out) {
    const uint32_t id = frame.frameId;
    // Unsigned subtraction wraps: last 10 and id 13 give 2 (ids 11 and 12 lost); last 0xFFFFFFFF
    // and id 1 give 1 (id 0 lost). The first frame handed on has no gap.
    const uint32_t gap = lastHandedOn_ ? id - *lastHandedOn_ - 1 : 0;
    if (gap > 0) {
        lost_ += int(gap);
        frame.afterLoss = true;
    }
    lastHandedOn_ = id;
    // Whatever was gathered of the frames before this one will never be used.
    std::erase_if(partial_, [&](const auto& entry) { return !isNewer(entry.first, id); });
    out.push_back(std::move(frame));
}

// Only the oldest waiting frame can be next in order, so when it must still wait, every later one
// must too.
void VideoReassembler::release(uint64_t nowUs, std::vector<VideoFrame>& out) {
    while (!waiting_.empty()) {
        auto first = oldest(waiting_);
        // Before the first frame, nothing says which id comes first: an
        // older frame still being gathered is waited for as a gap would be.
        const bool next = lastHandedOn_ ? first->first == *lastHandedOn_ + 1
                                        : partial_.empty() || isNewer(oldest(partial_)->first, first->first);
        // With the default window, a fourth completed frame waiting, or 50 ms since the oldest
        // completed, forces the oldest out; handOn then counts the ids before it as lost.
        const bool overrun = int(waiting_.size()) > window_.frames ||
                             nowUs - first->second.completedUs >= window_.waitUs;
        if (!next && !overrun) return;
        VideoFrame frame = std::move(first->second.frame);
        waiting_.erase(first);
        handOn(std::move(frame), out);
    }
}

}  // namespace telvoria::receiver
