/*
 * Lays out the protected-content notice. panelRect centres a panel in the frame, sizesFor derives
 * padding, text and icon sizes from the panel, place centres an icon-and-title row above the body,
 * and renderNotice measures the localized texts, places them and renders the images. Every size
 * derives from the panel, so the notice scales with the frame.
 */
#include "protect/NoticeLayout.h"

#include <algorithm>
#include <cmath>

#include "icon/MenuWaveIcon.h"
#include "protect/ProtectedContentMessages.h"

namespace telvoria::NoticeLayout {

namespace {

constexpr int kMinPanelW = 320;
constexpr int kMinPanelH = 160;
// Icons this small would be a smudge.
constexpr int kMinIconSize = 5;

NoticeText::Style titleStyle(const Sizes& s) {
    return {s.titleSize, NoticeText::Weight::semibold, NoticeText::Alignment::left, 1.0};
}
NoticeText::Style bodyStyle(const Sizes& s) {
    return {s.bodySize, NoticeText::Weight::regular, NoticeText::Alignment::centre, kBodyWhite};
}

}  // namespace

Rect panelRect(int frameW, int frameH) {
    // At least 70% by 40% of the frame and never below 320 by 160; for example, a 1280x720 frame
    // gives 896x288 at (192, 216). A frame smaller than the minimum gives a negative origin.
    const int w = std::max(int(0.7 * frameW), kMinPanelW);
    const int h = std::max(int(0.4 * frameH), kMinPanelH);
    return {(frameW - w) / 2, (frameH - h) / 2, w, h};
}

Sizes sizesFor(int panelW, int panelH) {
    Sizes s;
    const int shorter = std::min(panelW, panelH);
    // Padding is a twentieth of the shorter side, or 8 below 160; for example, 896x288 gives 14,
    // leaving 868x260 inside.
    s.pad = shorter < 160 ? 8 : shorter / 20;
    s.innerW = std::max(panelW - 2 * s.pad, 32);
    s.innerH = std::max(panelH - 2 * s.pad, 32);
    // Title and body sizes scale with panel height, with floors of 18 and 14. At 288 tall the
    // title is 23.04, the body floors to 14, and the icon and gap become 28 and 8.
    s.titleSize = std::max(0.08 * panelH, 18.0);
    s.bodySize = std::max(0.045 * panelH, 14.0);
    s.iconSize = int(std::lround(1.2 * s.titleSize));
    s.gap = int(std::lround(0.35 * s.titleSize));
    return s;
}

Placement place(const Rect& panel, const Sizes& s, NoticeText::Extent title, NoticeText::Extent body) {
    const int rowH = std::max(s.iconSize, title.height);
    const int totalH = rowH + s.gap + body.height;
    // When the content is taller than the inner box, the offset clamps to 0, so the block starts
    // at the top padding.
    const int top = panel.y + s.pad + std::max(s.innerH - totalH, 0) / 2;
    const int rowW = s.iconSize + s.gap + title.width;
    const int rowLeft = panel.x + s.pad + std::max(s.innerW - rowW, 0) / 2;
    Placement p;
    // Icon and title are each centred vertically in the row, whose height is the taller of the
    // two.
    p.icon = {rowLeft, top + (rowH - s.iconSize) / 2};
    p.title = {rowLeft + s.iconSize + s.gap, top + (rowH - title.height) / 2};
    // The body is centred horizontally on its own and sits one gap below the row.
    p.body = {panel.x + s.pad + std::max(s.innerW - body.width, 0) / 2, top + rowH + s.gap};
    return p;
}

Notice renderNotice(const Rect& panel, L10n::Language language) {
    Notice n;
    n.panel = panel;
    n.sizes = sizesFor(panel.w, panel.h);
    const std::string_view title = ProtectedContentMessages::title(language);
    const std::string_view body = ProtectedContentMessages::body(language);

    const NoticeText::Extent titleExtent = NoticeText::measure(title, titleStyle(n.sizes), n.sizes.innerW);
    NoticeText::Extent bodyExtent = NoticeText::measure(body, bodyStyle(n.sizes), n.sizes.innerW);
    // The measured width can exceed the wrap width; clamping it keeps the body's centring inside
    // the inner box.
    bodyExtent.width = std::min(bodyExtent.width, n.sizes.innerW);
    n.placement = place(panel, n.sizes, titleExtent, bodyExtent);

    // The logo is drawn at one pixel per point: the frame is the screen here.
    if (n.sizes.iconSize >= kMinIconSize) n.icon = MenuWaveIcon::panelImage(n.sizes.iconSize, 1.0);
    // A little margin around each text so anti-aliased edges are not cut.
    n.title = NoticeText::render(title, titleStyle(n.sizes), std::max(titleExtent.width + 4, 8),
                                 std::max(titleExtent.height + 4, 8));
    // The body gets twice the title's margin around its measured extent, and both images are at
    // least 8 by 8 pixels.
    n.body = NoticeText::render(body, bodyStyle(n.sizes), std::max(bodyExtent.width + 8, 8),
                                std::max(bodyExtent.height + 8, 8));
    return n;
}

}  // namespace telvoria::NoticeLayout
