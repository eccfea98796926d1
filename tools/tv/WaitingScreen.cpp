/*
 * Draws the TV's own images with Cairo and Pango on ARGB32 image surfaces and copies them out as
 * BgraImage rows without stride padding. paintWaitingScreen fills a dark background and stacks
 * centred lines downward from three tenths of the height. paintNotice measures its text on a 1×1
 * scratch surface, then draws a translucent rounded label of exactly that size plus padding. Each
 * call creates and frees its own surfaces, contexts and layouts, so calls share no state.
 */
#include "WaitingScreen.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace telvoria::tv {

namespace {

BgraImage fromSurface(cairo_surface_t* surface) {
    // The flush makes Cairo finish pending drawing into the surface's memory before its bytes are
    // read.
    cairo_surface_flush(surface);
    BgraImage image;
    image.width = cairo_image_surface_get_width(surface);
    image.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const uint8_t* data = cairo_image_surface_get_data(surface);
    image.bgra.resize(size_t(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
        // Rows are copied one at a time because Cairo's stride may be wider than width × 4; the
        // result is packed tightly.
        std::memcpy(image.bgra.data() + size_t(y) * image.width * 4, data + size_t(y) * stride, size_t(image.width) * 4);
    }
    return image;
}

// The caller owns the returned layout and must release it with g_object_unref.
PangoLayout* layoutFor(cairo_t* cr, const std::string& text, int pixelSize, bool bold, int maxWidth) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, double(pixelSize) * PANGO_SCALE);
    if (bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    // With a width set, text longer than maxWidth ends in an ellipsis on one line instead of
    // overflowing, and alignment centres it within that width.
    pango_layout_set_width(layout, maxWidth * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    return layout;
}

// Draws one centred line with its top at y; returns its height.
int drawLine(cairo_t* cr, int width, int y, const std::string& text, int pixelSize, bool bold, double grey) {
    // Example: width 1920 gives a margin of 120 and a 1680-pixel text box starting at x = 120, so
    // centring in the box centres on the screen.
    const int margin = width / 16;
    PangoLayout* layout = layoutFor(cr, text, pixelSize, bold, width - 2 * margin);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_move_to(cr, margin, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return h;
}

}  // namespace

BgraImage paintWaitingScreen(int width, int height, const std::string& name, const std::string& address,
                             const std::string& waiting) {
    // A zero or negative window size still yields a valid 1×1 surface.
    width = std::max(width, 1);
    height = std::max(height, 1);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.07, 0.09, 0.12);
    cairo_paint(cr);
    // Sizes follow the screen's height: the name takes a tenth of it, which
    // reads from across a room on any TV.
    const int nameSize = std::max(16, height / 10);
    const int lineSize = std::max(10, height / 20);
    // Example: height 1080 gives a 108-pixel name, 54-pixel lines, and the name's top at y = 324.
    int y = height * 3 / 10;
    y += drawLine(cr, width, y, name, nameSize, true, 1.0);
    y += lineSize;
    y += drawLine(cr, width, y, waiting, lineSize, false, 0.85);
    y += lineSize / 2;
    // No line follows the address, so its returned height is not needed.
    if (!address.empty()) drawLine(cr, width, y, address, lineSize, false, 0.6);
    cairo_destroy(cr);
    BgraImage image = fromSurface(surface);
    cairo_surface_destroy(surface);
    return image;
}

BgraImage paintNotice(int screenHeight, const std::string& text) {
    // Example: a 1080-pixel screen gives 27-pixel text and a padding of 13.
    const int size = std::max(10, screenHeight / 40);
    // Measure on a scratch surface, then draw on one of the right size.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    PangoLayout* layout = layoutFor(measure, text, size, false, size * 60);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);

    const int pad = size / 2;
    const int width = w + 2 * pad, height = h + 2 * pad;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    const double r = pad;
    cairo_new_sub_path(cr);
    // Four quarter arcs of radius pad, clockwise from the top-right corner, form the rounded
    // rectangle; close_path joins them.
    cairo_arc(cr, width - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, width - r, height - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, height - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
    cairo_fill(cr);
    layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, double(size) * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, pad, pad);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_destroy(cr);
    BgraImage image = fromSurface(surface);
    cairo_surface_destroy(surface);
    return image;
}

}  // namespace telvoria::tv
