#include "VideoReassembler.h"

namespace telvoria::receiver {

namespace P = TelvoriaProtocol;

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

bool VideoReassembler::takeLossEvent() {
    const bool event = lossEvent_;
    lossEvent_ = false;
    return event;
}

std::vector<VideoFrame> VideoReassembler::push(ByteView datagram) {
    std::vector<VideoFrame> done;
    auto header = P::readHeader(datagram);
    if (!header || header->type != uint8_t(P::DatagramType::video) || header->fragmentCount == 0 ||
        header->fragmentIndex >= header->fragmentCount) {
        ++malformed_;
        return done;
    }
    const uint32_t id = header->frameId;
    if (lastCompleted_ && !isNewer(id, *lastCompleted_)) {
        ++duplicates_;  // a late copy of a frame already completed or given up
        return done;
    }
    Partial& p = partial_[id];
    if (p.fragments.empty()) {
        p.count = header->fragmentCount;
        p.timestampUs = header->timestampUs;
        p.fragments.resize(p.count);
    }
    if (header->fragmentCount != p.count) {
        ++malformed_;
        return done;
    }
    auto& slot = p.fragments[header->fragmentIndex];
    if (slot) {
        ++duplicates_;
        return done;
    }
    slot = Bytes(datagram.begin() + P::kHeaderSize, datagram.end());
    if (++p.received < p.count) return done;

    // Complete: every frame between the last completed one and this one is
    // lost, whether some of its fragments came (a partial frame) or none did.
    std::erase_if(partial_, [&](const auto& entry) { return isNewer(id, entry.first); });
    const uint32_t gap = lastCompleted_ ? id - *lastCompleted_ - 1 : 0;
    if (gap > 0) {
        lost_ += int(gap);
        lossEvent_ = true;
    }
    Partial complete = std::move(partial_[id]);
    partial_.erase(id);
    lastCompleted_ = id;

    auto meta = parseVideoMetadata(*complete.fragments[0]);
    if (!meta) {
        ++malformed_;
        return done;
    }
    VideoFrame frame;
    frame.frameId = id;
    frame.timestampUs = complete.timestampUs;
    frame.metadata = std::move(meta->first);
    const Bytes& first = *complete.fragments[0];
    frame.annexB.assign(first.begin() + long(meta->second), first.end());
    for (size_t i = 1; i < complete.fragments.size(); ++i) {
        frame.annexB.insert(frame.annexB.end(), complete.fragments[i]->begin(), complete.fragments[i]->end());
    }
    done.push_back(std::move(frame));
    return done;
}

}  // namespace telvoria::receiver
