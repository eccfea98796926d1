/*
 * Rewrites the H.264 sequence parameter sets in an Annex B stream so that their VUI declares a
 * bitstream restriction of no reordering and a one-frame decoded picture buffer. rewriteAnnexB
 * splits the stream at start codes and hands each SPS NAL unit to rewriteSpsNal. That function
 * unescapes the payload, copies every field before the restriction bit for bit through
 * SyntaxCopier, writes the fixed restriction, copies the rest and escapes the result again. An SPS
 * that fails to parse, or that already has the wanted restriction, is passed on as it was. Other
 * NAL units are copied byte for byte, and rewrites and failures are logged at most once per
 * LogLimiter spacing.
 */
#include "encode/SpsVuiRewriter.h"

#include <algorithm>
#include <bit>

#include "core/Log.h"
#include "encode/Bitstream.h"
#include "encode/H264RBSP.h"

namespace telvoria::SpsVuiRewriter {

namespace {

constexpr uint8_t kNalTypeSps = 7;
// Every NAL unit in the output gets this four-byte start code, whatever start code it had in the
// input.
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// Copies syntax elements from the input SPS to the new one, bit for bit.
// Every read returns nothing once the input runs out.
struct SyntaxCopier {
    BitReader& in;
    BitWriter& out;

    // Each helper writes back exactly the value it read, at the same width or with the same code.
    // A failed read writes nothing.
    std::optional<uint32_t> bits(int n) {
        const auto v = in.readBits(n);
        if (v) out.writeBits(*v, n);
        return v;
    }
    std::optional<uint32_t> ue() {
        const auto v = in.readUE();
        if (v) out.writeUE(*v);
        return v;
    }
    std::optional<int32_t> se() {
        const auto v = in.readSE();
        if (v) out.writeSE(*v);
        return v;
    }
};

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool hasChromaFormatFields(uint32_t profileIdc) {
    static constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profileIdc) != std::end(kProfiles);
}

bool copyScalingList(BitReader& reader, BitWriter& writer, int count) {
    SyntaxCopier c{reader, writer};
    for (int i = 0; i < count; ++i) {
        const auto present = c.bits(1);
        if (!present) return false;
        if (*present == 0) continue;
        // The first six lists are 4x4 lists of 16 coefficients and the later ones are 8x8 lists of
        // 64.
        const int size = i < 6 ? 16 : 64;
        int64_t last = 8;
        // Each delta moves the scale modulo 256, starting from 8: a delta of -10 gives (8 - 10 +
        // 256) % 256 = 254.
        for (int j = 0; j < size; ++j) {
            const auto delta = c.se();
            if (!delta) return false;
            // 64-bit and floored so that out-of-range deltas cannot overflow.
            last = ((last + *delta + 256) % 256 + 256) % 256;
            // A next scale of 0 means the rest of the list repeats the last
            // value and is not coded.
            if (last == 0) break;
        }
    }
    return true;
}

bool copyHrd(BitReader& reader, BitWriter& writer) {
    SyntaxCopier c{reader, writer};
    // The block starts with cpb_cnt_minus1 and the two 4-bit scales. Each of the cpb_cnt_minus1 +
    // 1 entries carries two ue values and a CBR flag, and four 5-bit fields close the block.
    const auto cpbCntMinus1 = c.ue();
    if (!cpbCntMinus1 || !c.bits(4) || !c.bits(4)) return false;
    for (uint64_t i = 0; i <= *cpbCntMinus1; ++i) {
        if (!c.ue() || !c.ue() || !c.bits(1)) return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (!c.bits(5)) return false;
    }
    return true;
}

bool copyVuiUntilRestriction(BitReader& reader, BitWriter& writer) {
    SyntaxCopier c{reader, writer};
    constexpr uint32_t kExtendedSar = 255;

    // Each optional VUI group is a presence flag followed by its fields, which are copied only
    // when the flag is 1.
    const auto aspectRatioInfo = c.bits(1);
    if (!aspectRatioInfo) return false;
    if (*aspectRatioInfo) {
        const auto idc = c.bits(8);
        if (!idc) return false;
        if (*idc == kExtendedSar && (!c.bits(16) || !c.bits(16))) return false;
    }

    const auto overscanInfo = c.bits(1);
    if (!overscanInfo || (*overscanInfo && !c.bits(1))) return false;

    const auto videoSignalType = c.bits(1);
    if (!videoSignalType) return false;
    if (*videoSignalType) {
        if (!c.bits(3) || !c.bits(1)) return false;
        const auto colourDescription = c.bits(1);
        if (!colourDescription) return false;
        if (*colourDescription && (!c.bits(8) || !c.bits(8) || !c.bits(8))) return false;
    }

    const auto chromaLocInfo = c.bits(1);
    if (!chromaLocInfo || (*chromaLocInfo && (!c.ue() || !c.ue()))) return false;

    const auto timingInfo = c.bits(1);
    if (!timingInfo || (*timingInfo && (!c.bits(32) || !c.bits(32) || !c.bits(1)))) return false;

    const auto nalHrd = c.bits(1);
    if (!nalHrd || (*nalHrd && !copyHrd(reader, writer))) return false;
    const auto vclHrd = c.bits(1);
    if (!vclHrd || (*vclHrd && !copyHrd(reader, writer))) return false;
    if ((*nalHrd || *vclHrd) && !c.bits(1)) return false;  // low_delay_hrd_flag

    // Stops just before bitstream_restriction_flag, which the caller reads itself to decide
    // whether the block is replaced.
    return c.bits(1).has_value();  // pic_struct_present_flag
}

// Everything from profile_idc through frame cropping, i.e. all SPS fields
// before vui_parameters_present_flag.
bool copySpsHead(BitReader& reader, BitWriter& writer) {
    SyntaxCopier c{reader, writer};
    // These are profile_idc, the constraint-flag byte, level_idc and then seq_parameter_set_id.
    const auto profileIdc = c.bits(8);
    if (!profileIdc || !c.bits(8) || !c.bits(8) || !c.ue()) return false;

    if (hasChromaFormatFields(*profileIdc)) {
        const auto chromaFormatIdc = c.ue();
        if (!chromaFormatIdc) return false;
        // chroma_format_idc 3 adds separate_colour_plane_flag. After it come the two bit depths
        // and the qpprime flag.
        if (*chromaFormatIdc == 3 && !c.bits(1)) return false;
        if (!c.ue() || !c.ue() || !c.bits(1)) return false;
        const auto scalingMatrixPresent = c.bits(1);
        if (!scalingMatrixPresent) return false;
        if (*scalingMatrixPresent && !copyScalingList(reader, writer, *chromaFormatIdc == 3 ? 12 : 8)) return false;
    }

    if (!c.ue()) return false;  // log2_max_frame_num_minus4
    const auto picOrderCntType = c.ue();
    if (!picOrderCntType) return false;
    // Type 0 has one more field. Type 1 has an offset cycle whose length sets how many se values
    // follow. Any other type has none.
    if (*picOrderCntType == 0) {
        if (!c.ue()) return false;
    } else if (*picOrderCntType == 1) {
        if (!c.bits(1) || !c.se() || !c.se()) return false;
        const auto cycleLength = c.ue();
        if (!cycleLength) return false;
        for (uint64_t i = 0; i < *cycleLength; ++i) {
            if (!c.se()) return false;
        }
    }

    // These are max_num_ref_frames, the gaps flag, and the picture width and height in macroblock
    // units.
    if (!c.ue() || !c.bits(1) || !c.ue() || !c.ue()) return false;
    const auto frameMbsOnly = c.bits(1);
    if (!frameMbsOnly) return false;
    // mb_adaptive_frame_field_flag is present only when the stream is not frame-only.
    if (*frameMbsOnly == 0 && !c.bits(1)) return false;
    if (!c.bits(1)) return false;  // direct_8x8_inference_flag
    const auto frameCropping = c.bits(1);
    if (!frameCropping) return false;
    if (*frameCropping && (!c.ue() || !c.ue() || !c.ue() || !c.ue())) return false;
    return true;
}

// motion_vectors_over_pic_boundaries 1, max_bytes_per_pic_denom 2,
// max_bits_per_mb_denom 1, log2_max_mv_length 16 both ways, no reordering,
// a decoded picture buffer of one frame.
void writeFixedRestriction(BitWriter& writer) {
    writer.writeBits(1, 1);
    writer.writeUE(2);
    writer.writeUE(1);
    writer.writeUE(16);
    writer.writeUE(16);
    writer.writeUE(0);
    writer.writeUE(1);
}

struct Restriction {
    uint32_t maxNumReorderFrames = 0;
    uint32_t maxDecFrameBuffering = 0;
};

std::optional<Restriction> readRestriction(BitReader& reader) {
    // Skips the flag and the four ue fields that writeFixedRestriction also writes, then reads the
    // reorder and buffering values.
    if (!reader.readBits(1)) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
        if (!reader.readUE()) return std::nullopt;
    }
    const auto reorder = reader.readUE();
    const auto buffering = reader.readUE();
    if (!reorder || !buffering) return std::nullopt;
    return Restriction{*reorder, *buffering};
}

// The input's remaining bits up to and including its last one bit, normally
// the stop bit. Its alignment zeros are left for finish() to redo at the new
// bit position: copied as they stand they would spill into a whole zero byte
// whenever the new block ends later in its byte, and a NAL unit must not end
// in 00. False when no one bit is left: the input has no rbsp_trailing_bits.
bool copyRemainingBits(BitReader& reader, BitWriter& writer) {
    const Bytes& bytes = reader.bytes();
    size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    if (end == 0) return false;
    // Index of the last one bit. With 5 bytes left after trimming and a last byte of 0x80, it is
    // 40 - 1 - 7 = 32, the first bit of the fifth byte.
    const size_t lastOneBit = end * 8 - 1 - size_t(std::countr_zero(bytes[end - 1]));
    // The reader is already past the last one bit, so no stop bit is left to copy.
    if (reader.bitPos() > lastOneBit) return false;
    while (reader.bitPos() <= lastOneBit) {
        // Copies at most 8 bits per step. The read cannot fail here because lastOneBit lies inside
        // the buffer.
        const int n = int(std::min<size_t>(8, lastOneBit + 1 - reader.bitPos()));
        writer.writeBits(*reader.readBits(n), n);
    }
    return true;
}

Result finishRewrite(uint8_t header, BitWriter& writer) {
    // finish() pads with zeros to the byte boundary before the payload is escaped. The header byte
    // is put in front unescaped.
    const Bytes rbsp = writer.finish();
    Bytes nal = H264RBSP::escape(rbsp);
    nal.insert(nal.begin(), header);
    return Result::rewritten(std::move(nal));
}

void appendView(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

bool LogLimiter::tryClaim() {
    const MonoTime now = clock_->now();
    MonoTime last = lastLog_.load(std::memory_order_relaxed);
    do {
        // The claim is refused when the clock went backwards or the last claim is under
        // kMinSpacing old. On a lost race compare_exchange_weak reloads last and the test runs
        // again, so only one caller wins per spacing.
        if (now < last || now - last < kMinSpacing) return false;
    } while (!lastLog_.compare_exchange_weak(last, now, std::memory_order_relaxed));
    return true;
}

LogLimiter& sharedLogLimiter() {
    // A function-local static, built once on first use and shared by every call of the
    // one-argument rewriteAnnexB.
    static LogLimiter limiter(SystemClock::shared());
    return limiter;
}

std::optional<StartCodeHit> findStartCode(ByteView data, size_t from) {
    // Returns the index of the start code's first byte and of the first payload byte: 00 00 01 at
    // i gives {i, i + 3}, and 00 00 00 01 gives {i, i + 4}.
    for (size_t i = from; i + 3 <= data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        if (data[i + 2] == 1) return StartCodeHit{i, i + 3};
        if (data[i + 2] == 0 && i + 3 < data.size() && data[i + 3] == 1) return StartCodeHit{i, i + 4};
    }
    return std::nullopt;
}

Result rewriteSpsNal(ByteView nal) {
    if (nal.empty()) return Result::failed();
    const uint8_t header = nal[0];
    // The header byte is set aside, and parsing runs on the unescaped RBSP that follows it.
    BitReader reader(H264RBSP::unescape(nal.subspan(1)));
    BitWriter writer;

    if (!copySpsHead(reader, writer)) return Result::failed();

    const auto vuiPresent = reader.readBits(1);
    if (!vuiPresent) return Result::failed();
    // The output always declares a VUI, whether or not the input had one.
    writer.writeBits(1, 1);

    if (*vuiPresent == 0) {
        // Every VUI flag up to pic_struct_present_flag off, then the
        // restriction block. The input's own trailing bits are dropped.
        writer.writeBits(0, 8);
        // The eight zeros cover aspect ratio, overscan, signal type, chroma location, timing, both
        // HRDs and pic_struct. With no HRD there is no low_delay flag. This bit is
        // bitstream_restriction_flag.
        writer.writeBits(1, 1);
        writeFixedRestriction(writer);
        writer.writeBits(1, 1);  // rbsp_stop_one_bit
        return finishRewrite(header, writer);
    }

    if (!copyVuiUntilRestriction(reader, writer)) return Result::failed();
    const auto restrictionPresent = reader.readBits(1);
    if (!restrictionPresent) return Result::failed();
    // bitstream_restriction_flag is written as 1 here because every path that keeps this output
    // appends a restriction block.
    writer.writeBits(1, 1);
    if (*restrictionPresent) {
        const auto restriction = readRestriction(reader);
        if (!restriction) return Result::failed();
        // The stream already has no reordering and at most one buffered frame, e.g. reorder 0 with
        // buffering 0 or 1, so the input NAL unit is used as it was.
        if (restriction->maxNumReorderFrames == 0 && restriction->maxDecFrameBuffering <= 1) {
            return Result::unchanged();
        }
    }
    // Reached when the input has no restriction or a looser one. A looser one has already been
    // read past, so it is replaced.
    writeFixedRestriction(writer);
    if (!copyRemainingBits(reader, writer)) return Result::failed();
    return finishRewrite(header, writer);
}

Bytes rewriteAnnexB(ByteView data, LogLimiter& logLimiter) {
    Bytes out;
    out.reserve(data.size() + 64);
    auto hit = findStartCode(data, 0);
    if (!hit) {
        appendView(out, data);
        return out;
    }
    // Bytes before the first start code are kept as they are.
    appendView(out, data.first(hit->start));
    while (hit) {
        const auto next = findStartCode(data, hit->payload);
        // A NAL unit ends where the next start code begins, or at the end of the data.
        const size_t end = next ? next->start : data.size();
        const ByteView nal = data.subspan(hit->payload, end - hit->payload);
        appendView(out, kStartCode);
        // The low five bits of the header byte are nal_unit_type. An empty unit between two start
        // codes is written as a bare start code.
        if (!nal.empty() && (nal[0] & 0x1F) == kNalTypeSps) {
            const Result result = rewriteSpsNal(nal);
            switch (result.outcome) {
                case Result::Outcome::rewritten:
                    appendView(out, result.nal);
                    if (logLimiter.tryClaim()) Log::line("Telvoria SPS: VUI rewritten (reorder=0, dec_buffering=1)");
                    break;
                case Result::Outcome::failed:
                    appendView(out, nal);
                    if (logLimiter.tryClaim()) Log::line("Telvoria SPS: VUI rewrite failed — kept original");
                    break;
                case Result::Outcome::unchanged:
                    appendView(out, nal);
                    break;
            }
        } else {
            appendView(out, nal);
        }
        hit = next;
    }
    return out;
}

// Uses the process-wide limiter, so the log lines of all callers share one spacing.
Bytes rewriteAnnexB(ByteView data) { return rewriteAnnexB(data, sharedLogLimiter()); }

}  // namespace telvoria::SpsVuiRewriter
