/*
 * Shared wire primitives: mapping raw bytes to codecs and control subtypes, bounds-checked
 * little-endian reads, and writing and reading the header every datagram begins with (magic,
 * version, type, frame id, fragment index and count, and a timestamp, in bytes 0..23). roundTripMs
 * turns an echoed timestamp into a latency.
 */
#include "protocol/TelvoriaProtocol.h"

namespace telvoria::TelvoriaProtocol {

std::optional<Codec> codecFromByte(uint8_t raw) {
    if (raw == 1) return Codec::hevc;
    if (raw == 2) return Codec::h264;
    return std::nullopt;
}

std::optional<ControlSubtype> controlSubtypeFromByte(uint8_t raw) {
    // Any byte 1..20 maps to a subtype, unassigned ones included; name() reports those as
    // UNASSIGNED, and the accept functions drop them in their default case.
    if (raw < 1 || raw > 20) return std::nullopt;
    return static_cast<ControlSubtype>(raw);
}

const char* name(ControlSubtype s) {
    switch (s) {
        case ControlSubtype::hello: return "HELLO";
        case ControlSubtype::caps: return "CAPS";
        case ControlSubtype::idrRequest: return "IDR_REQUEST";
        case ControlSubtype::ping: return "PING";
        case ControlSubtype::pong: return "PONG";
        case ControlSubtype::goodbye: return "GOODBYE";
        case ControlSubtype::cursorShapeRequest: return "CURSOR_SHAPE_REQUEST";
        case ControlSubtype::discover: return "DISCOVER";
        case ControlSubtype::announce: return "ANNOUNCE";
        case ControlSubtype::setVolume: return "SET_VOLUME";
        case ControlSubtype::setVolumeAck: return "SET_VOLUME_ACK";
        case ControlSubtype::contentNotice: return "CONTENT_NOTICE";
        case ControlSubtype::setCursorScale: return "SET_CURSOR_SCALE";
        case ControlSubtype::peerHello: return "PEER_HELLO";
        case ControlSubtype::welcome: return "WELCOME";
        case ControlSubtype::updateRequired: return "UPDATE_REQUIRED";
        case ControlSubtype::preempted: return "PREEMPTED";
        case ControlSubtype::unassigned6:
        case ControlSubtype::unassigned9:
        case ControlSubtype::unassigned10: break;
    }
    return "UNASSIGNED";
}

namespace {
template <typename T>
std::optional<T> readLE(ByteView bytes, size_t offset) {
    // Written as a subtraction so that offset + sizeof(T) cannot wrap; an offset past the end
    // gives nothing instead of a read.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T v = 0;
    // Each byte is widened to T before the shift, so shifts of 32 bits or more for uint64_t stay
    // defined.
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(bytes[offset + i]) << (8 * i);
    return v;
}
}  // namespace

std::optional<uint16_t> leUInt16(ByteView bytes, size_t offset) { return readLE<uint16_t>(bytes, offset); }
std::optional<uint32_t> leUInt32(ByteView bytes, size_t offset) { return readLE<uint32_t>(bytes, offset); }
std::optional<uint64_t> leUInt64(ByteView bytes, size_t offset) { return readLE<uint64_t>(bytes, offset); }

void writeHeader(uint8_t* out, DatagramType type, uint32_t frameId, uint16_t fragmentIndex,
                 uint16_t fragmentCount, uint64_t timestampUs) {
    putLE32(out, kMagic);
    out[4] = kVersion;
    out[5] = static_cast<uint8_t>(type);
    out[6] = 0;
    out[7] = 0;
    putLE32(out + 8, frameId);
    putLE16(out + 12, fragmentIndex);
    putLE16(out + 14, fragmentCount);
    putLE64(out + 16, timestampUs);
}

std::optional<Header> readHeader(ByteView bytes) {
    // Only the size and the magic are checked; version and type are handed back for the caller to
    // judge, and the size check covers every dereference below.
    if (bytes.size() < kHeaderSize || leUInt32(bytes, 0) != kMagic) return std::nullopt;
    Header h;
    h.version = bytes[4];
    h.type = bytes[5];
    h.frameId = *leUInt32(bytes, 8);
    h.fragmentIndex = *leUInt16(bytes, 12);
    h.fragmentCount = *leUInt16(bytes, 14);
    h.timestampUs = *leUInt64(bytes, 16);
    return h;
}

std::optional<double> roundTripMs(uint64_t nowUs, uint64_t echoedUs) {
    // An echoed time later than now gives a huge difference, which the 200 ms limit then rejects.
    // For example, now 1,150,000 and echoed 1,000,000 give 150 ms.
    const double ms = double(nowUs - echoedUs) / 1000.0;  // wraps on 64 bits by design
    if (ms >= 200.0) return std::nullopt;
    return ms;
}

}  // namespace telvoria::TelvoriaProtocol
