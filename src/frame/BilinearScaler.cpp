#include "BilinearScaler.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TELVORIA_HAVE_SSSE3_KERNEL 1
#endif

namespace telvoria::BilinearScaler {

namespace {

// Output bytes produced per shuffle; the 16-byte source window of a group
// must hold every sample it reads, which holds for ratios down to one half.
constexpr int kGroup = 8;
constexpr int kWindow = 16;
// Horizontal weights have 6 bits so that a pair of them times 255 fits the
// signed 16-bit sums of the multiply-add.
constexpr int kWeightBits = 6;
constexpr int kWeightOne = 1 << kWeightBits;

// Position of output sample j's centre in source samples, 16.16 fixed point,
// clamped to the source so the edge samples repeat.
int64_t sourcePosition(int j, int srcSize, int dstSize) {
    const int64_t pos = (int64_t(2 * j + 1) * srcSize * 32768) / dstSize - 32768;
    return std::clamp<int64_t>(pos, 0, int64_t(srcSize - 1) << 16);
}

struct HorizontalTable {
    int srcWidth = 0;
    int dstWidth = 0;
    int bytesPerSample = 0;
    bool usable = false;
    std::vector<int32_t> sampleStart;  // per output sample: byte offset of its left source sample
    std::vector<uint8_t> sampleWeight;  // per output sample: weight of the right one, 0..63
    std::vector<int32_t> groupBase;     // per full group of 8 output bytes
    std::vector<uint8_t> groupShuffle;  // 16 per group: source byte picks, left/right pairs
    std::vector<uint8_t> groupWeights;  // 16 per group: (64 - w, w) per output byte

    void build(int src, int dst, int bps) {
        srcWidth = src;
        dstWidth = dst;
        bytesPerSample = bps;
        usable = true;
        sampleStart.resize(size_t(dst));
        sampleWeight.resize(size_t(dst));
        for (int j = 0; j < dst; ++j) {
            const int64_t pos = sourcePosition(j, src, dst);
            sampleStart[size_t(j)] = int32_t(pos >> 16) * bps;
            sampleWeight[size_t(j)] = uint8_t((pos >> (16 - kWeightBits)) & (kWeightOne - 1));
        }
        const int dstBytes = dst * bps;
        const int groups = dstBytes / kGroup;
        groupBase.resize(size_t(groups));
        groupShuffle.resize(size_t(groups) * 16);
        groupWeights.resize(size_t(groups) * 16);
        for (int g = 0; g < groups; ++g) {
            const int base = sampleStart[size_t(g * kGroup / bps)];
            groupBase[size_t(g)] = base;
            for (int k = 0; k < kGroup; ++k) {
                const int byte = g * kGroup + k;
                const int sample = byte / bps;
                const int left = sampleStart[size_t(sample)] + byte % bps - base;
                const int right = left + bps;
                if (right >= kWindow) usable = false;
                const uint8_t w = sampleWeight[size_t(sample)];
                groupShuffle[size_t(g * 16 + 2 * k)] = uint8_t(left);
                groupShuffle[size_t(g * 16 + 2 * k + 1)] = uint8_t(right);
                groupWeights[size_t(g * 16 + 2 * k)] = uint8_t(kWeightOne - w);
                groupWeights[size_t(g * 16 + 2 * k + 1)] = w;
            }
        }
    }
};

struct ThreadState {
    HorizontalTable tables[2];  // by bytes per sample, 1 and 2
    std::vector<uint8_t> row;   // one vertically blended source row plus padding
};

ThreadState& threadState() {
    // Per thread so that the capture and the frame queues never share tables.
    thread_local ThreadState state;
    return state;
}

const HorizontalTable& tableFor(int srcWidth, int dstWidth, int bps) {
    HorizontalTable& t = threadState().tables[bps - 1];
    if (t.srcWidth != srcWidth || t.dstWidth != dstWidth || t.bytesPerSample != bps) t.build(srcWidth, dstWidth, bps);
    return t;
}

// Output bytes [fromByte, toByte) one at a time.
void horizontalScalar(const HorizontalTable& t, const uint8_t* row, uint8_t* out, int fromByte, int toByte) {
    for (int byte = fromByte; byte < toByte; ++byte) {
        const int sample = byte / t.bytesPerSample;
        const int left = t.sampleStart[size_t(sample)] + byte % t.bytesPerSample;
        const int w = t.sampleWeight[size_t(sample)];
        out[byte] = uint8_t((row[left] * (kWeightOne - w) + row[left + t.bytesPerSample] * w + kWeightOne / 2) >>
                            kWeightBits);
    }
}

#ifdef TELVORIA_HAVE_SSSE3_KERNEL
// Groups [firstGroup, endGroup) of eight output bytes.
__attribute__((target("ssse3"))) void horizontalSsse3(const HorizontalTable& t, const uint8_t* row, uint8_t* out,
                                                      int firstGroup, int endGroup) {
    const __m128i round = _mm_set1_epi16(kWeightOne / 2);
    for (int g = firstGroup; g < endGroup; ++g) {
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.groupBase[size_t(g)]));
        const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.groupShuffle[size_t(g) * 16]));
        const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.groupWeights[size_t(g) * 16]));
        const __m128i pairs = _mm_shuffle_epi8(window, shuffle);
        const __m128i sums = _mm_add_epi16(_mm_maddubs_epi16(pairs, weights), round);
        const __m128i bytes = _mm_packus_epi16(_mm_srli_epi16(sums, kWeightBits), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + g * kGroup), bytes);
    }
}

// Two groups per step: each 128-bit lane shuffles its own 16-byte window.
__attribute__((target("avx2"))) void horizontalAvx2(const HorizontalTable& t, const uint8_t* row, uint8_t* out,
                                                    int firstGroup, int endGroup) {
    const __m256i round = _mm256_set1_epi16(kWeightOne / 2);
    int g = firstGroup;
    for (; g + 2 <= endGroup; g += 2) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.groupBase[size_t(g)]));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.groupBase[size_t(g) + 1]));
        const __m256i window = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&t.groupShuffle[size_t(g) * 16]));
        const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&t.groupWeights[size_t(g) * 16]));
        const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(window, shuffle), weights), round);
        const __m256i bytes = _mm256_packus_epi16(_mm256_srli_epi16(sums, kWeightBits), _mm256_setzero_si256());
        // Lane results sit in qwords 0 and 2; bring them together.
        const __m256i packed = _mm256_permute4x64_epi64(bytes, 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * kGroup), _mm256_castsi256_si128(packed));
    }
    for (; g < endGroup; ++g) {
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t.groupBase[size_t(g)]));
        const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.groupShuffle[size_t(g) * 16]));
        const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.groupWeights[size_t(g) * 16]));
        const __m128i sums =
            _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(window, shuffle), weights), _mm_set1_epi16(kWeightOne / 2));
        const __m128i bytes = _mm_packus_epi16(_mm_srli_epi16(sums, kWeightBits), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + g * kGroup), bytes);
    }
}

bool haveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// Output bytes [fromByte, toByte) of one row. The groups that hold them are
// written whole, so a few bytes either side may be written too, with the
// values they have anyway.
void horizontal(const HorizontalTable& t, const uint8_t* row, uint8_t* out, int fromByte, int toByte) {
    int scalarFrom = fromByte;
#ifdef TELVORIA_HAVE_SSSE3_KERNEL
    const int groups = int(t.groupBase.size());
    const int firstGroup = fromByte / kGroup;
    const int endGroup = std::min(groups, (toByte + kGroup - 1) / kGroup);
    if (firstGroup < endGroup && (haveAvx2() || haveSsse3())) {
        if (haveAvx2()) {
            horizontalAvx2(t, row, out, firstGroup, endGroup);
        } else {
            horizontalSsse3(t, row, out, firstGroup, endGroup);
        }
        scalarFrom = std::max(fromByte, endGroup * kGroup);
    }
#endif
    horizontalScalar(t, row, out, scalarFrom, toByte);
}

// The blended source row for output row i, bytes [fromByte, toByte) (and the
// repeated edge sample when the range reaches the row's end).
void blendRow(PlaneView src, int dstHeight, int i, int bytesPerSample, int fromByte, int toByte, uint8_t* row) {
    const int srcBytes = src.width * bytesPerSample;
    const int64_t pos = sourcePosition(i, src.height, dstHeight);
    const int y0 = int(pos >> 16);
    const int y1 = std::min(y0 + 1, src.height - 1);
    const int fraction = int((pos >> 8) & 255);
    libyuv::InterpolatePlane(src.row(y0) + fromByte, src.bytesPerRow, src.row(y1) + fromByte, src.bytesPerRow,
                             row + fromByte, srcBytes, toByte - fromByte, 1, fraction);
    if (toByte == srcBytes) std::memcpy(row + srcBytes, row + srcBytes - bytesPerSample, size_t(bytesPerSample));
}

// The output samples [first, end) along one axis that can depend on source
// samples [from, to): each output blends two neighbouring samples around its
// centre, so a margin of one sample either way (and one more for rounding)
// covers every filter tap.
std::pair<int, int> reach(int from, int to, int srcSize, int dstSize) {
    const int64_t first = (int64_t(from) - 1) * dstSize / srcSize - 1;
    const int64_t end = ((int64_t(to) + 1) * dstSize + srcSize - 1) / srcSize + 1;
    return {int(std::clamp<int64_t>(first, 0, dstSize)), int(std::clamp<int64_t>(end, 0, dstSize))};
}

}  // namespace

bool supports(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
    if (srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1) return false;
    return int64_t(dstWidth) * 2 >= srcWidth && int64_t(dstHeight) * 2 >= srcHeight;
}

bool scale(PlaneView src, MutablePlaneView dst, int bytesPerSample) {
    if (bytesPerSample < 1 || bytesPerSample > 2) return false;
    if (!src.data || !dst.data || !supports(src.width, src.height, dst.width, dst.height)) return false;
    const HorizontalTable& table = tableFor(src.width, dst.width, bytesPerSample);
    if (!table.usable) return false;

    const int srcBytes = src.width * bytesPerSample;
    std::vector<uint8_t>& row = threadState().row;
    // Room for the repeated edge sample and for the last 16-byte window.
    const size_t rowSize = size_t(srcBytes) + size_t(bytesPerSample) + kWindow;
    if (row.size() < rowSize) row.resize(rowSize);

    for (int i = 0; i < dst.height; ++i) {
        blendRow(src, dst.height, i, bytesPerSample, 0, srcBytes, row.data());
        horizontal(table, row.data(), dst.row(i), 0, dst.width * bytesPerSample);
    }
    return true;
}

std::optional<PixelRect> scaleChanged(PlaneView src, MutablePlaneView dst, int bytesPerSample, PixelRect changed) {
    if (bytesPerSample < 1 || bytesPerSample > 2) return std::nullopt;
    if (!src.data || !dst.data || !supports(src.width, src.height, dst.width, dst.height)) return std::nullopt;
    const HorizontalTable& table = tableFor(src.width, dst.width, bytesPerSample);
    if (!table.usable) return std::nullopt;
    const auto [x0, x1] = reach(changed.x, changed.x + changed.width, src.width, dst.width);
    const auto [y0, y1] = reach(changed.y, changed.y + changed.height, src.height, dst.height);
    if (x0 >= x1 || y0 >= y1) return PixelRect{x0, y0, 0, 0};

    const int srcBytes = src.width * bytesPerSample;
    std::vector<uint8_t>& row = threadState().row;
    const size_t rowSize = size_t(srcBytes) + size_t(bytesPerSample) + kWindow;
    if (row.size() < rowSize) row.resize(rowSize);
    // The source bytes the written outputs read: from the left sample of the
    // first group or sample written to the end of the last 16-byte window.
    const int fromByte = x0 * bytesPerSample;
    const int toByte = x1 * bytesPerSample;
    const int firstSample = (fromByte / kGroup) * kGroup / bytesPerSample;
    const int readFrom = table.sampleStart[size_t(firstSample)];
    const int lastGroupEnd = std::min(int(table.groupBase.size()), (toByte + kGroup - 1) / kGroup);
    int readTo = table.sampleStart[size_t(x1 - 1)] + 2 * bytesPerSample;
    if (lastGroupEnd > 0) readTo = std::max(readTo, table.groupBase[size_t(lastGroupEnd - 1)] + kWindow);
    readTo = std::min(readTo, srcBytes);
    for (int i = y0; i < y1; ++i) {
        blendRow(src, dst.height, i, bytesPerSample, readFrom, readTo, row.data());
        horizontal(table, row.data(), dst.row(i), fromByte, toByte);
    }
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace telvoria::BilinearScaler
