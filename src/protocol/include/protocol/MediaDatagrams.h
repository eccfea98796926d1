#pragma once
// Media datagrams other than whole frames: the fragmentation shared by video
// frames and pointer images, and the two single-datagram media payloads
// (pointer position, one Opus packet).

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Bytes.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria::MediaDatagrams {

// Cuts `payload` into datagrams of at most kMaxDatagramSize bytes. The first
// datagram carries `leadingBlock` right after the header and so a shorter
// slice; an empty payload still yields one datagram. All datagrams share one
// buffer, so each payload byte is copied once and the frame costs one large
// allocation. Returns an empty list, meaning "do not send", when the block
// leaves no room for payload (over kPayloadBudget - 1 bytes) or when the
// fragment count would not fit 16 bits.
std::vector<Datagram> fragmented(TelvoriaProtocol::DatagramType type, uint32_t frameId, uint64_t timestampUs,
                                 ByteView leadingBlock, ByteView payload);

// Largest leading block that still leaves one byte for the payload slice.
inline constexpr size_t kMaxLeadingBlockSize = TelvoriaProtocol::kPayloadBudget - 1;  // 1175

inline constexpr size_t kCursorPositionSize = TelvoriaProtocol::kHeaderSize + 16;  // 40

struct CursorPosition {
    int32_t x = 0;  // output-frame pixels; negative left of or above the frame
    int32_t y = 0;
    uint32_t shapeId = 0;
    bool visible = true;
    uint64_t timestampUs = 0;
};

// The CURSOR_POSITION datagram (40 bytes) for one pointer sample.
Datagram cursorPosition(const CursorPosition& sample);

inline constexpr size_t kAudioPrefixSize = 4;
inline constexpr size_t kMaxOpusPacketSize = TelvoriaProtocol::kPayloadBudget - kAudioPrefixSize;  // 1172

struct AudioPacket {
    uint32_t frameId = 0;      // the sender's packet counter, 1 for the first packet
    uint64_t timestampUs = 0;  // shared by every packet encoded from one capture batch
    bool decoderReset = false;  // first packet of a new encoder
    ByteView opus;             // one 10 ms stereo Opus packet
};

// The AUDIO datagram carrying one Opus packet. Audio is never fragmented, so a
// packet over kMaxOpusPacketSize yields nothing and the caller drops it.
std::optional<Datagram> audio(const AudioPacket& packet);

}  // namespace telvoria::MediaDatagrams
