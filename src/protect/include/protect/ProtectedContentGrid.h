#pragma once
// The coarse grid the protected-content detector reasons on: 64 x 36 cells,
// each holding the mean brightest channel (max of R, G, B, 0..255) of the
// pixels sampled inside it, and the Boolean operations on masks of it.
// Everything here is a pure function of its arguments.

#include <array>
#include <bitset>
#include <optional>

#include "frame/Frame.h"

namespace telvoria::ProtectedContentGrid {

inline constexpr int kGridW = 64;
inline constexpr int kGridH = 36;
inline constexpr int kCells = kGridW * kGridH;  // index = row * kGridW + column

using CellMask = std::bitset<kCells>;

struct CellBox {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const CellBox&) const = default;
};

// Frames whose luma plane is not wider and taller than this are not read.
inline constexpr int kMinReadableSide = 32;

// Distance between sampled pixels, in both directions: one sample per pixel
// for small frames, else about 180 samples across the shorter side.
int latticeStep(int width, int height);

// Fills `cellMean` with each cell's mean of max(R, G, B) over the sampled
// pixels (BT.709, the frame's range) and `cellCount` with how many were
// sampled. Returns false, leaving both untouched, for anything but a readable
// NV12 frame larger than kMinReadableSide in both directions.
bool measureCells(const Frame& frame, std::array<float, kCells>& cellMean, std::array<int, kCells>& cellCount);

// A cell is set when any cell of the (2r+1)^2 square around it is set.
CellMask dilate(const CellMask& mask, int radius);
// A cell stays set only when the whole square around it lies inside the grid
// and is set; so cells within `radius` of the border are always cleared.
CellMask erode(const CellMask& mask, int radius);

// The largest 4-connected group of set cells; on a tie the one reached first
// in index order. Nothing for an empty mask.
std::optional<CellMask> largestComponent(const CellMask& mask);

// The smallest rectangle holding every set cell; nothing for an empty mask.
std::optional<CellBox> boundingBox(const CellMask& mask);

// The window the flatness is judged on: always kWindowW x kWindowH cells.
inline constexpr int kWindowW = 44;
inline constexpr int kWindowH = 14;

struct Window {
    int col0 = 0;
    int row0 = 0;
    bool zoneOK = false;  // the dark zone is at least as large as the window
    bool operator==(const Window&) const = default;
};

// Centres the window on the dark zone's box when the zone covers the window
// or at least `minZoneFrac` of the grid (kept inside the grid); otherwise the
// window stays in the middle of the grid.
Window examinedWindow(const std::optional<CellBox>& zone, double minZoneFrac);

}  // namespace telvoria::ProtectedContentGrid
