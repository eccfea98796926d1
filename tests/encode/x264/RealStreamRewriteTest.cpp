// Runs libx264 output through the rewriter and checks the result with
// libavcodec: its syntax tracer must read the same SPS fields apart from the
// bitstream restriction, and its decoder must produce the same pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "AvCodecClips.h"
#include "SpsSyntax.h"
#include "core/Clock.h"
#include "encode/SpsVuiRewriter.h"

namespace telvoria {
namespace {

using test::ClipConfig;
using test::Packet;
using test::SyntaxTrace;

constexpr uint8_t kNalTypeSps = 7;
const Bytes kStartCode = {0x00, 0x00, 0x00, 0x01};

std::vector<Bytes> splitNals(const Bytes& annexB) {
    std::vector<Bytes> nals;
    auto hit = SpsVuiRewriter::findStartCode(annexB, 0);
    while (hit) {
        const auto next = SpsVuiRewriter::findStartCode(annexB, hit->payload);
        const size_t end = next ? next->start : annexB.size();
        nals.emplace_back(annexB.begin() + long(hit->payload), annexB.begin() + long(end));
        hit = next;
    }
    return nals;
}

Bytes joinNals(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const auto& nal : nals) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

bool isSps(const Bytes& nal) { return !nal.empty() && (nal[0] & 0x1F) == kNalTypeSps; }

// How the encoder's SPS is altered before the rewrite, to reach the shapes
// libx264 itself never writes.
enum class SpsShape { asEncoded, withoutVui, vuiWithoutRestriction, withScalingLists };

const char* name(SpsShape shape) {
    switch (shape) {
        case SpsShape::asEncoded: return "as encoded";
        case SpsShape::withoutVui: return "without VUI";
        case SpsShape::vuiWithoutRestriction: return "VUI without restriction";
        case SpsShape::withScalingLists: return "with scaling lists";
    }
    return "?";
}

// Lists of every coded form: the default matrix (a first delta that makes
// the next scale 0), not present, fully coded, and cut short by a zero scale.
std::vector<std::optional<std::vector<int32_t>>> sampleScalingLists(int count) {
    std::vector<std::optional<std::vector<int32_t>>> lists;
    for (int i = 0; i < count; ++i) {
        const int size = i < 6 ? 16 : 64;
        switch (i % 4) {
            case 0: lists.push_back(std::vector<int32_t>{-8}); break;
            case 1: lists.push_back(std::nullopt); break;
            case 2: {
                std::vector<int32_t> deltas;
                for (int j = 0; j < size; ++j) deltas.push_back(j == 0 ? 8 : (j % 3) - 1);
                lists.push_back(deltas);
                break;
            }
            default: lists.push_back(std::vector<int32_t>{4, 5, -17}); break;  // 12, 17, then 0
        }
    }
    return lists;
}

std::vector<Packet> reshapeSps(std::vector<Packet> packets, SpsShape shape) {
    if (shape == SpsShape::asEncoded) return packets;
    for (auto& p : packets) {
        auto nals = splitNals(p.annexB);
        for (auto& nal : nals) {
            if (!isSps(nal)) continue;
            auto sps = test::parseSps(nal);
            if (!sps) {
                ADD_FAILURE() << "unparseable encoder SPS";
                continue;
            }
            if (shape == SpsShape::withoutVui) {
                sps->vui.reset();
            } else if (shape == SpsShape::vuiWithoutRestriction) {
                if (sps->vui) sps->vui->restriction.reset();
            } else {
                sps->scalingLists = sampleScalingLists(sps->chromaFormatIdc == 3 ? 12 : 8);
            }
            nal = test::buildSps(*sps);
        }
        p.annexB = joinNals(nals);
    }
    return packets;
}

std::vector<Packet> rewriteKeyframes(std::vector<Packet> packets) {
    SpsVuiRewriter::LogLimiter limiter(SystemClock::shared());
    for (auto& p : packets) {
        if (p.keyframe) p.annexB = SpsVuiRewriter::rewriteAnnexB(p.annexB, limiter);
    }
    return packets;
}

int64_t traced(const SyntaxTrace& trace, const std::string& element) {
    const auto it = std::find_if(trace.begin(), trace.end(), [&](const auto& e) { return e.first == element; });
    return it == trace.end() ? -1 : it->second;
}

// The trace up to the bitstream restriction, the way the rewriter leaves it:
// an SPS without VUI gains a VUI whose flags are all off.
SyntaxTrace headBeforeRestriction(const SyntaxTrace& trace) {
    SyntaxTrace head;
    for (const auto& e : trace) {
        if (e.first == "bitstream_restriction_flag") break;
        if (e.first == "vui_parameters_present_flag" && e.second == 0) {
            head.emplace_back(e.first, 1);
            for (const char* flag : {"aspect_ratio_info_present_flag", "overscan_info_present_flag",
                                     "video_signal_type_present_flag", "chroma_loc_info_present_flag",
                                     "timing_info_present_flag", "nal_hrd_parameters_present_flag",
                                     "vcl_hrd_parameters_present_flag", "pic_struct_present_flag"}) {
                head.emplace_back(flag, 0);
            }
            break;
        }
        head.push_back(e);
    }
    return head;
}

void expectSpsRewrittenAsDesigned(const Bytes& before, const Bytes& after) {
    const auto in = test::parseSps(before);
    const auto out = test::parseSps(after);
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->trailingGarbage);
    EXPECT_NE(after.back(), 0x00);
    const bool alreadyWithoutReordering = in->vui && in->vui->restriction &&
                                          in->vui->restriction->maxNumReorderFrames == 0 &&
                                          in->vui->restriction->maxDecFrameBuffering <= 1;
    if (alreadyWithoutReordering) {
        EXPECT_EQ(after, before);
    } else {
        EXPECT_EQ(*out, test::withFixedRestriction(*in));
    }

    // libavcodec's own reading of both parameter sets.
    const SyntaxTrace traceIn = test::traceSyntax(joinNals({before}));
    const SyntaxTrace traceOut = test::traceSyntax(joinNals({after}));
    ASSERT_GT(traceIn.size(), 10u);
    EXPECT_EQ(headBeforeRestriction(traceOut), headBeforeRestriction(traceIn));
    EXPECT_EQ(traced(traceOut, "bitstream_restriction_flag"), 1);
    EXPECT_EQ(traced(traceOut, "max_num_reorder_frames"), 0);
    EXPECT_EQ(traced(traceOut, "max_dec_frame_buffering"), 1);
    if (!alreadyWithoutReordering) {
        EXPECT_EQ(traced(traceOut, "motion_vectors_over_pic_boundaries_flag"), 1);
        EXPECT_EQ(traced(traceOut, "max_bytes_per_pic_denom"), 2);
        EXPECT_EQ(traced(traceOut, "max_bits_per_mb_denom"), 1);
        EXPECT_EQ(traced(traceOut, "log2_max_mv_length_horizontal"), 16);
        EXPECT_EQ(traced(traceOut, "log2_max_mv_length_vertical"), 16);
    }
}

// With no VUI at all libavcodec reports the chroma sample location as
// unspecified; with a VUI that has no chroma location it reports the value
// H.264 infers for both cases (left). The rewrite turns the first into the
// second, which means the same picture.
std::vector<std::string> withoutInferredChromaLocation(std::vector<std::string> fields, SpsShape shape) {
    if (shape != SpsShape::withoutVui) return fields;
    std::erase_if(fields, [](const std::string& f) { return f.starts_with("chroma_sample_location="); });
    return fields;
}

struct StreamCase {
    const char* name;
    ClipConfig config;
    // What the encoder's SPS must show for the case to test what it says;
    // libx264 ignores options it cannot parse.
    std::function<bool(const test::Sps&)> shows;
    bool bFrames = false;
};

const test::Restriction& restrictionOf(const test::Sps& s) {
    static const test::Restriction none{false, 0, 0, 0, 0, 99, 99};
    return s.vui && s.vui->restriction ? *s.vui->restriction : none;
}

// Like the sender's encoder, every stream but one has no B frames: the
// rewritten SPS promises no reordering, which only holds without them.
std::vector<StreamCase> streamCases() {
    return {
        {"baseline, one reference", {.profile = "baseline", .x264Params = "ref=1"},
         [](const test::Sps& s) { return restrictionOf(s).maxNumReorderFrames == 0 && restrictionOf(s).maxDecFrameBuffering == 1; }},
        {"baseline, three references", {.width = 96, .profile = "baseline", .x264Params = "ref=3"},
         [](const test::Sps& s) { return s.profileIdc == 66 && restrictionOf(s).maxDecFrameBuffering == 3; }},
        {"main, cropped", {.width = 72, .height = 40, .profile = "main", .x264Params = "bframes=0:ref=2"},
         [](const test::Sps& s) { return s.profileIdc == 77 && s.frameCrop.has_value(); }},
        {"main, timing and NAL HRD",
         {.width = 96,
          .profile = "main",
          .x264Params = "bframes=0:nal-hrd=vbr:vbv-maxrate=800:vbv-bufsize=400:bitrate=600:force-cfr=1"},
         [](const test::Sps& s) { return s.vui->timing && s.vui->timing->fixedFrameRate && s.vui->nalHrd && !s.vui->nalHrd->cpbs[0].cbr; }},
        {"high, CBR HRD and full-range colour",
         {.profile = "high",
          .x264Params = "bframes=0:nal-hrd=cbr:vbv-maxrate=500:vbv-bufsize=500:bitrate=500:fullrange=on:"
                        "colorprim=bt709:transfer=bt709:colormatrix=bt709:sar=5\\:7:chromaloc=1:overscan=show"},
         [](const test::Sps& s) {
             const auto& v = *s.vui;
             return v.nalHrd && v.nalHrd->cpbs[0].cbr && v.videoSignal && v.videoSignal->fullRange &&
                    v.videoSignal->colour && v.aspectRatio && v.aspectRatio->idc == 255 && v.chromaLoc &&
                    v.overscanAppropriate.has_value();
         }},
        // libx264 writes its matrices into the PPS; scaling lists in the SPS
        // come from SpsShape::withScalingLists.
        {"high, JVT matrices",
         {.width = 160, .height = 96, .profile = "high", .x264Params = "bframes=0:cqm=jvt:8x8dct=1:ref=3"},
         [](const test::Sps& s) { return s.profileIdc == 100; }},
        {"high, interlaced", {.width = 64, .height = 96, .profile = "high", .x264Params = "bframes=0:tff=1"},
         [](const test::Sps& s) { return !s.frameMbsOnly && s.mbAdaptiveFrameField; }},
        {"high 10", {.pixelFormat = "yuv420p10le", .profile = "high10", .x264Params = "bframes=0:ref=2"},
         [](const test::Sps& s) { return s.profileIdc == 110 && s.bitDepthLumaMinus8 == 2; }},
        {"high 4:4:4 with JVT matrices",
         {.pixelFormat = "yuv444p", .profile = "high444", .x264Params = "bframes=0:cqm=jvt:8x8dct=1"},
         [](const test::Sps& s) { return s.chromaFormatIdc == 3; }},
        {"high 4:4:4 lossless", {.pixelFormat = "yuv444p", .profile = "high444", .x264Params = "bframes=0:qp=0"},
         [](const test::Sps& s) { return s.profileIdc == 244 && s.qpprimeYZeroTransformBypass; }},
        // Reorder 2 in the encoder's SPS: rewritten like any other. The
        // pictures then come out of the decoder in the wrong order, so only
        // the parameter set is checked.
        {"high, B-pyramid",
         {.width = 96, .frames = 12, .keyInterval = 6, .profile = "high", .x264Params = "bframes=3:b-pyramid=normal:ref=3"},
         [](const test::Sps& s) { return restrictionOf(s).maxNumReorderFrames == 2; },
         true},
    };
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RealStreamRewrite : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RealStreamRewrite, ChangesOnlyTheRestrictionAndDecodesIdentically) {
    const StreamCase& c = GetParam();
    const auto encoded = test::encodeClip(c.config);
    ASSERT_TRUE(encoded.has_value());
    const test::DecodedClip reference = test::decodeClip(*encoded);
    ASSERT_EQ(reference.pictures.size(), size_t(c.config.frames));
    const auto firstSps = test::parseSps(splitNals(encoded->front().annexB).front());
    ASSERT_TRUE(firstSps.has_value());
    ASSERT_TRUE(firstSps->vui.has_value());
    ASSERT_TRUE(c.shows(*firstSps)) << "the encoder did not produce the SPS this case is about";

    for (SpsShape shape : {SpsShape::asEncoded, SpsShape::withoutVui, SpsShape::vuiWithoutRestriction,
                           SpsShape::withScalingLists}) {
        if (shape == SpsShape::withScalingLists && !test::hasChromaFormatFields(firstSps->profileIdc)) continue;
        SCOPED_TRACE(name(shape));
        const auto input = reshapeSps(*encoded, shape);
        const auto output = rewriteKeyframes(input);

        int spsSeen = 0;
        for (size_t i = 0; i < input.size(); ++i) {
            const auto nalsIn = splitNals(input[i].annexB);
            const auto nalsOut = splitNals(output[i].annexB);
            ASSERT_EQ(nalsIn.size(), nalsOut.size());
            for (size_t n = 0; n < nalsIn.size(); ++n) {
                if (input[i].keyframe && isSps(nalsIn[n])) {
                    ++spsSeen;
                    expectSpsRewrittenAsDesigned(nalsIn[n], nalsOut[n]);
                } else {
                    EXPECT_EQ(nalsOut[n], nalsIn[n]);
                }
            }
        }
        EXPECT_GE(spsSeen, 2) << "every keyframe should carry an SPS";

        if (c.bFrames) continue;
        // Reshaping changes what the decoder reports (no VUI, no frame rate)
        // and, with scaling lists, the pictures themselves; so the rewritten
        // stream is compared with its reshaped input.
        const test::DecodedClip decodedInput = test::decodeClip(input);
        const test::DecodedClip decoded = test::decodeClip(output);
        if (shape != SpsShape::withScalingLists) {
            EXPECT_TRUE(decodedInput.pictures == reference.pictures);
        }
        EXPECT_EQ(decoded.pictures.size(), reference.pictures.size());
        EXPECT_TRUE(decoded.pictures == decodedInput.pictures) << "decoded pictures differ";
        EXPECT_EQ(withoutInferredChromaLocation(decoded.streamFields, shape),
                  withoutInferredChromaLocation(decodedInput.streamFields, shape));
        EXPECT_EQ(decoded.hasBFrames, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Libx264, RealStreamRewrite, ::testing::ValuesIn(streamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                             std::string n = param.param.name;
                             for (char& ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

}  // namespace
}  // namespace telvoria
