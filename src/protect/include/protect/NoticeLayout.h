#pragma once
// Where the protected-content notice goes in a frame and the bitmaps it is
// made of: a black panel over the middle 70 % x 40 % of the frame (at least
// 320 x 160, so it may reach past a small frame's edges), the logo and the
// title side by side, the explanation centred below.

#include "core/L10n.h"
#include "icon/Bitmaps.h"
#include "protect/NoticeText.h"

namespace telvoria::NoticeLayout {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const Rect&) const = default;
};

// The panel in frame pixels; x and y are negative when the frame is smaller
// than the panel's minimum.
Rect panelRect(int frameW, int frameH);

struct Sizes {
    int pad = 0;
    int innerW = 0;
    int innerH = 0;
    double titleSize = 0;  // pixels
    double bodySize = 0;   // pixels
    int iconSize = 0;
    int gap = 0;
    bool operator==(const Sizes&) const = default;
};

Sizes sizesFor(int panelW, int panelH);

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Placement {
    Point icon;
    Point title;
    Point body;
    bool operator==(const Placement&) const = default;
};

// Positions in frame pixels of the icon, title and body whose measured
// extents are given (the body's width already limited to the inner box).
Placement place(const Rect& panel, const Sizes& sizes, NoticeText::Extent title, NoticeText::Extent body);

inline constexpr double kBodyWhite = 0.92;

// Everything drawn over the panel, at frame positions. An element that could
// not be drawn is an empty bitmap.
struct Notice {
    Rect panel;
    Sizes sizes;
    Placement placement;
    RgbaImage icon;
    GreyBitmap title;
    GreyBitmap body;
};

Notice renderNotice(const Rect& panel, L10n::Language language);

}  // namespace telvoria::NoticeLayout
