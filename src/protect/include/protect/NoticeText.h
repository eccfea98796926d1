#pragma once
// Text of the protected-content notice, laid out by pango and drawn by cairo
// into 8-bit grey bitmaps: white text on black, anti-aliased, wrapped at
// word boundaries. Sizes are in pixels (one point per pixel on a frame).
// Uses the thread's own pango font map, so any thread may call.

#include <string_view>

#include "icon/Bitmaps.h"

namespace telvoria::NoticeText {

enum class Weight { regular, semibold };
enum class Alignment { left, centre };

struct Style {
    double sizePx = 14;
    Weight weight = Weight::regular;
    Alignment alignment = Alignment::left;
    double whiteLevel = 1.0;  // the text's grey, 0..1
};

struct Extent {
    int width = 0;
    int height = 0;
    bool operator==(const Extent&) const = default;
};

// The text's size when wrapped to `boxWidth` pixels, rounded up: the widest
// line and the height of all lines, leading included. The height is not
// limited.
Extent measure(std::string_view text, const Style& style, int boxWidth);

// The text laid out across the bitmap's whole width (wrapped and aligned
// within it) from its top-left corner. An empty bitmap when the size is not
// positive or cairo cannot make the surface.
GreyBitmap render(std::string_view text, const Style& style, int width, int height);

}  // namespace telvoria::NoticeText
