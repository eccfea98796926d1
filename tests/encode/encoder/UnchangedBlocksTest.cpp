#include <gtest/gtest.h>

#include <vector>

#include "EncoderTestFrames.h"
#include "encode/UnchangedBlocks.h"

namespace telvoria {
namespace {

// 40x36: the last column and row of blocks are partial (8 wide, 4 high).
constexpr int kW = 40;
constexpr int kH = 36;

std::vector<int> changedBlocks(UnchangedBlocks& blocks, const FramePtr& frame) {
    const uint8_t* flags = blocks.compare(*frame);
    std::vector<int> changed;
    if (!flags) return {-1};
    for (int i = 0; i < blocks.blocksAcross() * blocks.blocksDown(); ++i) {
        if (flags[i] != UnchangedBlocks::kUnchanged) changed.push_back(i);
    }
    return changed;
}

TEST(UnchangedBlocks, FlagsEveryBlockWhoseLumaOrChromaChanged) {
    UnchangedBlocks blocks(kW, kH);
    ASSERT_EQ(blocks.blocksAcross(), 3);
    ASSERT_EQ(blocks.blocksDown(), 3);
    FramePtr frame = test::textLikeFrame(kW, kH, 0);
    EXPECT_EQ(changedBlocks(blocks, frame), (std::vector<int>{-1})) << "nothing to compare the first picture with";
    EXPECT_TRUE(changedBlocks(blocks, test::textLikeFrame(kW, kH, 0)).empty());

    struct Case {
        int plane, x, y;
        std::vector<int> changed;
    };
    // One sample changed at a time, in luma (x, y in samples) or chroma (x in
    // bytes of Cb,Cr pairs, y in chroma rows), including the partial blocks.
    for (const Case& c : {Case{0, 0, 0, {0}}, Case{0, 17, 3, {1}}, Case{0, 39, 35, {8}}, Case{0, 5, 33, {6}},
                          Case{1, 33, 0, {2}}, Case{1, 16, 8, {4}}, Case{1, 1, 17, {6}}}) {
        FramePtr changed = test::textLikeFrame(kW, kH, 0);
        uint8_t* sample = changed->mutablePlane(c.plane).row(c.y) + c.x;
        *sample = uint8_t(*sample ^ 0x40);
        EXPECT_EQ(changedBlocks(blocks, changed), c.changed) << "plane " << c.plane << " at " << c.x << "," << c.y;
        // The kept copy follows: the same picture again is all unchanged,
        // and going back flags the same block again.
        EXPECT_TRUE(changedBlocks(blocks, changed).empty());
        EXPECT_EQ(changedBlocks(blocks, frame), c.changed);
    }

    // After forget() nothing is compared; then everything counts from the new picture.
    blocks.forget();
    EXPECT_EQ(changedBlocks(blocks, test::flatFrame(kW, kH, 20)), (std::vector<int>{-1}));
    EXPECT_EQ(changedBlocks(blocks, test::flatFrame(kW, kH, 20)).size(), 0u);
}

}  // namespace
}  // namespace telvoria
