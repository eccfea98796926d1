/*
 * Produces the frame to send on. It is a copy of the source NV12 frame, with the protected-content
 * notice painted on while the detector reports active and, optionally, a debug outline. Copies go
 * into a small ring of reusable frames, so a frame still held downstream is never written. The
 * rendered notice is cached per frame size and language, so text is laid out again only when one
 * of those changes.
 */
#include "protect/ProtectedContentOverlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "NoticePainter.h"
#include "protect/ProtectedContentMessages.h"

namespace telvoria {

namespace {

constexpr uint8_t kOutlineLuma = 235;
constexpr int kOutlineWidth = 2;

// The examined window as a light frame, to see where the detector looks.
void outline(MutablePlaneView luma, const NormalizedRect& r) {
    // Fractions are clamped to 0..1 and rounded; for example, 0.375 of 1920 is column 720.
    const auto at = [](double fraction, int size) { return int(std::lround(std::clamp(fraction, 0.0, 1.0) * size)); };
    const int x0 = at(r.x, luma.width), x1 = at(r.x + r.w, luma.width);
    const int y0 = at(r.y, luma.height), y1 = at(r.y + r.h, luma.height);
    if (x1 <= x0 || y1 <= y0) return;
    for (int y = y0; y < y1; ++y) {
        // Only luma is written, so the chroma underneath is kept; a rectangle no more than twice
        // the outline width across is filled solid.
        const bool edgeRow = y < y0 + kOutlineWidth || y >= y1 - kOutlineWidth;
        for (int x = x0; x < x1; ++x)
            if (edgeRow || x < x0 + kOutlineWidth || x >= x1 - kOutlineWidth) luma.row(y)[x] = kOutlineLuma;
    }
}

}  // namespace

FramePtr ProtectedContentOverlay::copyNV12(const FramePtr& source, FramePtr& reuse) {
    // Only two-plane NV12 is copied; anything else makes apply pass the source through unchanged.
    if (!source || !isNV12(source->pixelFormat()) || source->planeCount() != 2) return nullptr;
    if (!reuse || reuse->width() != source->width() || reuse->height() != source->height() ||
        reuse->pixelFormat() != source->pixelFormat()) {
        FramePtr created = Frame::create(source->width(), source->height(), source->pixelFormat());
        if (!created) return nullptr;
        reuse = std::move(created);
    }
    for (int p = 0; p < 2; ++p) {
        const PlaneView src = source->plane(p);
        const MutablePlaneView dst = reuse->mutablePlane(p);
        if (!src.data || !dst.data) continue;
        // Each row copies the narrower of the two strides, and only for the rows both planes have.
        const size_t bytes = size_t(std::min(src.bytesPerRow, dst.bytesPerRow));
        for (int y = 0; y < std::min(src.height, dst.height); ++y) std::memcpy(dst.row(y), src.row(y), bytes);
    }
    return reuse;
}

FramePtr& ProtectedContentOverlay::freeSlot() {
    // A slot nobody else holds can be written; with every slot still out
    // (a stalled consumer) the oldest is replaced by a new frame on copy.
    for (size_t i = 0; i < slots_.size(); ++i) {
        FramePtr& slot = slots_[(nextSlot_ + i) % slots_.size()];
        // A use_count of 1 means only the ring holds the frame, so nothing downstream can see it
        // being overwritten.
        if (!slot || slot.use_count() == 1) {
            nextSlot_ = (nextSlot_ + i + 1) % slots_.size();
            return slot;
        }
    }
    FramePtr& oldest = slots_[nextSlot_];
    // Dropping the ring's reference leaves the consumer's frame intact and makes copyNV12 allocate
    // a new frame.
    oldest.reset();
    nextSlot_ = (nextSlot_ + 1) % slots_.size();
    return oldest;
}

FramePtr ProtectedContentOverlay::apply(const FramePtr& source, const ProtectedContentDetector::Metrics& metrics,
                                        Debug debug) {
    FramePtr copy = copyNV12(source, freeSlot());
    if (!copy) return source;
    const MutablePlaneView luma = copy->mutablePlane(0);
    const MutablePlaneView chroma = copy->mutablePlane(1);
    if (!luma.data || !chroma.data) return copy;

    if (metrics.active) {
        const NoticeLayout::Notice& notice =
            noticeFor(copy->width(), copy->height(), ProtectedContentMessages::language());
        NoticePainter::drawNotice(luma, chroma, notice);
    }
    // The outline is drawn after the notice so it stays visible over the panel.
    if (debug == Debug::on) outline(luma, metrics.centerNorm);
    return copy;
}

void ProtectedContentOverlay::blitMessage(MutablePlaneView luma, MutablePlaneView chroma,
                                          const NoticeLayout::Rect& panel, L10n::Language language) {
    // Renders the notice afresh on every call, without the cache that apply uses.
    NoticePainter::drawNotice(luma, chroma, NoticeLayout::renderNotice(panel, language));
}

const NoticeLayout::Notice& ProtectedContentOverlay::noticeFor(int frameW, int frameH, L10n::Language language) {
    // The notice is rendered again only when the frame size or language changes; the returned
    // reference stays valid until then.
    if (!notice_ || notice_->frameW != frameW || notice_->frameH != frameH || notice_->language != language) {
        notice_ = CachedNotice{frameW, frameH, language,
                               NoticeLayout::renderNotice(NoticeLayout::panelRect(frameW, frameH), language)};
    }
    return notice_->notice;
}

}  // namespace telvoria
