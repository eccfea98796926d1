/*
 * Tracks a sender's pointer from two datagram kinds. Position datagrams update the latest place
 * and decide when to ask for a missing shape. Shape datagrams are gathered by frame id until every
 * fragment is in, then parsed into an image kept in a bounded map. Shapes are looked up by id
 * alone, so a new sender's ids need the maps cleared first. drawOnto blends the current shape over
 * an RGB picture, and summary reports the counters, the trail of changes and latency percentiles.
 */
#include "CursorSink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/TelvoriaProtocol.h"

namespace telvoria::receiver {

namespace P = TelvoriaProtocol;

namespace {

// A position carries 16 bytes after the header: x, y and shape id as little-endian 32-bit values
// at offsets 0, 4 and 8, then a visibility byte at 12.
constexpr size_t kPositionSize = P::kHeaderSize + 16;
// A completed shape payload starts with this block: the id at offset 0, then 16-bit hotX, hotY,
// width and height at 4, 6, 8 and 10. The BGRA pixels follow.
constexpr size_t kShapeBlockSize = 16;
// Caps the distinct ids listed in the summary, separately from how many shapes are kept for
// drawing.
constexpr size_t kMaxListed = 1000;

// Little-endian, with byte 0 least significant: 01 00 00 80 reads as 0x80000001, which is negative
// as int32.
int32_t readI32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
uint16_t readU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// FNV-1a of the pixels, so a summary can show which image arrived.
std::string pixelHash(const Bytes& bytes) {
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    // Eight hex digits plus the terminator fill the 9 bytes.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", h);
    return text;
}

// Takes the values by copy, so sorting leaves the caller's vector as it was. The index is floor(p
// × n), clamped to the last element: with 10 values, p 0.5 picks index 5 and p 0.99 picks index 9.
double percentileOf(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

}  // namespace

CursorSink::PositionResult CursorSink::pushPosition(ByteView datagram, uint64_t nowUs) {
    const auto header = P::readHeader(datagram);
    // A datagram shorter than the header plus 16 bytes counts as malformed and returns a result
    // with neither flag set.
    if (!header || datagram.size() < kPositionSize) {
        ++malformed_;
        return {};
    }
    const uint8_t* p = datagram.data() + P::kHeaderSize;
    CursorPosition position{readI32(p), readI32(p + 4), uint32_t(readI32(p + 8)), p[12] != 0, header->timestampUs};
    ++positions_;
    if (!position.visible) ++hiddenPositions_;
    // Latency is nowUs minus the header timestamp. A timestamp ahead of nowUs is skipped, because
    // the unsigned difference would wrap.
    if (nowUs >= position.timestampUs && latencyMs_.size() < kMaxLatencySamples) {
        latencyMs_.push_back(double(nowUs - position.timestampUs) / 1000.0);
    }
    // The timestamp is not compared, so a pointer resent at the same place with the same shape
    // adds nothing to the trail.
    const bool changed = !last_ || last_->x != position.x || last_->y != position.y ||
                         last_->shapeId != position.shapeId || last_->visible != position.visible;
    if (changed && trail_.size() < kMaxTrail) {
        trail_.push_back({position.x, position.y, position.shapeId, position.visible});
    }
    PositionResult result;
    // This is false for the very first position, which has nothing to compare against.
    result.visibilityChanged = last_ && last_->visible != position.visible;
    last_ = position;

    if (shapes_.count(position.shapeId)) return result;
    // lastRequestUs_ moves only when a request is made. For example, positions naming a missing
    // shape at 0, 150 and 250 ms request it at 0 and 250 ms only.
    if (lastRequestUs_ && nowUs - *lastRequestUs_ < kShapeRequestSpacingUs) return result;
    lastRequestUs_ = nowUs;
    ++shapeRequests_;
    result.requestShape = true;
    return result;
}

std::optional<uint32_t> CursorSink::pushShapeFragment(ByteView datagram) {
    const auto header = P::readHeader(datagram);
    // Every sender-made shape fits 224 fragments.
    if (!header || header->fragmentCount == 0 || header->fragmentCount > 256 ||
        header->fragmentIndex >= header->fragmentCount) {
        ++malformed_;
        return std::nullopt;
    }
    // Fragments are grouped by the header's frame id, which complete() later requires to equal the
    // shape id inside the payload.
    auto [it, inserted] = partials_.try_emplace(header->frameId);
    Partial& partial = it->second;
    if (inserted) {
        partial.count = header->fragmentCount;
        partial.fragments.resize(partial.count);
        partialOrder_.push_back(header->frameId);
        // At most four reassemblies stay open. The first fragment of a fifth id evicts the oldest
        // one together with the fragments it had gathered.
        if (partialOrder_.size() > kMaxPartials) {
            partials_.erase(partialOrder_.front());
            partialOrder_.pop_front();
        }
    } else if (partial.count != header->fragmentCount) {
        ++malformed_;
        return std::nullopt;
    }
    auto& slot = partial.fragments[header->fragmentIndex];
    if (slot) return std::nullopt;  // a duplicate
    slot = Bytes(datagram.begin() + P::kHeaderSize, datagram.end());
    if (++partial.received < partial.count) return std::nullopt;
    const uint32_t id = header->frameId;
    // The partial is moved out before it is erased so complete() can still read it. Its id also
    // leaves partialOrder_, or a later eviction would spend its turn on an id that is already
    // gone.
    Partial done = std::move(partial);
    partials_.erase(id);
    partialOrder_.erase(std::find(partialOrder_.begin(), partialOrder_.end(), id));
    return complete(id, done) ? std::optional<uint32_t>(id) : std::nullopt;
}

bool CursorSink::complete(uint32_t frameId, Partial& partial) {
    Bytes payload;
    // Every slot is filled here, because received reaches count only through new slots; duplicates
    // never increment it.
    for (auto& fragment : partial.fragments) payload.insert(payload.end(), fragment->begin(), fragment->end());
    if (payload.size() < kShapeBlockSize) {
        ++malformed_;
        return false;
    }
    const uint8_t* b = payload.data();
    CursorShape shape{uint32_t(readI32(b)), readU16(b + 4), readU16(b + 6), readU16(b + 8), readU16(b + 10), {}};
    const size_t bytes = size_t(shape.width) * shape.height * 4;
    // Exactly width × height × 4 bytes must follow the block. A 32 × 32 shape needs 4096 + 16 =
    // 4112 payload bytes.
    if (shape.id != frameId || shape.width < 1 || shape.height < 1 || shape.width > kMaxSide ||
        shape.height > kMaxSide || payload.size() - kShapeBlockSize != bytes) {
        ++malformed_;
        return false;
    }
    shape.bgra.assign(payload.begin() + kShapeBlockSize, payload.end());
    ++shapesReceived_;
    keep(std::move(shape));
    return true;
}

void CursorSink::keep(CursorShape shape) {
    const uint32_t id = shape.id;
    // The summary list records each id once, at its first arrival, even when a later image with
    // that id replaces the stored one.
    if (std::find(shapeIds_.begin(), shapeIds_.end(), id) == shapeIds_.end() && shapeIds_.size() < kMaxListed) {
        shapeIds_.push_back(id);
        shapeList_.push_back({{"id", id},
                              {"width", shape.width},
                              {"height", shape.height},
                              {"hotX", shape.hotX},
                              {"hotY", shape.hotY},
                              {"hash", pixelHash(shape.bgra)}});
    }
    // A replaced id keeps its place in shapeOrder_, so eviction goes by first arrival, not by last
    // update.
    if (!shapes_.count(id)) {
        shapeOrder_.push_back(id);
        if (shapeOrder_.size() > kMaxShapes) {
            shapes_.erase(shapeOrder_.front());
            shapeOrder_.pop_front();
        }
    }
    shapes_[id] = std::move(shape);
}

const CursorShape* CursorSink::shape(uint32_t id) const {
    auto it = shapes_.find(id);
    return it == shapes_.end() ? nullptr : &it->second;
}

void CursorSink::drawOnto(uint8_t* rgb, int width, int height) const {
    if (!last_ || !last_->visible) return;
    const CursorShape* s = shape(last_->shapeId);
    if (!s) return;
    // A scale of zero or less means 100 percent. Other values are clamped, so 800 becomes 4.0 and
    // 10 becomes 0.25.
    const double scale = std::clamp(scalePercent_ > 0 ? scalePercent_ / 100.0 : 1.0, 0.25, 4.0);
    // The hot spot lands on the position; each frame pixel takes the image
    // pixel under its centre.
    const int x0 = std::max(0, int(std::floor(last_->x - s->hotX * scale)));
    const int y0 = std::max(0, int(std::floor(last_->y - s->hotY * scale)));
    // For example, x 100, hotX 4, width 16 and scale 2 cover columns 92 up to but not including
    // 124, before clipping to the picture.
    const int x1 = std::min(width, int(std::ceil(last_->x + (s->width - s->hotX) * scale)));
    const int y1 = std::min(height, int(std::ceil(last_->y + (s->height - s->hotY) * scale)));
    for (int y = y0; y < y1; ++y) {
        // For row 99 with the position at y 100, hotY 4 and scale 2: 4 + (99.5 − 100) / 2 = 3.75,
        // which selects image row 3.
        const int j = int(std::floor(s->hotY + (y + 0.5 - last_->y) / scale));
        if (j < 0 || j >= s->height) continue;
        for (int x = x0; x < x1; ++x) {
            const int i = int(std::floor(s->hotX + (x + 0.5 - last_->x) / scale));
            if (i < 0 || i >= s->width) continue;
            const uint8_t* src = s->bgra.data() + (size_t(j) * s->width + size_t(i)) * 4;
            uint8_t* dst = rgb + (size_t(y) * size_t(width) + size_t(x)) * 3;
            // Alpha 255 replaces the destination entirely, and alpha 0 keeps all of it. Adding 127
            // rounds the division by 255, and min caps sums above 255.
            const int keepDst = 255 - src[3];
            // Premultiplied "over": source plus what the source lets through.
            dst[0] = uint8_t(std::min(255, src[2] + (dst[0] * keepDst + 127) / 255));
            dst[1] = uint8_t(std::min(255, src[1] + (dst[1] * keepDst + 127) / 255));
            dst[2] = uint8_t(std::min(255, src[0] + (dst[2] * keepDst + 127) / 255));
        }
    }
}

nlohmann::json CursorSink::summary() const {
    nlohmann::json j;
    j["positions"] = positions_;
    j["hiddenPositions"] = hiddenPositions_;
    j["shapesReceived"] = shapesReceived_;
    j["shapeIds"] = shapeIds_;
    j["shapes"] = shapeList_;
    j["shapeRequests"] = shapeRequests_;
    j["malformed"] = malformed_;
    j["scalePercent"] = scalePercent_;
    j["trail"] = trail_;
    if (last_) {
        j["last"] = {{"x", last_->x}, {"y", last_->y}, {"shapeId", last_->shapeId}, {"visible", last_->visible}};
    }
    j["positionToReceiveMsMedian"] = percentileOf(latencyMs_, 0.5);
    j["positionToReceiveMsP99"] = percentileOf(latencyMs_, 0.99);
    j["positionToReceiveMsMax"] = latencyMs_.empty() ? 0.0 : *std::max_element(latencyMs_.begin(), latencyMs_.end());
    return j;
}

}  // namespace telvoria::receiver
