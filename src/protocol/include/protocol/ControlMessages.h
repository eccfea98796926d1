#pragma once
// Builders and parsers of CONTROL datagrams, for both directions: the sender's
// side (what we send, what we accept from receivers) and the receiver's side
// (used by the reference receiver). Parsers ignore malformed input by
// returning nothing; builders cut strings to their bounds and cannot fail.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/TelvoriaProtocol.h"

namespace telvoria::TelvoriaProtocol {

// ---- Sender to receiver -------------------------------------------------------
Bytes buildHello(uint64_t nowUs);
Bytes buildPing(uint64_t nowUs);  // the payload repeats the header timestamp
Bytes buildPong(uint64_t echoedUs, uint64_t nowUs);
Bytes buildGoodbye(uint64_t nowUs);
Bytes buildDiscover(uint64_t wallClockUs);
Bytes buildSetVolume(uint8_t gain, bool muted, uint64_t nowUs);
Bytes buildContentNotice(bool isProtected, uint64_t nowUs);
Bytes buildSetCursorScale(uint8_t percent, uint64_t nowUs);
// The percent sent for a pointer scale factor (clamped to 1.0..2.5 first).
uint8_t cursorScalePercent(double scale);
Bytes buildWelcome(std::string_view appVersion, uint64_t nowUs);
Bytes buildUpdateRequired(std::string_view minAppVersion, std::string_view message, uint64_t nowUs);

// ---- Receiver to sender (the reference receiver builds these) ------------------
Bytes buildHelloReply(uint64_t nowUs);
Bytes buildCaps(std::string_view deviceId, uint64_t nowUs);
Bytes buildIdrRequest(uint64_t nowUs);
Bytes buildCursorShapeRequest(uint64_t nowUs);
Bytes buildSetVolumeAck(uint8_t gain, bool muted, uint64_t nowUs);
Bytes buildPeerHello(uint16_t protocolVersion, uint16_t minSenderVersion, std::string_view appVersion,
                     uint16_t panelWidth, uint16_t panelHeight, uint64_t nowUs);
Bytes buildPreempted(uint64_t nowUs);
Bytes buildAnnounce(std::string_view name, std::string_view deviceId, uint64_t nowUs);

// ---- Accepting what a receiver sent (session sockets) -------------------------
struct PeerHello {
    uint16_t protocolVersion = 0;
    uint16_t minSenderVersion = 0;
    std::string appVersion;
    uint16_t panelWidth = 0;
    uint16_t panelHeight = 0;
};

struct ReceivedControl {
    ControlSubtype subtype;
    uint64_t timestampUs = 0;               // PING: the value to echo; PONG: the echoed value
    std::optional<std::string> deviceId;    // CAPS
    uint8_t gain = 0;                       // SET_VOLUME_ACK
    bool muted = false;                     // SET_VOLUME_ACK
    PeerHello peerHello;                    // PEER_HELLO
};

// A control datagram from a receiver that the sender handles, or nothing.
std::optional<ReceivedControl> acceptFromReceiver(ByteView datagram);
std::optional<std::string> parseCapsDeviceId(ByteView datagram);
std::optional<PeerHello> parsePeerHello(ByteView datagram);

struct AnnounceInfo {
    std::string name;
    std::string deviceId;  // empty when absent or invalid
    friend bool operator==(const AnnounceInfo&, const AnnounceInfo&) = default;
};
// An ANNOUNCE received on a discovery socket, or nothing.
std::optional<AnnounceInfo> parseAnnounce(ByteView datagram);

// ---- Accepting what a sender sent (receiver side) ------------------------------
struct SenderControl {
    ControlSubtype subtype;
    uint64_t headerTimestampUs = 0;
    uint64_t value = 0;           // PING: timestamp; PONG: echo
    uint8_t gain = 0;             // SET_VOLUME
    bool flag = false;            // SET_VOLUME: muted; CONTENT_NOTICE: protected
    uint8_t cursorScalePercent = 0;
    uint16_t protocolVersion = 0;  // WELCOME
    uint16_t minPeerVersion = 0;   // WELCOME
    std::string text;              // WELCOME: sender version; UPDATE_REQUIRED: minimum version
    std::string message;           // UPDATE_REQUIRED
};
std::optional<SenderControl> acceptFromSender(ByteView datagram);

}  // namespace telvoria::TelvoriaProtocol
