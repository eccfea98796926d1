/*
 * Rewrites encoder packets into access units: splitNals cuts a buffer into NAL units with
 * SpsVuiRewriter::findStartCode, keeping views into the caller's buffer in the reused nals_
 * vector, so those views are valid only during one call. rememberParameterSets copies the VPS, SPS
 * and PPS into owned buffers, seeded from a global header or replaced by a keyframe's own sets,
 * and assemble puts them in front of each keyframe.
 */
#include "AnnexBAssembler.h"

#include "encode/SpsVuiRewriter.h"

namespace telvoria {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Every NAL unit of an Annex B buffer, without its start code. Zero bytes at
// the end of a unit belong to the next start code and are cut off.
void splitNals(ByteView data, std::vector<ByteView>& out) {
    out.clear();
    auto hit = SpsVuiRewriter::findStartCode(data, 0);
    while (hit) {
        auto next = SpsVuiRewriter::findStartCode(data, hit->payload);
        size_t end = next ? next->start : data.size();
        while (end > hit->payload && data[end - 1] == 0) --end;
        // A unit made only of zeros trims to nothing and is skipped, not emitted as an empty NAL.
        if (end > hit->payload) out.push_back(data.subspan(hit->payload, end - hit->payload));
        hit = next;
    }
}

void appendNal(Bytes& out, ByteView nal) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

AnnexBAssembler::SetKind AnnexBAssembler::kindOf(ByteView nal) const {
    if (nal.empty()) return SetKind::none;
    if (codec_ == CodecChoice::hevc) {
        // HEVC keeps the NAL type in bits 1–6 of the first byte: 0x40 gives (0x40 >> 1) & 0x3F =
        // 32 (VPS), 0x42 gives 33, 0x44 gives 34.
        switch ((nal[0] >> 1) & 0x3F) {
            case 32: return SetKind::vps;
            case 33: return SetKind::sps;
            case 34: return SetKind::pps;
            default: return SetKind::none;
        }
    }
    // H.264 keeps the type in the low five bits: 0x67 & 0x1F = 7 (SPS), 0x68 & 0x1F = 8 (PPS).
    switch (nal[0] & 0x1F) {
        case 7: return SetKind::sps;
        case 8: return SetKind::pps;
        default: return SetKind::none;
    }
}

void AnnexBAssembler::rememberParameterSets() {
    for (ByteView nal : nals_) {
        switch (kindOf(nal)) {
            // Copied, since the views point into a buffer that does not outlive the call; a later
            // set of the same kind overwrites an earlier one.
            case SetKind::vps: vps_.assign(nal.begin(), nal.end()); break;
            case SetKind::sps: sps_.assign(nal.begin(), nal.end()); break;
            case SetKind::pps: pps_.assign(nal.begin(), nal.end()); break;
            case SetKind::none: break;
        }
    }
}

void AnnexBAssembler::seedParameterSets(ByteView globalHeader) {
    splitNals(globalHeader, nals_);
    rememberParameterSets();
}

Bytes AnnexBAssembler::assemble(ByteView packet, bool keyframe) {
    splitNals(packet, nals_);
    if (nals_.empty()) return Bytes(packet.begin(), packet.end());

    Bytes out;
    // 12 is three four-byte start codes; 8 is a rough margin for delta frames.
    out.reserve(packet.size() + (keyframe ? vps_.size() + sps_.size() + pps_.size() + 12 : 8));
    if (!keyframe) {
        for (ByteView nal : nals_) appendNal(out, nal);
        return out;
    }
    // The packet's own sets replace the remembered ones; they all go in front.
    rememberParameterSets();
    if (!vps_.empty() && codec_ == CodecChoice::hevc) appendNal(out, vps_);
    if (!sps_.empty()) appendNal(out, sps_);
    if (!pps_.empty()) appendNal(out, pps_);
    for (ByteView nal : nals_) {
        // Sets inside the packet are skipped here because they were already written in front, so
        // none appears twice.
        if (kindOf(nal) == SetKind::none) appendNal(out, nal);
    }
    if (codec_ == CodecChoice::h264) return SpsVuiRewriter::rewriteAnnexB(out);
    return out;
}

}  // namespace telvoria
