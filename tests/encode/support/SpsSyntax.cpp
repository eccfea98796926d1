/*
 * Test-side writer and reader for H.264 SPS NAL units, used to build fixture inputs and to compare
 * rewriter output field by field. buildSps writes the Sps fields with BitWriter in syntax order,
 * appends the stop bit, escapes the RBSP through H264RBSP and puts the header byte in front.
 * parseSps undoes these steps, reading through a Reader that records the first failure instead of
 * stopping at once. Both directions use hasChromaFormatFields and the same conditional branches to
 * decide which fields are present, so a change to one side must be mirrored in the other.
 * withFixedRestriction produces the Sps that tests compare rewriter output against.
 */
#include "SpsSyntax.h"

#include <algorithm>

#include "encode/Bitstream.h"
#include "encode/H264RBSP.h"

namespace telvoria::test {

namespace {

// The CPB count is coded minus one, so two entries write ue(1), followed by the two 4-bit scales,
// three values per entry and four 5-bit length fields.
void writeHrd(BitWriter& w, const Hrd& h) {
    w.writeUE(uint32_t(h.cpbs.size() - 1));
    w.writeBits(h.bitRateScale, 4);
    w.writeBits(h.cpbSizeScale, 4);
    for (const auto& c : h.cpbs) {
        w.writeUE(c.bitRateValueMinus1);
        w.writeUE(c.cpbSizeValueMinus1);
        w.writeBits(c.cbr, 1);
    }
    w.writeBits(h.initialCpbRemovalDelayLengthMinus1, 5);
    w.writeBits(h.cpbRemovalDelayLengthMinus1, 5);
    w.writeBits(h.dpbOutputDelayLengthMinus1, 5);
    w.writeBits(h.timeOffsetLength, 5);
}

// Each optional group is written as a presence flag, followed by its fields only when it is
// present. Sample-aspect width and height appear only when idc is 255. low_delay_hrd is written
// only if either HRD exists, which is the same condition readVui checks.
void writeVui(BitWriter& w, const Vui& v) {
    w.writeBits(v.aspectRatio.has_value(), 1);
    if (v.aspectRatio) {
        w.writeBits(v.aspectRatio->idc, 8);
        if (v.aspectRatio->idc == 255) {
            w.writeBits(v.aspectRatio->sarWidth, 16);
            w.writeBits(v.aspectRatio->sarHeight, 16);
        }
    }
    w.writeBits(v.overscanAppropriate.has_value(), 1);
    if (v.overscanAppropriate) w.writeBits(*v.overscanAppropriate, 1);
    w.writeBits(v.videoSignal.has_value(), 1);
    if (v.videoSignal) {
        w.writeBits(v.videoSignal->videoFormat, 3);
        w.writeBits(v.videoSignal->fullRange, 1);
        w.writeBits(v.videoSignal->colour.has_value(), 1);
        if (v.videoSignal->colour) {
            w.writeBits(v.videoSignal->colour->primaries, 8);
            w.writeBits(v.videoSignal->colour->transfer, 8);
            w.writeBits(v.videoSignal->colour->matrix, 8);
        }
    }
    w.writeBits(v.chromaLoc.has_value(), 1);
    if (v.chromaLoc) {
        w.writeUE(v.chromaLoc->topField);
        w.writeUE(v.chromaLoc->bottomField);
    }
    w.writeBits(v.timing.has_value(), 1);
    if (v.timing) {
        w.writeBits(v.timing->numUnitsInTick, 32);
        w.writeBits(v.timing->timeScale, 32);
        w.writeBits(v.timing->fixedFrameRate, 1);
    }
    w.writeBits(v.nalHrd.has_value(), 1);
    if (v.nalHrd) writeHrd(w, *v.nalHrd);
    w.writeBits(v.vclHrd.has_value(), 1);
    if (v.vclHrd) writeHrd(w, *v.vclHrd);
    if (v.nalHrd || v.vclHrd) w.writeBits(v.lowDelayHrd, 1);
    w.writeBits(v.picStructPresent, 1);
    w.writeBits(v.restriction.has_value(), 1);
    if (v.restriction) {
        const auto& r = *v.restriction;
        w.writeBits(r.motionVectorsOverPicBoundaries, 1);
        w.writeUE(r.maxBytesPerPicDenom);
        w.writeUE(r.maxBitsPerMbDenom);
        w.writeUE(r.log2MaxMvLengthHorizontal);
        w.writeUE(r.log2MaxMvLengthVertical);
        w.writeUE(r.maxNumReorderFrames);
        w.writeUE(r.maxDecFrameBuffering);
    }
}

// Reads through optionals, remembering the first failure; values read after
// a failure are 0 and the result is discarded.
struct Reader {
    BitReader r;
    bool ok = true;

    // A failed read returns 0 and clears ok for good, so later reads can go on harmlessly and the
    // caller checks ok once at the end.
    uint32_t bits(int n) {
        const auto v = r.readBits(n);
        ok = ok && v.has_value();
        return v.value_or(0);
    }
    bool flag() { return bits(1) != 0; }
    uint32_t ue() {
        const auto v = r.readUE();
        ok = ok && v.has_value();
        return v.value_or(0);
    }
    int32_t se() {
        const auto v = r.readSE();
        ok = ok && v.has_value();
        return v.value_or(0);
    }
};

// Counts above 32 (ue values from 32 upward) mark failure and return before resize, so a corrupt
// value cannot set the vector size. A count of 32 (ue 31) is still accepted.
Hrd readHrd(Reader& in) {
    Hrd h;
    const uint32_t count = in.ue() + 1;
    if (count > 32) {
        in.ok = false;
        return h;
    }
    h.bitRateScale = in.bits(4);
    h.cpbSizeScale = in.bits(4);
    h.cpbs.resize(count);
    for (auto& c : h.cpbs) {
        c.bitRateValueMinus1 = in.ue();
        c.cpbSizeValueMinus1 = in.ue();
        c.cbr = in.flag();
    }
    h.initialCpbRemovalDelayLengthMinus1 = in.bits(5);
    h.cpbRemovalDelayLengthMinus1 = in.bits(5);
    h.dpbOutputDelayLengthMinus1 = in.bits(5);
    h.timeOffsetLength = in.bits(5);
    return h;
}

// Reads in exactly the order writeVui writes, so a round trip through both gives an equal Vui.
Vui readVui(Reader& in) {
    Vui v;
    if (in.flag()) {
        Vui::AspectRatio a;
        a.idc = in.bits(8);
        if (a.idc == 255) {
            a.sarWidth = in.bits(16);
            a.sarHeight = in.bits(16);
        }
        v.aspectRatio = a;
    }
    if (in.flag()) v.overscanAppropriate = in.flag();
    if (in.flag()) {
        Vui::VideoSignal s;
        s.videoFormat = in.bits(3);
        s.fullRange = in.flag();
        // Braced initializers are evaluated left to right, so primaries, transfer and matrix are
        // read in stream order. Switching to a parenthesized call would leave that order
        // unspecified. The same holds for the reads at 566, 567 and 699.
        if (in.flag()) s.colour = Vui::VideoSignal::Colour{in.bits(8), in.bits(8), in.bits(8)};
        v.videoSignal = s;
    }
    if (in.flag()) v.chromaLoc = Vui::ChromaLoc{in.ue(), in.ue()};
    if (in.flag()) v.timing = Vui::Timing{in.bits(32), in.bits(32), in.flag()};
    if (in.flag()) v.nalHrd = readHrd(in);
    if (in.flag()) v.vclHrd = readHrd(in);
    if (v.nalHrd || v.vclHrd) v.lowDelayHrd = in.flag();
    v.picStructPresent = in.flag();
    if (in.flag()) {
        Restriction r;
        r.motionVectorsOverPicBoundaries = in.flag();
        r.maxBytesPerPicDenom = in.ue();
        r.maxBitsPerMbDenom = in.ue();
        r.log2MaxMvLengthHorizontal = in.ue();
        r.log2MaxMvLengthVertical = in.ue();
        r.maxNumReorderFrames = in.ue();
        r.maxDecFrameBuffering = in.ue();
        v.restriction = r;
    }
    return v;
}

}  // namespace

// Profiles whose SPS carries the chroma format, bit depth, transform bypass and scaling-matrix
// fields in both buildSps and parseSps. Any other profile_idc goes straight to log2_max_frame_num.
bool hasChromaFormatFields(uint32_t profileIdc) {
    static constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profileIdc) != std::end(kProfiles);
}

Bytes buildSps(const Sps& s) {
    BitWriter w;
    w.writeBits(s.profileIdc, 8);
    w.writeBits(s.constraintFlags, 8);
    w.writeBits(s.levelIdc, 8);
    w.writeUE(s.seqParameterSetId);
    if (hasChromaFormatFields(s.profileIdc)) {
        w.writeUE(s.chromaFormatIdc);
        if (s.chromaFormatIdc == 3) w.writeBits(s.separateColourPlane, 1);
        w.writeUE(s.bitDepthLumaMinus8);
        w.writeUE(s.bitDepthChromaMinus8);
        w.writeBits(s.qpprimeYZeroTransformBypass, 1);
        // Deltas are written exactly as stored, with no early stop. A fixture list must therefore
        // end where the parser's stop rule ends it: {4, -12} takes the scale from 8 to 12 and then
        // to 0, so parsing stops after two entries.
        w.writeBits(s.scalingLists.has_value(), 1);
        if (s.scalingLists) {
            for (const auto& list : *s.scalingLists) {
                w.writeBits(list.has_value(), 1);
                if (list) {
                    for (int32_t d : *list) w.writeSE(d);
                }
            }
        }
    }
    w.writeUE(s.log2MaxFrameNumMinus4);
    w.writeUE(s.picOrderCntType);
    // Type 0 writes one field and type 1 writes the offset block. Any other type writes nothing
    // here.
    if (s.picOrderCntType == 0) {
        w.writeUE(s.log2MaxPicOrderCntLsbMinus4);
    } else if (s.picOrderCntType == 1) {
        w.writeBits(s.deltaPicOrderAlwaysZero, 1);
        w.writeSE(s.offsetForNonRefPic);
        w.writeSE(s.offsetForTopToBottomField);
        w.writeUE(uint32_t(s.offsetForRefFrame.size()));
        for (int32_t o : s.offsetForRefFrame) w.writeSE(o);
    }
    w.writeUE(s.maxNumRefFrames);
    w.writeBits(s.gapsInFrameNumAllowed, 1);
    w.writeUE(s.picWidthInMbsMinus1);
    w.writeUE(s.picHeightInMapUnitsMinus1);
    w.writeBits(s.frameMbsOnly, 1);
    if (!s.frameMbsOnly) w.writeBits(s.mbAdaptiveFrameField, 1);
    w.writeBits(s.direct8x8Inference, 1);
    w.writeBits(s.frameCrop.has_value(), 1);
    if (s.frameCrop) {
        for (uint32_t c : *s.frameCrop) w.writeUE(c);
    }
    w.writeBits(s.vui.has_value(), 1);
    if (s.vui) writeVui(w, *s.vui);
    w.writeBits(1, 1);  // rbsp_stop_one_bit
    // Only the RBSP is escaped; the header byte is added afterwards and never gets
    // emulation-prevention bytes.
    Bytes nal = H264RBSP::escape(w.finish());
    nal.insert(nal.begin(), s.nalHeader);
    return nal;
}

std::optional<Sps> parseSps(ByteView nal) {
    // Rejects empty input and any header whose low five bits (nal_unit_type) are not 7, then
    // unescapes everything after the header byte.
    if (nal.empty() || (nal[0] & 0x1F) != 7) return std::nullopt;
    Reader in{BitReader(H264RBSP::unescape(nal.subspan(1)))};
    Sps s;
    s.nalHeader = nal[0];
    s.profileIdc = in.bits(8);
    s.constraintFlags = in.bits(8);
    s.levelIdc = in.bits(8);
    s.seqParameterSetId = in.ue();
    if (hasChromaFormatFields(s.profileIdc)) {
        s.chromaFormatIdc = in.ue();
        if (s.chromaFormatIdc == 3) s.separateColourPlane = in.flag();
        s.bitDepthLumaMinus8 = in.ue();
        s.bitDepthChromaMinus8 = in.ue();
        s.qpprimeYZeroTransformBypass = in.flag();
        if (in.flag()) {
            s.scalingLists.emplace();
            // 4:4:4 carries 12 lists, all other formats carry 8, and the loop stops early once a
            // read has failed.
            const int count = s.chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < count && in.ok; ++i) {
                if (!in.flag()) {
                    s.scalingLists->push_back(std::nullopt);
                    continue;
                }
                std::vector<int32_t> deltas;
                int32_t last = 8;
                // Lists 0 to 5 hold up to 16 entries and the rest up to 64. The double modulo
                // keeps the running scale in 0 to 255 for negative sums: 8 - 12 gives 252, not -4.
                // A scale of 0 ends the list, so {-8} stops after one entry.
                for (int j = 0; j < (i < 6 ? 16 : 64) && in.ok; ++j) {
                    const int32_t d = in.se();
                    deltas.push_back(d);
                    last = ((last + d) % 256 + 256) % 256;
                    if (last == 0) break;
                }
                s.scalingLists->push_back(std::move(deltas));
            }
        }
    }
    s.log2MaxFrameNumMinus4 = in.ue();
    s.picOrderCntType = in.ue();
    if (s.picOrderCntType == 0) {
        s.log2MaxPicOrderCntLsbMinus4 = in.ue();
    } else if (s.picOrderCntType == 1) {
        s.deltaPicOrderAlwaysZero = in.flag();
        s.offsetForNonRefPic = in.se();
        s.offsetForTopToBottomField = in.se();
        const uint32_t cycle = in.ue();
        // A cycle count above 255 is rejected before the loop, so a corrupt value cannot drive
        // millions of reads.
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i) s.offsetForRefFrame.push_back(in.se());
    }
    s.maxNumRefFrames = in.ue();
    s.gapsInFrameNumAllowed = in.flag();
    s.picWidthInMbsMinus1 = in.ue();
    s.picHeightInMapUnitsMinus1 = in.ue();
    s.frameMbsOnly = in.flag();
    if (!s.frameMbsOnly) s.mbAdaptiveFrameField = in.flag();
    s.direct8x8Inference = in.flag();
    if (in.flag()) s.frameCrop = std::array<uint32_t, 4>{in.ue(), in.ue(), in.ue(), in.ue()};
    if (in.flag()) s.vui = readVui(in);
    // Any failed read before the trailing bits discards the whole parse.
    if (!in.ok) return std::nullopt;

    // rbsp_trailing_bits: a one, then zeros to the end.
    if (in.bits(1) != 1 || !in.ok) return std::nullopt;
    // Remaining bits are read in chunks of up to 8. Nonzero bits set trailingGarbage instead of
    // failing, so tests can still parse output that carries extra bytes.
    while (in.r.bitsLeft() > 0) {
        const int n = int(std::min<size_t>(8, in.r.bitsLeft()));
        if (in.bits(n) != 0) s.trailingGarbage = true;
    }
    return s;
}

// Adds a default-constructed Vui if there is none, then replaces only the restriction with a
// default-constructed Restriction; every other field is left as it was.
Sps withFixedRestriction(Sps sps) {
    if (!sps.vui) sps.vui.emplace();
    sps.vui->restriction = Restriction{};
    return sps;
}

}  // namespace telvoria::test
