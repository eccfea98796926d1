#include "capture/ShmDamageSource.h"

#include <xcb/shm.h>

#include <cstdlib>

#include "capture/ChangedRects.h"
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

CaptureResult ShmDamageSource::capture(uint64_t nowUs) {
    // The slot before the damage: a dropped frame leaves the damage on the
    // server, so the retry still knows what changed.
    FramePtr* slot = pool_.acquire();
    if (!slot) {
        if (++drops_ == 1 || drops_ % 100 == 0)
            Log::line("Telvoria capture WARN: frame dropped, all buffers in use (drops=" + std::to_string(drops_) + ")");
        return CaptureResult::dropped;
    }
    pending_ = false;
    xcb_connection_t* c = connection_.get();
    // Damage first: whatever is drawn while we read the image raises a new
    // event, so the next frame picks it up.
    if (!damage_->take(damageRects_)) return CaptureResult::connectionLost;
    const PixelRect monitorRect{monitor_.x, monitor_.y, monitor_.width, monitor_.height};
    const PixelSize frameSize{output_.width & ~1, output_.height & ~1};
    const PixelRect picture = fitRect({monitor_.width, monitor_.height}, frameSize);
    if (firstFrame_) {
        changed_.assign(1, RectF{0, 0, double(frameSize.width), double(frameSize.height)});
    } else {
        mapChangedRects(damageRects_, monitorRect, picture, frameSize, changed_);
        if (changed_.empty()) return CaptureResult::unchanged;  // drawing on another monitor
    }

    xcb_generic_error_t* error = nullptr;
    auto* image = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, connection_.root(), int16_t(monitor_.x), int16_t(monitor_.y), uint16_t(monitor_.width),
                          uint16_t(monitor_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(), 0),
        &error);
    if (!image) {
        std::free(error);
        return connection_.broken() ? CaptureResult::connectionLost : CaptureResult::failed;
    }
    std::free(image);

    const BgraImage bgra{shm_->data(), monitor_.width, monitor_.height, monitor_.width * 4};
    const FramePtr frame = converter_.convert(bgra, output_.width, output_.height, *slot);
    if (!frame) return CaptureResult::failed;
    firstFrame_ = false;
    sinks_.deliver(frame, MediaTime{int64_t(nowUs), 1'000'000}, changed_);
    return CaptureResult::delivered;
}

}  // namespace telvoria
