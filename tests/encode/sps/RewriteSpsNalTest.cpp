#include <gtest/gtest.h>

#include "SpsSyntax.h"
#include "encode/SpsVuiRewriter.h"

namespace telvoria {
namespace {

using SpsVuiRewriter::Result;
using test::Sps;
using test::Vui;

Sps highProfile() {
    Sps s;
    s.profileIdc = 100;
    s.constraintFlags = 0x00;
    s.levelIdc = 40;
    s.picOrderCntType = 0;
    s.log2MaxPicOrderCntLsbMinus4 = 2;
    s.maxNumRefFrames = 3;
    return s;
}

Vui restrictionOnly(uint32_t reorder, uint32_t buffering) {
    Vui v;
    v.restriction = test::Restriction{false, 0, 0, 11, 11, reorder, buffering};
    return v;
}

TEST(RewriteSpsNal, BaselineWithoutVuiGainsTheFixedRestriction) {
    // profile 66, constraint C0, level 30; then sps_id 0, log2_max_frame_num 0,
    // poc type 2, 1 ref, no gaps, 20x15 MBs, frame MBs only, direct 8x8, no
    // crop, vui_parameters_present_flag 0, stop bit.
    const Bytes input = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE4};
    // The same head, then vui 1 | eight zero flags | restriction 1 | 1 011 010
    // 000010001 000010001 1 010 | stop bit | alignment.
    const Bytes expected = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE8, 0x06, 0xD0, 0x44, 0x23, 0x50};

    const Result result = SpsVuiRewriter::rewriteSpsNal(input);
    ASSERT_EQ(result.outcome, Result::Outcome::rewritten);
    EXPECT_EQ(result.nal, expected);
    EXPECT_EQ(test::buildSps(Sps{}), input);  // pins the fixture builder
}

struct RewriteCase {
    const char* name;
    Sps input;
};

// Each input is rewritten; the result must be the input with the fixed
// restriction block, every other field equal.
std::vector<RewriteCase> rewriteCases() {
    std::vector<RewriteCase> cases;
    cases.push_back({"baseline without VUI", Sps{}});

    Sps vuiNoRestriction;
    vuiNoRestriction.vui.emplace();
    vuiNoRestriction.vui->aspectRatio = Vui::AspectRatio{255, 4, 3};
    vuiNoRestriction.vui->overscanAppropriate = true;
    vuiNoRestriction.vui->videoSignal = Vui::VideoSignal{5, true, Vui::VideoSignal::Colour{1, 13, 6}};
    vuiNoRestriction.vui->chromaLoc = Vui::ChromaLoc{1, 2};
    vuiNoRestriction.vui->picStructPresent = true;
    cases.push_back({"VUI without restriction", vuiNoRestriction});

    // Timing of 1/60 puts 00 00 00 01 into the RBSP, so the NAL carries
    // emulation-prevention bytes that must survive the rewrite.
    Sps timingHrd = highProfile();
    timingHrd.vui.emplace();
    timingHrd.vui->timing = Vui::Timing{1, 60, true};
    test::Hrd hrd;
    hrd.bitRateScale = 3;
    hrd.cpbSizeScale = 5;
    hrd.cpbs = {{1000, 2000, false}, {0, 0, true}};
    timingHrd.vui->nalHrd = hrd;
    hrd.cpbs = {{77, 88, true}};
    timingHrd.vui->vclHrd = hrd;
    timingHrd.vui->lowDelayHrd = true;
    timingHrd.vui->restriction = test::Restriction{true, 0, 0, 13, 11, 2, 4};
    cases.push_back({"timing, both HRDs, reorder 2", timingHrd});

    Sps reorderZeroBufferingTwo = highProfile();
    reorderZeroBufferingTwo.vui = restrictionOnly(0, 2);
    cases.push_back({"reorder 0 with buffering 2", reorderZeroBufferingTwo});

    Sps reorderOne = highProfile();
    reorderOne.vui = restrictionOnly(1, 1);
    cases.push_back({"reorder 1 with buffering 1", reorderOne});

    // Lists 0 and 6 stop early when the next scale reaches 0; a parser that
    // kept reading would misplace every later field.
    Sps scaling = highProfile();
    scaling.scalingLists.emplace(8);
    (*scaling.scalingLists)[0] = std::vector<int32_t>{4, -12};
    (*scaling.scalingLists)[1] = std::vector<int32_t>(16, 1);
    (*scaling.scalingLists)[6] = std::vector<int32_t>{-8};
    std::vector<int32_t> zigzag;
    for (int j = 0; j < 64; ++j) zigzag.push_back(j % 2 ? -1 : 1);
    (*scaling.scalingLists)[7] = zigzag;
    scaling.frameCrop = std::array<uint32_t, 4>{0, 4, 0, 6};
    cases.push_back({"scaling lists and cropping", scaling});

    Sps chroma444 = highProfile();
    chroma444.profileIdc = 244;
    chroma444.chromaFormatIdc = 3;
    chroma444.separateColourPlane = true;
    chroma444.bitDepthLumaMinus8 = 2;
    chroma444.bitDepthChromaMinus8 = 2;
    chroma444.qpprimeYZeroTransformBypass = true;
    chroma444.scalingLists.emplace(12);
    (*chroma444.scalingLists)[11] = std::vector<int32_t>{3, 3, -6, 0, 120};
    (*chroma444.scalingLists)[11]->resize(64, 0);
    cases.push_back({"4:4:4 with twelve scaling lists", chroma444});

    Sps pocType1 = highProfile();
    pocType1.picOrderCntType = 1;
    pocType1.log2MaxPicOrderCntLsbMinus4 = 0;  // not coded for type 1
    pocType1.deltaPicOrderAlwaysZero = false;
    pocType1.offsetForNonRefPic = -3;
    pocType1.offsetForTopToBottomField = 7;
    pocType1.offsetForRefFrame = {2, -2, 2147483647, -2147483647};
    cases.push_back({"poc type 1", pocType1});

    Sps interlaced = highProfile();
    interlaced.frameMbsOnly = false;
    interlaced.mbAdaptiveFrameField = true;
    interlaced.picHeightInMapUnitsMinus1 = 7;
    interlaced.vui.emplace();
    interlaced.vui->vclHrd = test::Hrd{};
    cases.push_back({"interlaced, VCL HRD only", interlaced});

    Sps otherHeader = Sps{};
    otherHeader.nalHeader = 0x27;  // nal_ref_idc 1
    otherHeader.seqParameterSetId = 31;
    cases.push_back({"other header byte and SPS id", otherHeader});
    return cases;
}

TEST(RewriteSpsNal, RewritesOnlyTheRestrictionBlock) {
    for (const auto& c : rewriteCases()) {
        SCOPED_TRACE(c.name);
        const Bytes input = test::buildSps(c.input);
        ASSERT_EQ(test::parseSps(input), c.input) << "fixture does not round-trip";

        const Result result = SpsVuiRewriter::rewriteSpsNal(input);
        ASSERT_EQ(result.outcome, Result::Outcome::rewritten);
        EXPECT_EQ(result.nal, test::buildSps(test::withFixedRestriction(c.input)));
        // The input's alignment zeros are not carried over as a zero byte.
        EXPECT_NE(result.nal.back(), 0x00);
    }
}

TEST(RewriteSpsNal, LeavesAnSpsThatAlreadyForbidsReorderingUnchanged) {
    for (uint32_t buffering : {0u, 1u}) {
        Sps s = highProfile();
        s.vui = restrictionOnly(0, buffering);
        s.vui->timing = Vui::Timing{};
        const Result result = SpsVuiRewriter::rewriteSpsNal(test::buildSps(s));
        EXPECT_EQ(result.outcome, Result::Outcome::unchanged) << "buffering " << buffering;
        EXPECT_TRUE(result.nal.empty());
    }
}

TEST(RewriteSpsNal, CarriesTheInputsTrailingBitsBehindTheNewBlock) {
    // Whatever follows the restriction block (normally just the stop bit and
    // alignment) is copied as it stands, even bytes a decoder would not expect.
    Sps s = highProfile();
    s.vui = restrictionOnly(3, 3);
    Bytes input = test::buildSps(s);
    input.push_back(0x5A);

    const Result result = SpsVuiRewriter::rewriteSpsNal(input);
    ASSERT_EQ(result.outcome, Result::Outcome::rewritten);
    auto parsed = test::parseSps(result.nal);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->trailingGarbage);
    parsed->trailingGarbage = false;
    EXPECT_EQ(*parsed, test::withFixedRestriction(s));
}

TEST(RewriteSpsNal, FailsOnSpsThatCannotBeParsed) {
    Sps scaling = highProfile();
    scaling.scalingLists.emplace(8);
    (*scaling.scalingLists)[7] = std::vector<int32_t>(64, 1);
    const Bytes full = test::buildSps(scaling);
    // Cut inside list 7: the scaling matrix alone takes well over 8 bytes.
    const Bytes cutInScalingLists(full.begin(), full.begin() + 10);

    Sps withVui = highProfile();
    withVui.vui = restrictionOnly(2, 2);
    withVui.vui->timing = Vui::Timing{};
    const Bytes vuiFull = test::buildSps(withVui);
    // Cut inside the restriction block: everything before it parses.
    const Bytes cutInRestriction(vuiFull.begin(), vuiFull.end() - 2);

    // Parses up to and past the restriction flag, but the stop bit is gone.
    Sps noRestriction = highProfile();
    noRestriction.vui.emplace();
    noRestriction.vui->timing = Vui::Timing{};
    Bytes noStopBit = test::buildSps(noRestriction);
    noStopBit.back() &= uint8_t(noStopBit.back() - 1);  // clears the lowest one bit

    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"no stop bit after the VUI", noStopBit},
        {"header only", {0x67}},
        {"cut in the head", {0x67, 0x42, 0xC0}},
        {"cut in the scaling lists", cutInScalingLists},
        {"cut in the restriction block", cutInRestriction},
        // seq_parameter_set_id with 32 leading zeros
        {"Exp-Golomb over 31 zeros", {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF}},
    };
    for (const auto& [name, nal] : cases) {
        const Result result = SpsVuiRewriter::rewriteSpsNal(nal);
        EXPECT_EQ(result.outcome, Result::Outcome::failed) << name;
        EXPECT_TRUE(result.nal.empty()) << name;
    }
}

TEST(RewriteSpsNal, EveryTruncationOfTheHeadFails) {
    for (const auto& c : rewriteCases()) {
        const Bytes full = test::buildSps(c.input);
        Sps head = c.input;
        head.vui.reset();
        // Cut this short, the RBSP ends before vui_parameters_present_flag.
        const size_t headBytes = test::buildSps(head).size() - 1;
        for (size_t len = 0; len < full.size(); ++len) {
            const Bytes cut(full.begin(), full.begin() + len);
            const Result result = SpsVuiRewriter::rewriteSpsNal(cut);
            if (len < headBytes) {
                EXPECT_EQ(result.outcome, Result::Outcome::failed) << c.name << " cut at " << len;
            }
        }
    }
}

}  // namespace
}  // namespace telvoria
