/*
 * Rasterises the menu icon, three columns of rounded squares, into an RGBA buffer with cairo, and
 * writes such a buffer out as PNG. image and panelImage choose colours and rendering by
 * isPocBuild, which checks the compiled app id and an environment variable, then call rasterImage.
 * rasterImage draws through drawColumns in a flipped point space and unpacks cairo's native words
 * into R, G, B, A bytes; writePng packs them back the same way.
 */
#include "icon/MenuWaveIcon.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace telvoria::MenuWaveIcon {

namespace {

#ifndef TELVORIA_APP_ID
// Without a defined app id, the bundle prefix is used as the app id.
#define TELVORIA_APP_ID TELVORIA_BUNDLE_PREFIX
#endif

// Upper bound on the raster side in pixels, whatever the point size and scale.
constexpr int kMaxPixels = 4096;

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Adds one closed rounded square as its own sub-path, so a single cairo_fill paints a whole
// column.
void roundedSquare(cairo_t* cr, double x, double y, double side, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + side - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + side - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Draws in points with the origin at the bottom left, as the geometry is
// written; the caller's transform maps points onto pixels.
void drawColumns(cairo_t* cr, double side, const Colour (&colours)[3]) {
    const double boxX = 0.22 * side, boxY = 0.16 * side, boxW = 0.64 * side, boxH = 0.68 * side;
    // The tallest column sets the row count, so all columns share one cell size and shorter ones
    // are centred in the same height.
    const int rows = *std::max_element(std::begin(kColumnCounts), std::end(kColumnCounts));
    const double gap = std::max(0.055 * side, 1.0);
    // cell is the largest square fitting the rows in the box height and three columns with two
    // gaps in its width; for side 18, gap is max(0.99, 1) = 1 and the width bound is (11.52 - 2) /
    // 3, about 3.17.
    const double cell = std::min((boxH - (rows - 1) * gap) / rows, (boxW - 2 * gap) / 3);
    if (!(cell > 0)) return;  // too small to show anything
    const double radius = 0.22 * cell;
    const double totalH = rows * cell + (rows - 1) * gap;
    const double x0 = boxX + boxW / 2 - (2 * gap + 3 * cell) / 2;
    const double y0 = boxY + boxH / 2 - totalH / 2;
    for (int i = 0; i < 3; ++i) {
        const int k = kColumnCounts[i];
        const double x = x0 + i * (cell + gap);
        const double yStart = y0 + (totalH - (k * cell + std::max(k - 1, 0) * gap)) / 2;
        cairo_set_source_rgba(cr, colours[i].r, colours[i].g, colours[i].b, colours[i].a);
        for (int j = 0; j < k; ++j) roundedSquare(cr, x, yStart + j * (cell + gap), cell, radius);
        cairo_fill(cr);
    }
}

}  // namespace

bool isPocBuild() {
    constexpr std::string_view appId = TELVORIA_APP_ID;
    constexpr std::string_view suffix = ".poc";
    if (appId.size() > suffix.size() && appId.substr(appId.size() - suffix.size()) == suffix) return true;
    const char* poc = std::getenv("TELVORIA_POC");
    return poc && std::string_view(poc) == "1";
}

RgbaImage rasterImage(double pointSize, Colour deep, Colour mid, Colour tip, Rendering rendering, double scale) {
    if (!(scale >= 1)) scale = 1;  // also NaN
    const double side = pointSize > 0 ? pointSize : 0;
    // The pixel side is the point size times scale rounded up, kept within 1..kMaxPixels: 18
    // points at scale 2 give 36, and a zero point size still gives 1.
    const int n = int(std::clamp(std::ceil(scale * side), 1.0, double(kMaxPixels)));

    RgbaImage out;
    out.width = out.height = n;
    out.pointSize = side;
    out.isTemplate = rendering == Rendering::templateImage;
    out.pixels.assign(size_t(n) * size_t(n) * 4, 0);

    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n));
    // A failed surface or a zero point size returns the fully transparent n x n buffer allocated
    // above.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS || side <= 0) return out;
    {
        // The context lives only in this block, so it is destroyed before the surface is flushed
        // and read.
        Context cr(cairo_create(surface.get()));
        cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_GOOD);
        const double pixelsPerPoint = n / side;
        // The negative y scale plus the translation by -side maps point y = 0 to pixel row n and y
        // = side to row 0, putting the origin at the bottom left.
        cairo_scale(cr.get(), pixelsPerPoint, -pixelsPerPoint);
        cairo_translate(cr.get(), 0, -side);
        drawColumns(cr.get(), side, {deep, mid, tip});
    }
    cairo_surface_flush(surface.get());

    // cairo keeps premultiplied ARGB in native 32-bit words.
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < n; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + ptrdiff_t(y) * stride);
        uint8_t* dst = out.pixels.data() + size_t(y) * size_t(n) * 4;
        for (int x = 0; x < n; ++x) {
            const uint32_t argb = row[x];
            // Bytes come out as R, G, B, A, still premultiplied, whatever the machine's byte
            // order.
            dst[4 * x + 0] = uint8_t(argb >> 16);
            dst[4 * x + 1] = uint8_t(argb >> 8);
            dst[4 * x + 2] = uint8_t(argb);
            dst[4 * x + 3] = uint8_t(argb >> 24);
        }
    }
    return out;
}

RgbaImage image(double pointSize, double scale) {
    if (isPocBuild()) return rasterImage(pointSize, deepPoc, lightPoc, white, Rendering::coloured, scale);
    return rasterImage(pointSize, {0, 0, 0, 1}, {0, 0, 0, 0.55}, {0, 0, 0, 0.35}, Rendering::templateImage, scale);
}

RgbaImage panelImage(double pointSize, double scale) {
    const bool poc = isPocBuild();
    return rasterImage(pointSize, poc ? deepPoc : deepBlue, poc ? lightPoc : lightBlue, white, Rendering::coloured,
                       scale);
}

bool writePng(const RgbaImage& image, const std::string& path) {
    if (image.empty()) return false;
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
    // cairo requires a flush before writing straight into surface memory and a mark_dirty
    // afterwards.
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < image.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + ptrdiff_t(y) * stride);
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = image.pixel(x, y);
            // The inverse of rasterImage's unpacking, so its premultiplied bytes round-trip
            // unchanged.
            row[x] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace telvoria::MenuWaveIcon
