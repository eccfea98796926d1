#include "ShmDamageSource.h"

#include <xcb/shm.h>

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdlib>

#include "ChangedRects.h"
#include "core/Log.h"

namespace telvoria {

std::variant<std::unique_ptr<ShmDamageSource>, CaptureError> ShmDamageSource::create(const X11Connection& connection,
                                                                                   const X11Monitor& monitor,
                                                                                   PixelSize output,
                                                                                   CaptureSinks sinks) {
    auto failed = [](std::string text) { return CaptureError{CaptureError::Kind::sessionFailed, std::move(text)}; };
    if (output.width < 2 || output.height < 2) return failed("output size too small");
    if (monitor.width < 1 || monitor.height < 1) return failed("display has no pixels");
    std::unique_ptr<ShmDamageSource> source(new ShmDamageSource(connection, monitor, output, std::move(sinks)));
    source->shm_ = ShmSegment::attach(connection.get(), size_t(monitor.width) * size_t(monitor.height) * 4);
    if (!source->shm_) return failed("MIT-SHM segment could not be attached");
    source->damage_ = DamageTracker::create(connection);
    if (!source->damage_) return failed("DAMAGE extension unavailable");
    return source;
}

void ShmDamageSource::handleEvent(const xcb_generic_event_t* event) {
    if (damage_->isDamageEvent(event)) pending_ = true;
}

namespace {

// The smallest rectangle with even edges, in monitor pixels, that holds every
// damaged pixel of the monitor (NV12 chroma covers 2x2 blocks). Empty when
// nothing on the monitor was damaged.
PixelRect evenDamageBounds(const std::vector<PixelRect>& damage, const PixelRect& monitor) {
    int x0 = monitor.width, y0 = monitor.height, x1 = 0, y1 = 0;
    for (const PixelRect& d : damage) {
        const int left = std::max(d.x - monitor.x, 0);
        const int top = std::max(d.y - monitor.y, 0);
        const int right = std::min(d.x + d.width - monitor.x, monitor.width);
        const int bottom = std::min(d.y + d.height - monitor.y, monitor.height);
        if (left >= right || top >= bottom) continue;
        x0 = std::min(x0, left);
        y0 = std::min(y0, top);
        x1 = std::max(x1, right);
        y1 = std::max(y1, bottom);
    }
    if (x0 >= x1 || y0 >= y1) return {0, 0, 0, 0};
    x0 &= ~1;
    y0 &= ~1;
    x1 = std::min((x1 + 1) & ~1, monitor.width);
    y1 = std::min((y1 + 1) & ~1, monitor.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

bool ShmDamageSource::readImage(const PixelRect& area) {
    xcb_connection_t* c = connection_.get();
    xcb_generic_error_t* error = nullptr;
    auto* image = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, connection_.root(), int16_t(monitor_.x + area.x), int16_t(monitor_.y + area.y),
                          uint16_t(area.width), uint16_t(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(), 0),
        &error);
    std::free(error);
    const bool read = image != nullptr;
    std::free(image);
    return read;
}

std::optional<CaptureResult> ShmDamageSource::takeChanges(PixelRect picture, PixelSize frameSize) {
    pending_ = false;
    // Damage first: whatever is drawn while we read the image raises a new
    // event, so the next frame picks it up.
    if (!damage_->take(damageRects_)) return CaptureResult::connectionLost;
    if (firstFrame_) {
        changed_.assign(1, RectF{0, 0, double(frameSize.width), double(frameSize.height)});
        return std::nullopt;
    }
    mapChangedRects(damageRects_, monitorRect(), picture, frameSize, changed_);
    if (changed_.empty()) return CaptureResult::unchanged;  // drawing on another monitor
    return std::nullopt;
}

CaptureResult ShmDamageSource::readFailure() const {
    return connection_.broken() ? CaptureResult::connectionLost : CaptureResult::failed;
}

CaptureResult ShmDamageSource::deliver(const FramePtr& frame, uint64_t nowUs) {
    firstFrame_ = false;
    sinks_.deliver(frame, MediaTime{int64_t(nowUs), 1'000'000}, changed_);
    return CaptureResult::delivered;
}

CaptureResult ShmDamageSource::capture(uint64_t nowUs) {
    const PixelSize frameSize{output_.width & ~1, output_.height & ~1};
    if (monitor_.width == frameSize.width && monitor_.height == frameSize.height) return captureFullSize(nowUs);
    // The slot before the damage: a dropped frame leaves the damage on the
    // server, so the retry still knows what changed.
    FramePtr* slot = pool_.acquire();
    if (!slot) {
        if (++drops_ == 1 || drops_ % 100 == 0)
            Log::line("Telvoria capture WARN: frame dropped, all buffers in use (drops=" + std::to_string(drops_) + ")");
        return CaptureResult::dropped;
    }
    if (auto nothing = takeChanges(fitRect({monitor_.width, monitor_.height}, frameSize), frameSize)) return *nothing;
    if (!readImage({0, 0, monitor_.width, monitor_.height})) return readFailure();
    const BgraImage bgra{shm_->data(), monitor_.width, monitor_.height, monitor_.width * 4};
    const FramePtr frame = converter_.convert(bgra, output_.width, output_.height, *slot);
    if (!frame) return CaptureResult::failed;
    return deliver(frame, nowUs);
}

// The monitor at its own size: one frame is kept and only the damaged part of
// it is read and converted again, which at 1920x1080 saves the X server a
// 8 MB copy and us a whole-frame conversion for every small change. The kept
// frame is rewritten only while nobody else holds it; a consumer that keeps
// it makes the next frame a whole new one.
CaptureResult ShmDamageSource::captureFullSize(uint64_t nowUs) {
    const PixelRect wholeMonitor{0, 0, monitor_.width, monitor_.height};
    if (auto nothing = takeChanges(wholeMonitor, {monitor_.width, monitor_.height})) return *nothing;
    if (canvas_ && canvas_.use_count() > 1) canvas_.reset();
    const bool whole = firstFrame_ || !canvas_;
    const PixelRect area = whole ? wholeMonitor : evenDamageBounds(damageRects_, monitorRect());
    if (area.width <= 0 || area.height <= 0) return CaptureResult::unchanged;
    if (!readImage(area)) {
        canvas_.reset();  // the damage is spent: the next frame is read whole
        return readFailure();
    }

    if (whole) {
        const BgraImage bgra{shm_->data(), monitor_.width, monitor_.height, monitor_.width * 4};
        if (!converter_.convert(bgra, monitor_.width, monitor_.height, canvas_)) return CaptureResult::failed;
    } else {
        MutablePlaneView luma = canvas_->mutablePlane(0);
        MutablePlaneView chroma = canvas_->mutablePlane(1);
        libyuv::ARGBToNV12(shm_->data(), area.width * 4, luma.row(area.y) + area.x, luma.bytesPerRow,
                           chroma.row(area.y / 2) + area.x, chroma.bytesPerRow, area.width, area.height);
    }
    return deliver(canvas_, nowUs);
}

}  // namespace telvoria
