/*
 * Reduces an NV12 frame to a fixed grid of cells, each holding the mean over its samples of the
 * brightest RGB channel, and supplies the mask tools the detector applies to those cells.
 * measureCells samples a lattice of pixels and converts each through precomputed per-value tables.
 * It accumulates sums per cell and divides them only at the end. dilate, erode, largestComponent
 * and boundingBox work on a CellMask indexed row-major, and examinedWindow places the fixed-size
 * window the statistics are taken over.
 */
#include "protect/ProtectedContentGrid.h"

#include <algorithm>

namespace telvoria::ProtectedContentGrid {

namespace {

// Per-range conversion terms, so the sampling loop only adds and compares.
// The terms are those of BT.709; video range first expands luma from 16..235
// and chroma from 16..240 to full scale.
struct ConversionTables {
    float luma[256];
    float rFromCr[256];
    float gFromCb[256];
    float gFromCr[256];
    float bFromCb[256];
};

ConversionTables makeTables(bool videoRange) {
    ConversionTables t{};
    for (int v = 0; v < 256; ++v) {
        // Chroma is centred on 128, so a value of 128 adds nothing to any channel.
        float c = float(v - 128);
        if (videoRange) {
            c *= 1.1383928f;
            // Luma below 16 is clamped to 0 rather than going negative.
            t.luma[v] = v >= 16 ? float(v - 16) * 1.1643835f : 0.0f;
        } else {
            t.luma[v] = float(v);
        }
        t.rFromCr[v] = 1.5748f * c;
        t.gFromCb[v] = 0.1873f * c;
        t.gFromCr[v] = 0.4681f * c;
        t.bFromCb[v] = 1.8556f * c;
    }
    return t;
}

const ConversionTables& tablesFor(PixelFormat format) {
    static const ConversionTables video = makeTables(true);
    static const ConversionTables full = makeTables(false);
    // Any format other than nv12VideoRange gets the full-range tables.
    return format == PixelFormat::nv12VideoRange ? video : full;
}

// Clamping each channel to 0..255 and then taking the largest equals
// clamping the largest; min/max keep the loop free of branches.
inline float brightestChannel(const ConversionTables& t, uint8_t y, uint8_t cb, uint8_t cr) {
    const float luma = t.luma[y];
    const float r = luma + t.rFromCr[cr];
    const float g = luma - t.gFromCb[cb] - t.gFromCr[cr];
    const float b = luma + t.bFromCb[cb];
    // For example, video-range black (16, 128, 128) gives 0 on every channel, and (235, 128, 128)
    // gives about 255.
    return std::min(std::max(std::max(std::max(r, g), b), 0.0f), 255.0f);
}

}  // namespace

int latticeStep(int width, int height) {
    const int shorter = std::min(width, height);
    // The sampling stride in pixels: a 1080-line frame samples every 6th pixel and row, a 720-line
    // frame every 4th, and anything under 180 every pixel; integer division makes 359 give 1.
    return shorter < 180 ? 1 : shorter / 180;
}

bool measureCells(const Frame& frame, std::array<float, kCells>& cellMean, std::array<int, kCells>& cellCount) {
    if (!isNV12(frame.pixelFormat()) || frame.planeCount() != 2) return false;
    const PlaneView luma = frame.plane(0);
    const PlaneView chroma = frame.plane(1);
    if (!luma.data || !chroma.data) return false;
    const int w = luma.width;
    const int h = luma.height;
    if (w <= kMinReadableSide || h <= kMinReadableSide) return false;
    // A chroma plane too small for the luma would be read out of bounds.
    if (chroma.width < (w + 1) / 2 || chroma.height < (h + 1) / 2) return false;

    const ConversionTables& tables = tablesFor(frame.pixelFormat());
    cellMean.fill(0.0f);
    cellCount.fill(0);
    const int step = latticeStep(w, h);
    // Rows use the same stride as columns, and each luma row reads the chroma row it shares with
    // its partner row.
    for (int y = 0; y < h; y += step) {
        const uint8_t* lumaRow = luma.row(y);
        const uint8_t* chromaRow = chroma.row(y / 2);
        // The cell row comes from the row's proportional position, capped so the last luma row
        // cannot index past the grid.
        const int cellRow = std::min(y * kGridH / h, kGridH - 1) * kGridW;
        // One run of samples per cell: the column is floor(x * 64 / w),
        // advanced at each cell edge instead of divided per sample, and the
        // sum is kept in a register while the run lasts.
        int x = 0;
        for (int column = 0; column < kGridW && x < w; ++column) {
            // The last column's edge is w * kGridW, beyond every x, so all remaining samples in
            // the row land in that column.
            const int64_t edge = column == kGridW - 1 ? int64_t(w) * kGridW : int64_t(column + 1) * w;
            const size_t cell = size_t(cellRow + column);
            // cellMean holds running sums while sampling, carried across all luma rows of a cell
            // row, and becomes a mean only after the loop.
            float sum = cellMean[cell];
            int count = 0;
            for (; x < w && int64_t(x) * kGridW < edge; x += step) {
                const uint8_t* pair = chromaRow + (x & ~1);
                sum += brightestChannel(tables, lumaRow[x], pair[0], pair[1]);
                ++count;
            }
            cellMean[cell] = sum;
            cellCount[cell] += count;
        }
    }
    for (size_t i = 0; i < size_t(kCells); ++i)
        if (cellCount[i] > 0) cellMean[i] /= float(cellCount[i]);
    return true;
}

CellMask dilate(const CellMask& mask, int radius) {
    CellMask out;
    for (int row = 0; row < kGridH; ++row)
        for (int col = 0; col < kGridW; ++col) {
            bool any = false;
            // A cell is set if any cell in the (2r+1)-square around it is set, with the square
            // clipped at the grid edges; the search stops at the first hit.
            for (int dy = -radius; dy <= radius && !any; ++dy) {
                const int r = row + dy;
                if (r < 0 || r >= kGridH) continue;
                for (int dx = -radius; dx <= radius; ++dx) {
                    const int c = col + dx;
                    if (c >= 0 && c < kGridW && mask[size_t(r * kGridW + c)]) {
                        any = true;
                        break;
                    }
                }
            }
            out[size_t(row * kGridW + col)] = any;
        }
    return out;
}

CellMask erode(const CellMask& mask, int radius) {
    CellMask out;
    // Only cells whose whole square lies inside the grid are evaluated here, and each stays set
    // only if every cell of its square is set.
    for (int row = radius; row < kGridH - radius; ++row)
        for (int col = radius; col < kGridW - radius; ++col) {
            bool all = true;
            for (int dy = -radius; dy <= radius && all; ++dy)
                for (int dx = -radius; dx <= radius; ++dx)
                    if (!mask[size_t((row + dy) * kGridW + col + dx)]) {
                        all = false;
                        break;
                    }
            out[size_t(row * kGridW + col)] = all;
        }
    return out;
}

std::optional<CellMask> largestComponent(const CellMask& mask) {
    CellMask visited;
    CellMask best;
    size_t bestSize = 0;
    // Each cell enters the queue at most once, because it is marked visited when queued, so kCells
    // entries suffice and tail ends as the component's size.
    std::array<int, kCells> queue;
    for (int start = 0; start < kCells; ++start) {
        if (!mask[size_t(start)] || visited[size_t(start)]) continue;
        CellMask component;
        size_t head = 0, tail = 0;
        queue[tail++] = start;
        visited[size_t(start)] = true;
        while (head < tail) {
            const int cell = queue[head++];
            component[size_t(cell)] = true;
            const int row = cell / kGridW, col = cell % kGridW;
            // This uses 4-connectivity: cells touching only diagonally do not join a component.
            const int neighbours[4][2] = {{row, col - 1}, {row, col + 1}, {row - 1, col}, {row + 1, col}};
            for (const auto& [r, c] : neighbours) {
                if (r < 0 || r >= kGridH || c < 0 || c >= kGridW) continue;
                const size_t n = size_t(r * kGridW + c);
                if (mask[n] && !visited[n]) {
                    visited[n] = true;
                    queue[tail++] = int(n);
                }
            }
        }
        if (tail > bestSize) {  // strictly larger: the first found wins a tie
            bestSize = tail;
            best = component;
        }
    }
    // With no set cell at all, the result is nullopt rather than an empty mask.
    if (bestSize == 0) return std::nullopt;
    return best;
}

std::optional<CellBox> boundingBox(const CellMask& mask) {
    int minX = kGridW, minY = kGridH, maxX = -1, maxY = -1;
    for (int row = 0; row < kGridH; ++row)
        for (int col = 0; col < kGridW; ++col)
            if (mask[size_t(row * kGridW + col)]) {
                minX = std::min(minX, col);
                maxX = std::max(maxX, col);
                minY = std::min(minY, row);
                maxY = std::max(maxY, row);
            }
    if (maxX < 0) return std::nullopt;
    // Inclusive extremes become an origin and a size; for example, columns 10..29 give x 10 and w
    // 20.
    return CellBox{minX, minY, maxX - minX + 1, maxY - minY + 1};
}

Window examinedWindow(const std::optional<CellBox>& zone, double minZoneFrac) {
    Window window{(kGridW - kWindowW) / 2, (kGridH - kWindowH) / 2, false};
    if (!zone) return window;
    // zoneOK holds only when the zone's box is at least as large as the window in both directions.
    window.zoneOK = zone->w >= kWindowW && zone->h >= kWindowH;
    // A large enough dark area moves the window even when its box is smaller than the window;
    // otherwise the window stays at the grid centre.
    if (window.zoneOK || double(zone->w * zone->h) / kCells >= minZoneFrac) {
        // The window is centred on the box and clamped into the grid. A box narrower than the
        // window gives a negative half-difference: x 10, w 12 with kWindowW 16 gives col0 8.
        window.col0 = std::clamp(zone->x + (zone->w - kWindowW) / 2, 0, kGridW - kWindowW);
        window.row0 = std::clamp(zone->y + (zone->h - kWindowH) / 2, 0, kGridH - kWindowH);
    }
    return window;
}

}  // namespace telvoria::ProtectedContentGrid
