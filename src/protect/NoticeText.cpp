/*
 * Turns notice text into greyscale coverage bitmaps with Pango and Cairo. measure lays the text
 * out on a throwaway 1 x 1 surface to get its pixel extent. render lays it out again, with the
 * same style and wrap width, on an A8 surface of the requested size and copies the coverage out
 * row by row. Both go through makeLayout, so wrapping and metrics agree between the two. Every
 * Cairo and Pango object is held by Owned, so it is released on each return path.
 */
#include "protect/NoticeText.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace telvoria::NoticeText {

namespace {

// Bitmaps beyond this side are refused rather than allocated.
constexpr int kMaxSide = 16384;
constexpr const char* kFamily = "DejaVu Sans";

// Holds one deleter overload per Cairo and Pango handle type, so a single unique_ptr alias covers
// them all.
struct Unref {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(cairo_t* c) const { cairo_destroy(c); }
    void operator()(PangoLayout* l) const { g_object_unref(l); }
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
    void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

// A layout for `cr` in the style: grey anti-aliasing and unhinted metrics,
// so a text measures the same wherever it is drawn.
Owned<PangoLayout> makeLayout(cairo_t* cr, std::string_view text, const Style& style, int width) {
    Owned<PangoLayout> layout(pango_cairo_create_layout(cr));
    Owned<cairo_font_options_t> options(cairo_font_options_create());
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
    PangoContext* context = pango_layout_get_context(layout.get());
    pango_cairo_context_set_font_options(context, options.get());
    // Tells the layout that its context's font options changed, so the new options apply to this
    // layout.
    pango_layout_context_changed(layout.get());

    Owned<PangoFontDescription> font(pango_font_description_new());
    pango_font_description_set_family(font.get(), kFamily);
    pango_font_description_set_weight(font.get(),
                                      style.weight == Weight::semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
    // The size in pixels is clamped to 1..1000 and converted to Pango units; for example, 24 px
    // becomes 24 * PANGO_SCALE.
    pango_font_description_set_absolute_size(font.get(), std::clamp(style.sizePx, 1.0, 1000.0) * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD);
    // The wrap width is in Pango units and is never below 1 pixel, even for a zero or negative
    // width.
    pango_layout_set_width(layout.get(), std::max(width, 1) * PANGO_SCALE);
    pango_layout_set_alignment(layout.get(),
                               style.alignment == Alignment::centre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    pango_layout_set_text(layout.get(), text.data(), int(text.size()));
    return layout;
}

}  // namespace

Extent measure(std::string_view text, const Style& style, int boxWidth) {
    // Only layout metrics are needed here, so the smallest surface serves as the target.
    Owned<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1));
    Owned<cairo_t> cr(cairo_create(surface.get()));
    // Left-aligned, so the extent is the widest line whatever the alignment.
    Style left = style;
    left.alignment = Alignment::left;
    Owned<PangoLayout> layout = makeLayout(cr.get(), text, left, boxWidth);
    PangoRectangle logical{};
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    // Logical extents are rounded up to whole pixels; for example, 10241 Pango units with
    // PANGO_SCALE 1024 gives 11.
    return {int(std::ceil(double(logical.width) / PANGO_SCALE)), int(std::ceil(double(logical.height) / PANGO_SCALE))};
}

GreyBitmap render(std::string_view text, const Style& style, int width, int height) {
    GreyBitmap out;
    // A non-positive side, or one above kMaxSide, gives an empty bitmap, which the notice treats
    // as an element not drawn.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return out;
    Owned<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return out;
    {
        // The context and layout live only in this block, so they are destroyed before the surface
        // is flushed and its data read.
        Owned<cairo_t> cr(cairo_create(surface.get()));
        Owned<PangoLayout> layout = makeLayout(cr.get(), text, style, width);
        // Only coverage is kept (A8), so the grey level is the source's alpha.
        cairo_set_source_rgba(cr.get(), 1, 1, 1, std::clamp(style.whiteLevel, 0.0, 1.0));
        cairo_move_to(cr.get(), 0, 0);
        pango_cairo_show_layout(cr.get(), layout.get());
    }
    // Cairo requires a flush before its image data is read directly.
    cairo_surface_flush(surface.get());
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t(width) * size_t(height));
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    // Rows are copied one at a time because Cairo's stride can exceed the width; the output is
    // packed at exactly width bytes per row.
    for (int y = 0; y < height; ++y)
        std::memcpy(out.pixels.data() + size_t(y) * size_t(width), data + ptrdiff_t(y) * stride, size_t(width));
    return out;
}

}  // namespace telvoria::NoticeText
