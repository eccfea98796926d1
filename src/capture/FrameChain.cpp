#include "capture/FrameChain.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>

namespace telvoria {

namespace {

// Copies `r` (luma pixels, even edges) of an NV12 frame into another of the
// same size and format.
void copyRect(const Frame& from, Frame& to, const PixelRect& r) {
    const int x0 = std::clamp(r.x & ~1, 0, from.width());
    const int y0 = std::clamp(r.y & ~1, 0, from.height());
    const int x1 = std::clamp((r.x + r.width + 1) & ~1, x0, from.width());
    const int y1 = std::clamp((r.y + r.height + 1) & ~1, y0, from.height());
    if (x0 >= x1 || y0 >= y1) return;
    const PlaneView fromLuma = from.plane(0);
    const MutablePlaneView toLuma = to.mutablePlane(0);
    libyuv::CopyPlane(fromLuma.row(y0) + x0, fromLuma.bytesPerRow, toLuma.row(y0) + x0, toLuma.bytesPerRow, x1 - x0,
                      y1 - y0);
    const PlaneView fromChroma = from.plane(1);
    const MutablePlaneView toChroma = to.mutablePlane(1);
    const int cy0 = y0 / 2;
    const int cy1 = std::min((y1 + 1) / 2, fromChroma.height);
    libyuv::CopyPlane(fromChroma.row(cy0) + x0, fromChroma.bytesPerRow, toChroma.row(cy0) + x0,
                      toChroma.bytesPerRow, std::min(x1, 2 * fromChroma.width) - x0, cy1 - cy0);
}

}  // namespace

FrameChain::Start FrameChain::begin(FramePtr*& out) {
    current_ = -1;
    // The newest frame itself when nobody reads it: nothing to bring forward.
    if (newest_ >= 0 && !held(slots_[size_t(newest_)])) {
        current_ = newest_;
        out = &slots_[size_t(newest_)].frame;
        return Start::upToDate;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        // Only this thread hands out references to these frames, so a count
        // of one cannot grow behind our back.
        if (held(slot)) continue;
        current_ = int(i);
        out = &slot.frame;
        if (newest_ < 0 || !bringUpToDate(slot)) return Start::whole;
        return Start::upToDate;
    }
    return Start::allHeld;
}

bool FrameChain::held(const Slot& slot) {
    if (slot.frame && slot.frame.use_count() > 1) return true;
    // A consumer's last reads of a frame come before it lets go (the count
    // drops with release order), but use_count() reads the count relaxed:
    // this fence orders our writes to the frame after those reads.
    std::atomic_thread_fence(std::memory_order_acquire);
    return false;
}

bool FrameChain::bringUpToDate(Slot& slot) {
    const Frame& newest = *slots_[size_t(newest_)].frame;
    if (!slot.frame || slot.frame->width() != newest.width() || slot.frame->height() != newest.height() ||
        slot.frame->pixelFormat() != newest.pixelFormat()) {
        slot.frame = Frame::create(newest.width(), newest.height(), newest.pixelFormat());
        if (!slot.frame) return false;
        slot.unknown = true;
    }
    if (slot.unknown) {
        slot.stale.assign(1, PixelRect{0, 0, newest.width(), newest.height()});
    }
    for (const PixelRect& r : slot.stale) copyRect(newest, *slot.frame, r);
    slot.stale.clear();
    slot.unknown = false;
    return true;
}

void FrameChain::commit(const PixelRect& changed) {
    if (current_ < 0) return;
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (int(i) == current_ || slot.unknown || !slot.frame) continue;
        if (changed.width <= 0 || changed.height <= 0) continue;
        if (slot.stale.size() >= kMaxStaleRects) {
            slot.unknown = true;
            slot.stale.clear();
            continue;
        }
        slot.stale.push_back(changed);
    }
    Slot& written = slots_[size_t(current_)];
    written.stale.clear();
    written.unknown = false;
    newest_ = current_;
    current_ = -1;
}

void FrameChain::reset() {
    for (Slot& slot : slots_) {
        slot.stale.clear();
        slot.unknown = true;
    }
    newest_ = -1;
    current_ = -1;
}

}  // namespace telvoria
