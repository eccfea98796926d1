#pragma once
// A structured H.264 sequence parameter set, every syntax element a field.
// Unlike the rewriter, which copies bits it does not interpret, this model
// holds values: tests build fixtures from it and compare parsed SPSs with it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/Bytes.h"

namespace telvoria::test {

struct Hrd {
    uint32_t bitRateScale = 0;
    uint32_t cpbSizeScale = 0;
    struct Cpb {
        uint32_t bitRateValueMinus1 = 0;
        uint32_t cpbSizeValueMinus1 = 0;
        bool cbr = false;
        friend bool operator==(const Cpb&, const Cpb&) = default;
    };
    std::vector<Cpb> cpbs{Cpb{}};  // cpb_cnt_minus1 + 1 entries
    uint32_t initialCpbRemovalDelayLengthMinus1 = 23;
    uint32_t cpbRemovalDelayLengthMinus1 = 23;
    uint32_t dpbOutputDelayLengthMinus1 = 23;
    uint32_t timeOffsetLength = 24;
    friend bool operator==(const Hrd&, const Hrd&) = default;
};

struct Restriction {
    bool motionVectorsOverPicBoundaries = true;
    uint32_t maxBytesPerPicDenom = 2;
    uint32_t maxBitsPerMbDenom = 1;
    uint32_t log2MaxMvLengthHorizontal = 16;
    uint32_t log2MaxMvLengthVertical = 16;
    uint32_t maxNumReorderFrames = 0;
    uint32_t maxDecFrameBuffering = 1;
    friend bool operator==(const Restriction&, const Restriction&) = default;
};

struct Vui {
    struct AspectRatio {
        uint32_t idc = 1;
        uint32_t sarWidth = 0;  // only when idc is 255
        uint32_t sarHeight = 0;
        friend bool operator==(const AspectRatio&, const AspectRatio&) = default;
    };
    struct VideoSignal {
        uint32_t videoFormat = 5;
        bool fullRange = false;
        struct Colour {
            uint32_t primaries = 1;
            uint32_t transfer = 1;
            uint32_t matrix = 1;
            friend bool operator==(const Colour&, const Colour&) = default;
        };
        std::optional<Colour> colour;
        friend bool operator==(const VideoSignal&, const VideoSignal&) = default;
    };
    struct ChromaLoc {
        uint32_t topField = 0;
        uint32_t bottomField = 0;
        friend bool operator==(const ChromaLoc&, const ChromaLoc&) = default;
    };
    struct Timing {
        uint32_t numUnitsInTick = 1;
        uint32_t timeScale = 60;
        bool fixedFrameRate = false;
        friend bool operator==(const Timing&, const Timing&) = default;
    };

    std::optional<AspectRatio> aspectRatio;
    std::optional<bool> overscanAppropriate;
    std::optional<VideoSignal> videoSignal;
    std::optional<ChromaLoc> chromaLoc;
    std::optional<Timing> timing;
    std::optional<Hrd> nalHrd;
    std::optional<Hrd> vclHrd;
    bool lowDelayHrd = false;  // only coded when an HRD is present
    bool picStructPresent = false;
    std::optional<Restriction> restriction;
    friend bool operator==(const Vui&, const Vui&) = default;
};

struct Sps {
    uint8_t nalHeader = 0x67;
    uint32_t profileIdc = 66;
    uint32_t constraintFlags = 0xC0;  // constraint_set0..5 and reserved bits
    uint32_t levelIdc = 30;
    uint32_t seqParameterSetId = 0;

    // Coded only for the high profiles.
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    bool qpprimeYZeroTransformBypass = false;
    // Absent: no seq_scaling_matrix_present_flag. Each list: absent when its
    // present flag is 0, otherwise the coded delta_scale values.
    std::optional<std::vector<std::optional<std::vector<int32_t>>>> scalingLists;

    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t picOrderCntType = 2;
    uint32_t log2MaxPicOrderCntLsbMinus4 = 0;  // type 0
    bool deltaPicOrderAlwaysZero = false;     // type 1
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    std::vector<int32_t> offsetForRefFrame;

    uint32_t maxNumRefFrames = 1;
    bool gapsInFrameNumAllowed = false;
    uint32_t picWidthInMbsMinus1 = 19;
    uint32_t picHeightInMapUnitsMinus1 = 14;
    bool frameMbsOnly = true;
    bool mbAdaptiveFrameField = false;
    bool direct8x8Inference = true;
    std::optional<std::array<uint32_t, 4>> frameCrop;  // left, right, top, bottom

    std::optional<Vui> vui;

    // Bits of the RBSP after the VUI's trailing stop bit and alignment that a
    // parse found; a clean SPS has none.
    bool trailingGarbage = false;

    friend bool operator==(const Sps&, const Sps&) = default;
};

bool hasChromaFormatFields(uint32_t profileIdc);

// The whole NAL unit: header byte, then the escaped RBSP with its stop bit.
Bytes buildSps(const Sps& sps);
// Parses a whole NAL unit; nothing when it is not a well-formed SPS.
std::optional<Sps> parseSps(ByteView nal);

// The same SPS with its restriction block as the rewriter writes it, and the
// VUI made present.
Sps withFixedRestriction(Sps sps);

}  // namespace telvoria::test
