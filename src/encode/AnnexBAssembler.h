#pragma once
// Turns one encoder packet (Annex B, start codes of three or four bytes) into
// the access unit the receivers get: every NAL unit behind a four-byte start
// code and, on keyframes, the parameter sets in front (SPS, PPS; VPS, SPS,
// PPS for HEVC). A keyframe packet without its own parameter sets gets the
// last ones seen, from an earlier packet or the codec's global header. The
// SPS of every H.264 keyframe goes through the VUI rewriter.
//
// One instance per encoder stream; not thread-safe.

#include <vector>

#include "core/Bytes.h"
#include "media/EncoderSettings.h"

namespace telvoria {

class AnnexBAssembler {
public:
    explicit AnnexBAssembler(CodecChoice codec) : codec_(codec) {}

    // Remembers the parameter sets of a global header (Annex B form).
    void seedParameterSets(ByteView globalHeader);

    // The access unit for one packet. A packet without any start code comes
    // out unchanged; bytes before the first start code are dropped.
    Bytes assemble(ByteView packet, bool keyframe);

private:
    enum class SetKind { none, vps, sps, pps };
    SetKind kindOf(ByteView nal) const;
    // Keeps the VPS, SPS and PPS found among nals_ as the sets to repeat.
    void rememberParameterSets();

    CodecChoice codec_;
    // Parameter sets last seen, in stream order (VPS, SPS, PPS).
    Bytes vps_, sps_, pps_;
    std::vector<ByteView> nals_;  // scratch, reused per packet
};

}  // namespace telvoria
