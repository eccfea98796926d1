#pragma once
// The datagram family every sender/receiver exchange uses: the 24-byte common
// header, the datagram types, codecs and control subtypes, and little-endian
// reads that never go past the end of a buffer.

#include <cstdint>
#include <optional>

#include "core/Bytes.h"

namespace telvoria::TelvoriaProtocol {

inline constexpr uint32_t kMagic = 0x54565A51;  // "QZVT" read little-endian
inline constexpr uint8_t kVersion = 1;
inline constexpr uint16_t kPort = 9400;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kMaxDatagramSize = 1200;
inline constexpr size_t kPayloadBudget = kMaxDatagramSize - kHeaderSize;  // 1176

// Versions announced in WELCOME and the oldest receiver protocol we accept.
inline constexpr uint16_t kProtocolVersion = 2;
inline constexpr uint16_t kMinPeerProtocolVersion = 1;
inline constexpr size_t kMaxAppVersionBytes = 32;
inline constexpr size_t kMaxUpdateMessageBytes = 120;
inline constexpr size_t kMaxDeviceIdBytes = 36;
inline constexpr size_t kMaxAnnounceNameBytes = 32;

enum class DatagramType : uint8_t {
    video = 1,
    cursorPosition = 2,
    cursorShape = 3,
    control = 5,
    audio = 6,
};

enum class Codec : uint8_t { hevc = 1, h264 = 2 };
std::optional<Codec> codecFromByte(uint8_t raw);
inline uint8_t toByte(Codec c) { return static_cast<uint8_t>(c); }

enum class ControlSubtype : uint8_t {
    hello = 1,
    caps = 2,
    idrRequest = 3,
    ping = 4,
    pong = 5,
    unassigned6 = 6,
    goodbye = 7,
    cursorShapeRequest = 8,
    unassigned9 = 9,
    unassigned10 = 10,
    discover = 11,
    announce = 12,
    setVolume = 13,
    setVolumeAck = 14,
    contentNotice = 15,
    setCursorScale = 16,
    peerHello = 17,
    welcome = 18,
    updateRequired = 19,
    preempted = 20,
};
std::optional<ControlSubtype> controlSubtypeFromByte(uint8_t raw);
const char* name(ControlSubtype s);

// Little-endian reads: the value when offset + width fits in the buffer.
std::optional<uint16_t> leUInt16(ByteView bytes, size_t offset);
std::optional<uint32_t> leUInt32(ByteView bytes, size_t offset);
std::optional<uint64_t> leUInt64(ByteView bytes, size_t offset);

struct Header {
    uint8_t version = kVersion;
    uint8_t type = 0;
    uint32_t frameId = 0;
    uint16_t fragmentIndex = 0;
    uint16_t fragmentCount = 1;
    uint64_t timestampUs = 0;
};

// Writes the 24-byte header at out (which must hold 24 bytes).
void writeHeader(uint8_t* out, DatagramType type, uint32_t frameId, uint16_t fragmentIndex,
                 uint16_t fragmentCount, uint64_t timestampUs);

// The header of any datagram that is long enough and carries our magic.
std::optional<Header> readHeader(ByteView bytes);

// Round trip of a PONG echo in milliseconds, or nothing when it is 200 ms or
// more (an echo from the future wraps to a huge value and is dropped too).
std::optional<double> roundTripMs(uint64_t nowUs, uint64_t echoedUs);

}  // namespace telvoria::TelvoriaProtocol
