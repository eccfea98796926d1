#include <gtest/gtest.h>

#include "encode/AnnexBAssembler.h"

namespace telvoria {
namespace {

// NAL units named by their header byte; the payloads cannot be parsed as an
// SPS, so the H.264 rewriter hands them through unchanged.
const Bytes kSps = {0x67, 0xAA, 0xBB};
const Bytes kSps2 = {0x67, 0xCC};
const Bytes kPps = {0x68, 0xEE};
const Bytes kSei = {0x06, 0x05, 0x01};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9A, 0x02};

Bytes join(std::initializer_list<std::pair<int, Bytes>> units) {
    Bytes out;
    for (const auto& [codeLength, nal] : units) {
        out.insert(out.end(), size_t(codeLength - 1), 0x00);
        out.push_back(0x01);
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

Bytes longCodes(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

TEST(AnnexBAssembler, KeyframeGetsItsParameterSetsInFrontWithLongStartCodes) {
    AnnexBAssembler assembler(CodecChoice::h264);
    const Bytes packet = join({{3, kSei}, {4, kSps}, {3, kPps}, {3, kIdr}});
    EXPECT_EQ(assembler.assemble(packet, true), longCodes({kSps, kPps, kSei, kIdr}));
}

TEST(AnnexBAssembler, KeyframeWithoutSetsReusesTheLastOnesSeen) {
    AnnexBAssembler assembler(CodecChoice::h264);
    assembler.seedParameterSets(longCodes({kSps, kPps}));
    EXPECT_EQ(assembler.assemble(join({{3, kIdr}}), true), longCodes({kSps, kPps, kIdr}));

    // An in-band set replaces the remembered one for later keyframes.
    EXPECT_EQ(assembler.assemble(join({{4, kSps2}, {4, kPps}, {4, kIdr}}), true), longCodes({kSps2, kPps, kIdr}));
    EXPECT_EQ(assembler.assemble(join({{4, kIdr}}), true), longCodes({kSps2, kPps, kIdr}));
}

TEST(AnnexBAssembler, OtherFramesCarryOnlyTheirOwnUnits) {
    AnnexBAssembler assembler(CodecChoice::h264);
    assembler.seedParameterSets(longCodes({kSps, kPps}));
    Bytes packet = join({{3, kSlice}, {3, kSlice}});
    packet.insert(packet.end(), {0x00, 0x00});  // trailing zero bytes are padding, not payload
    EXPECT_EQ(assembler.assemble(packet, false), longCodes({kSlice, kSlice}));
}

TEST(AnnexBAssembler, HevcSetsGoInVpsSpsPpsOrderAndAreNotRewritten) {
    const Bytes vps = {0x40, 0x01, 0x0C};
    const Bytes sps = {0x42, 0x01, 0x01};
    const Bytes pps = {0x44, 0x01, 0xC1};
    const Bytes idr = {0x26, 0x01, 0xAF};
    AnnexBAssembler assembler(CodecChoice::hevc);
    assembler.seedParameterSets(longCodes({vps, sps, pps}));
    EXPECT_EQ(assembler.assemble(join({{3, idr}}), true), longCodes({vps, sps, pps, idr}));
    // H.264 type numbers mean nothing in HEVC: 0x67 is not an SPS there.
    EXPECT_EQ(assembler.assemble(join({{3, kSps}}), false), longCodes({kSps}));
}

TEST(AnnexBAssembler, BufferWithoutStartCodesComesOutUnchanged) {
    AnnexBAssembler assembler(CodecChoice::h264);
    const Bytes raw = {0x65, 0x01, 0x02, 0x03};
    EXPECT_EQ(assembler.assemble(raw, true), raw);
    EXPECT_TRUE(assembler.assemble({}, false).empty());
}

}  // namespace
}  // namespace telvoria
