/*
 * Builds and parses control datagrams. Each one is the common header with type control, then a
 * subtype byte, then a payload from byte 25. Builders start from controlDatagram and append
 * little-endian fields and strings with a one-byte length. acceptFromReceiver and acceptFromSender
 * check the header and subtype, then read only the fields that subtype defines, and return nothing
 * when the datagram is too short. Incoming texts are either cleaned for display through shownText
 * or, for device identifiers, kept exactly or dropped.
 */
#include "protocol/ControlMessages.h"

#include <algorithm>
#include <cmath>

#include "core/UntrustedText.h"

namespace telvoria::TelvoriaProtocol {

namespace {

// The subtype byte comes right after the common header, so payload fields start one byte later, at
// offset 25.
constexpr size_t kSubtypeOffset = kHeaderSize;

// Every builder starts here: a header written in place (frame id 0, fragment 0 of 1), then the
// subtype byte. payloadReserve only sizes the allocation, so the builder's later appends do not
// reallocate.
Bytes controlDatagram(ControlSubtype subtype, uint64_t timestampUs, size_t payloadReserve = 0) {
    Bytes b(kHeaderSize);
    b.reserve(kHeaderSize + 1 + payloadReserve);
    writeHeader(b.data(), DatagramType::control, 0, 0, 1, timestampUs);
    b.push_back(static_cast<uint8_t>(subtype));
    return b;
}

// The length byte can hold only 0..255, so maxBytes above 255 would let the prefix disagree with
// the bytes that follow it.
void appendShortString(Bytes& b, std::string_view text, size_t maxBytes) {
    const auto cut = cutUtf8Bytes(text, maxBytes);
    b.push_back(uint8_t(cut.size()));
    appendBytes(b, cut);
}

std::string asString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// A text a receiver sent for showing (a name, a version), at most `maxBytes`
// long: nothing when it is not UTF-8, else cleaned of what could steer a
// display or a log line (which only ever shortens it).
std::optional<std::string> shownText(ByteView bytes, size_t maxBytes) {
    if (bytes.size() > maxBytes || !isValidUtf8(bytes)) return std::nullopt;
    return untrustedText(asString(bytes), maxBytes);
}

// Requires room for the header and the subtype byte, the magic at byte 0 and the control type at
// byte 5; the version byte is not checked.
bool isControl(ByteView d) {
    return d.size() >= kHeaderSize + 1 && leUInt32(d, 0) == kMagic && d[5] == uint8_t(DatagramType::control);
}

}  // namespace

Bytes buildHello(uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::hello, nowUs, 4);
    b.push_back(1);
    b.push_back(1);
    appendLE16(b, 0);
    return b;
}

Bytes buildPing(uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::ping, nowUs, 8);
    appendLE64(b, nowUs);
    return b;
}

Bytes buildPong(uint64_t echoedUs, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::pong, nowUs, 16);
    appendLE64(b, echoedUs);
    appendLE64(b, nowUs);
    return b;
}

Bytes buildGoodbye(uint64_t nowUs) { return controlDatagram(ControlSubtype::goodbye, nowUs); }
Bytes buildDiscover(uint64_t wallClockUs) { return controlDatagram(ControlSubtype::discover, wallClockUs); }

Bytes buildSetVolume(uint8_t gain, bool muted, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::setVolume, nowUs, 2);
    // The gain is clamped to 0..100 here; buildSetVolumeAck below sends whatever gain it is given.
    b.push_back(std::min<uint8_t>(gain, 100));
    b.push_back(muted ? 1 : 0);
    return b;
}

Bytes buildContentNotice(bool isProtected, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::contentNotice, nowUs, 1);
    b.push_back(isProtected ? 1 : 0);
    return b;
}

Bytes buildSetCursorScale(uint8_t percent, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::setCursorScale, nowUs, 1);
    b.push_back(percent);
    return b;
}

// NaN or infinity becomes 1.0, and values are clamped to 1.0..2.5, so the result is always
// 100..250 and fits a byte; for example, 3.0 gives 250 and 1.5 gives 150.
uint8_t cursorScalePercent(double scale) {
    if (!std::isfinite(scale)) scale = 1.0;
    scale = std::clamp(scale, 1.0, 2.5);
    return uint8_t(std::round(scale * 100.0));  // std::round: halves away from zero
}

Bytes buildWelcome(std::string_view appVersion, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::welcome, nowUs, 5 + kMaxAppVersionBytes);
    appendLE16(b, kProtocolVersion);
    appendLE16(b, kMinPeerProtocolVersion);
    // An empty version is sent as "0".
    appendShortString(b, appVersion.empty() ? std::string_view("0") : appVersion, kMaxAppVersionBytes);
    return b;
}

// Layout after the subtype: one byte written as 1, the minimum version string, then the message
// string. acceptFromSender skips the first byte and reads both strings from offset 26.
Bytes buildUpdateRequired(std::string_view minAppVersion, std::string_view message, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::updateRequired, nowUs, 3 + kMaxAppVersionBytes + kMaxUpdateMessageBytes);
    b.push_back(1);
    appendShortString(b, minAppVersion, kMaxAppVersionBytes);
    appendShortString(b, message, kMaxUpdateMessageBytes);
    return b;
}

Bytes buildHelloReply(uint64_t nowUs) { return buildHello(nowUs); }

Bytes buildCaps(std::string_view deviceId, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::caps, nowUs, 25 + deviceId.size());
    b.resize(49, 0);  // bytes 25..48 belong to the receiver; we leave them zero
    // The length byte lands at offset 49 and the text at 50, which is where parseCapsDeviceId
    // reads them.
    appendShortString(b, deviceId, 255);
    return b;
}

Bytes buildIdrRequest(uint64_t nowUs) { return controlDatagram(ControlSubtype::idrRequest, nowUs); }
Bytes buildCursorShapeRequest(uint64_t nowUs) { return controlDatagram(ControlSubtype::cursorShapeRequest, nowUs); }
Bytes buildPreempted(uint64_t nowUs) { return controlDatagram(ControlSubtype::preempted, nowUs); }

Bytes buildSetVolumeAck(uint8_t gain, bool muted, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::setVolumeAck, nowUs, 2);
    b.push_back(gain);
    b.push_back(muted ? 1 : 0);
    return b;
}

Bytes buildPeerHello(uint16_t protocolVersion, uint16_t minSenderVersion, std::string_view appVersion,
                     uint16_t panelWidth, uint16_t panelHeight, uint64_t nowUs) {
    // Layout: protocol version at 25, minimum sender version at 27, the version string (length at
    // 29, text from 30), then width, height and two zero bytes. With an n-byte version the
    // datagram is 36 + n bytes, exactly what parsePeerHello requires.
    Bytes b = controlDatagram(ControlSubtype::peerHello, nowUs, 11 + kMaxAppVersionBytes);
    appendLE16(b, protocolVersion);
    appendLE16(b, minSenderVersion);
    appendShortString(b, appVersion, kMaxAppVersionBytes);
    appendLE16(b, panelWidth);
    appendLE16(b, panelHeight);
    appendLE16(b, 0);  // two trailing bytes the sender requires but does not read
    return b;
}

Bytes buildAnnounce(std::string_view name, std::string_view deviceId, uint64_t nowUs) {
    Bytes b = controlDatagram(ControlSubtype::announce, nowUs, 2 + name.size() + deviceId.size());
    appendShortString(b, name, 255);
    appendShortString(b, deviceId, 255);
    return b;
}

std::optional<std::string> parseCapsDeviceId(ByteView d) {
    // The length byte is at 49. A length of 0, one above kMaxDeviceIdBytes, or a text running past
    // the end gives nothing.
    if (d.size() < 50) return std::nullopt;
    const size_t n = d[49];
    if (n < 1 || n > kMaxDeviceIdBytes || d.size() < 50 + n) return std::nullopt;
    // An identifier is kept as sent or not at all: cleaned, two could meet.
    auto id = asString(d.subspan(50, n));
    if (!isCleanText(id)) return std::nullopt;
    return id;
}

std::optional<PeerHello> parsePeerHello(ByteView d) {
    if (d.size() < 30) return std::nullopt;
    auto pv = leUInt16(d, 25);
    auto minSender = leUInt16(d, 27);
    const size_t n = d[29];
    // Example: n = 5 puts the width at 35 and the height at 37, and needs 41 bytes, which counts
    // the two trailing bytes even though they are not read.
    if (!pv || !minSender || n > kMaxAppVersionBytes || d.size() < 36 + n) return std::nullopt;
    auto width = leUInt16(d, 30 + n);
    auto height = leUInt16(d, 32 + n);
    if (!width || !height) return std::nullopt;
    PeerHello hello;
    hello.protocolVersion = *pv;
    hello.minSenderVersion = *minSender;
    // A version that fails the UTF-8 check becomes empty instead of rejecting the whole hello.
    hello.appVersion = shownText(d.subspan(30, n), kMaxAppVersionBytes).value_or("");
    hello.panelWidth = *width;
    hello.panelHeight = *height;
    return hello;
}

std::optional<ReceivedControl> acceptFromReceiver(ByteView d) {
    if (!isControl(d)) return std::nullopt;
    auto subtype = controlSubtypeFromByte(d[kSubtypeOffset]);
    if (!subtype) return std::nullopt;
    ReceivedControl msg{*subtype};
    switch (*subtype) {
        case ControlSubtype::hello:
        case ControlSubtype::idrRequest:
        case ControlSubtype::goodbye:
        case ControlSubtype::cursorShapeRequest:
        case ControlSubtype::preempted:
            return msg;
        case ControlSubtype::caps:
            // A caps datagram is accepted even when its device id is missing or unclean; deviceId
            // then holds no value.
            msg.deviceId = parseCapsDeviceId(d);
            return msg;
        case ControlSubtype::ping: {
            auto ts = leUInt64(d, 25);
            if (!ts) return std::nullopt;
            msg.timestampUs = *ts;
            return msg;
        }
        case ControlSubtype::pong:
            // 41 is 25 plus two 8-byte stamps. Only the first, the echoed time, is kept, and the
            // size check guarantees the dereference finds it.
            if (d.size() < 41) return std::nullopt;
            msg.timestampUs = *leUInt64(d, 25);
            return msg;
        case ControlSubtype::setVolumeAck:
            // 27 bytes cover the gain at 25 and the mute flag at 26; the gain is taken as sent,
            // without a clamp.
            if (d.size() < 27) return std::nullopt;
            msg.gain = d[25];
            msg.muted = d[26] != 0;
            return msg;
        case ControlSubtype::peerHello: {
            auto hello = parsePeerHello(d);
            if (!hello) return std::nullopt;
            msg.peerHello = std::move(*hello);
            return msg;
        }
        default:
            return std::nullopt;  // not something a receiver sends us
    }
}

std::optional<AnnounceInfo> parseAnnounce(ByteView d) {
    // Checks the header by hand instead of through isControl, and also demands the announce
    // subtype; 26 bytes reach the name's length byte at 25.
    if (d.size() < 26 || leUInt32(d, 0) != kMagic || d[5] != uint8_t(DatagramType::control) ||
        d[kSubtypeOffset] != uint8_t(ControlSubtype::announce)) {
        return std::nullopt;
    }
    const size_t m = d[25];
    if (m == 0 || d.size() < 26 + m) return std::nullopt;
    AnnounceInfo info;
    // A name longer than kMaxAnnounceNameBytes is cut to that many bytes instead of being
    // rejected. A name that then fails shownText gets the default below.
    const auto name = d.subspan(26, std::min(m, kMaxAnnounceNameBytes));
    info.name = shownText(name, kMaxAnnounceNameBytes).value_or("");
    if (info.name.empty()) info.name = "Telvoria";
    // The device id block is optional: when it is absent, too long, truncated or not clean, the
    // announce is still returned, without an id.
    if (d.size() >= 27 + m) {
        const size_t n = d[26 + m];
        if (n >= 1 && n <= kMaxDeviceIdBytes && d.size() >= 27 + m + n) {
            auto id = asString(d.subspan(27 + m, n));
            if (isCleanText(id)) info.deviceId = std::move(id);
        }
    }
    return info;
}

namespace {
// A length-prefixed string at `offset`: the text and the offset after it.
std::optional<std::pair<std::string, size_t>> shortStringAt(ByteView d, size_t offset) {
    if (offset >= d.size()) return std::nullopt;
    const size_t n = d[offset];
    if (d.size() < offset + 1 + n) return std::nullopt;
    // The text is copied as sent, with no UTF-8 check or cleaning. The returned offset lets
    // callers read strings one after another.
    return std::make_pair(asString(d.subspan(offset + 1, n)), offset + 1 + n);
}
}  // namespace

std::optional<SenderControl> acceptFromSender(ByteView d) {
    if (!isControl(d)) return std::nullopt;
    auto subtype = controlSubtypeFromByte(d[kSubtypeOffset]);
    if (!subtype) return std::nullopt;
    SenderControl msg{*subtype};
    // isControl guaranteed at least 25 bytes, so the header timestamp at 16..23 is always present.
    msg.headerTimestampUs = *leUInt64(d, 16);
    switch (*subtype) {
        case ControlSubtype::hello:
        case ControlSubtype::goodbye:
        case ControlSubtype::discover:
            return msg;
        case ControlSubtype::ping: {
            auto v = leUInt64(d, 25);
            if (!v) return std::nullopt;
            msg.value = *v;
            return msg;
        }
        case ControlSubtype::pong: {
            auto v = leUInt64(d, 25);
            if (!v) return std::nullopt;
            msg.value = *v;
            return msg;
        }
        case ControlSubtype::setVolume:
            if (d.size() < 27) return std::nullopt;
            msg.gain = d[25];
            msg.flag = d[26] != 0;
            return msg;
        case ControlSubtype::contentNotice:
            if (d.size() < 26) return std::nullopt;
            msg.flag = d[25] != 0;
            return msg;
        case ControlSubtype::setCursorScale:
            if (d.size() < 26) return std::nullopt;
            msg.cursorScalePercent = d[25];
            return msg;
        case ControlSubtype::welcome: {
            auto pv = leUInt16(d, 25);
            auto minPeer = leUInt16(d, 27);
            auto version = shortStringAt(d, 29);
            if (!pv || !minPeer || !version) return std::nullopt;
            msg.protocolVersion = *pv;
            msg.minPeerVersion = *minPeer;
            msg.text = version->first;
            return msg;
        }
        case ControlSubtype::updateRequired: {
            if (d.size() < 26) return std::nullopt;
            // Byte 25 is not read; the second string starts where the first one ends.
            auto minVersion = shortStringAt(d, 26);
            if (!minVersion) return std::nullopt;
            auto message = shortStringAt(d, minVersion->second);
            if (!message) return std::nullopt;
            msg.text = minVersion->first;
            msg.message = message->first;
            return msg;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace telvoria::TelvoriaProtocol
