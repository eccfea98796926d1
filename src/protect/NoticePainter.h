#pragma once
// Writes the protected-content notice into NV12 planes (BT.709 video range).
// Every write is clipped to the planes, so parts of the notice may lie
// outside the frame. Nothing is blended: a pixel is either written or left.

#include "frame/Frame.h"
#include "protect/NoticeLayout.h"

namespace telvoria::NoticePainter {

// Luma 16 over the panel and neutral chroma (128, 128) over every chroma
// pair the panel touches.
void fillPanel(MutablePlaneView luma, MutablePlaneView chroma, const NoticeLayout::Rect& panel);

// Icon pixels with alpha above 19 are converted from their premultiplied
// R, G, B; a later pixel of a 2 x 2 block overwrites the block's chroma.
void drawIcon(MutablePlaneView luma, MutablePlaneView chroma, const RgbaImage& icon, NoticeLayout::Point at);

// Grey values of 41 and more replace the luma; darker ones (anti-aliased
// fringes) leave the black panel showing. Chroma stays neutral.
void drawGrey(MutablePlaneView luma, const GreyBitmap& bitmap, NoticeLayout::Point at);

void drawNotice(MutablePlaneView luma, MutablePlaneView chroma, const NoticeLayout::Notice& notice);

}  // namespace telvoria::NoticePainter
