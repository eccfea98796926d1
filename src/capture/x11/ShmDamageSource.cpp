#include "ShmDamageSource.h"

#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>

#include "capture/ChangedRects.h"
#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

CaptureSourceKind ShmDamageSource::kind() {
    return {TELVORIA_BUNDLE_PREFIX ".capture", kMaxFramesPerSecond, &ShmDamageSource::setUp};
}

CaptureSourceKind::Made ShmDamageSource::setUp(const X11EventLoop& loop, const std::vector<X11Monitor>& monitors,
                                               uint32_t displayID, PixelSize output, CaptureSinks sinks) {
    auto failed = [](std::string text) { return CaptureError{CaptureError::Kind::sessionFailed, std::move(text)}; };
    const auto monitor = findMonitor(monitors, displayID);
    if (!monitor) {
        Log::line("Telvoria capture: display " + std::to_string(displayID) + " not among the RandR monitors (have " +
                  monitorIdList(monitors) + ")");
        return failed("display " + std::to_string(displayID) + " not in RandR monitors");
    }
    if (output.width < 2 || output.height < 2) return failed("output size too small");
    if (monitor->width < 1 || monitor->height < 1) return failed("display has no pixels");
    std::unique_ptr<ShmDamageSource> source(new ShmDamageSource(loop, *monitor, output, std::move(sinks)));
    const X11Connection& connection = loop.connection();
    source->shm_ = ShmSegment::attach(connection.get(), size_t(monitor->width) * size_t(monitor->height) * 4);
    if (!source->shm_) return failed("MIT-SHM segment could not be attached");
    source->damage_ = DamageTracker::create(connection);
    if (!source->damage_) return failed("DAMAGE extension unavailable");
    source->partial_ = BgraToNV12::canUpdate({monitor->width, monitor->height}, output);
    return source;
}

bool ShmDamageSource::hasWork() const {
    TELVORIA_DCHECK_RUN_ON(&loop_);
    return pending_;
}

void ShmDamageSource::handleEvent(const xcb_generic_event_t* event) {
    TELVORIA_DCHECK_RUN_ON(&loop_);
    if (damage_->isDamageEvent(event) && !damage_->coveredByLastTake(event)) pending_ = true;
}

namespace {

// The smallest rectangle with edges on multiples of 4, in monitor pixels,
// that holds every damaged pixel of the monitor: NV12 chroma covers 2x2
// blocks, and a monitor halved into the frame makes one from each 4x4 block.
// Empty when nothing on the monitor was damaged.
PixelRect alignedDamageBounds(const std::vector<PixelRect>& damage, const PixelRect& monitor) {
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
    x0 &= ~3;
    y0 &= ~3;
    x1 = std::min((x1 + 3) & ~3, monitor.width);
    y1 = std::min((y1 + 3) & ~3, monitor.height);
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

CaptureResult ShmDamageSource::deliver(const FramePtr& frame, MonoTime now) {
    firstFrame_ = false;
    sinks_.deliver(frame, mediaTimeOf(now), changed_);
    return CaptureResult::delivered;
}

CaptureResult ShmDamageSource::capture(MonoTime now) {
    TELVORIA_DCHECK_RUN_ON(&loop_);
    const PixelSize frameSize{output_.width & ~1, output_.height & ~1};
    const PixelSize monitorSize{monitor_.width, monitor_.height};
    // The buffer before the damage: a dropped frame leaves the damage on the
    // server, so the retry still knows what changed.
    FramePtr* slot = nullptr;
    const FrameChain::Start start = frames_.begin(slot);
    if (start == FrameChain::Start::allHeld) {
        if (++drops_ == 1 || drops_ % 100 == 0)
            Log::line("Telvoria capture WARN: frame dropped, all buffers in use (drops=" + std::to_string(drops_) + ")");
        return CaptureResult::dropped;
    }
    if (auto nothing = takeChanges(fitRect(monitorSize, frameSize), frameSize)) return *nothing;
    if (firstFrame_ || start == FrameChain::Start::whole || !partial_ || !*slot) {
        return captureWhole(*slot, frameSize, now);
    }

    const PixelRect area = alignedDamageBounds(damageRects_, monitorRect());
    if (area.width <= 0 || area.height <= 0) return CaptureResult::unchanged;
    const auto written = readAndUpdate(area, **slot);
    if (const auto* failure = std::get_if<PartFailure>(&written)) {
        if (*failure == PartFailure::convert) return captureWhole(*slot, frameSize, now);
        frames_.reset();  // the damage is spent: the next frame is read whole
        return readFailure();
    }
    frames_.commit(std::get<PixelRect>(written));
    return deliver(*slot, now);
}

std::variant<PixelRect, ShmDamageSource::PartFailure> ShmDamageSource::readAndUpdate(const PixelRect& area,
                                                                                   Frame& frame) {
    const PixelSize monitorSize{monitor_.width, monitor_.height};
    const size_t rowBytes = size_t(area.width) * 4;
    // Band heights on multiples of 4 keep every band on whole blocks of a halving.
    const int bandRows = std::max(4, int(kBandBytes / rowBytes) & ~3);
    // The server flushes replies only once it has no request left to run, so
    // the next band is asked for as soon as the last one has arrived, and
    // converted while the server copies that next one. An area of one band
    // is one request, as a plain read.
    xcb_connection_t* c = connection_.get();
    auto ask = [&](int top) {
        const int rows = std::min(bandRows, area.height - top);
        const auto cookie = xcb_shm_get_image(c, connection_.root(), int16_t(monitor_.x + area.x),
                                              int16_t(monitor_.y + area.y + top), uint16_t(area.width),
                                              uint16_t(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(),
                                              uint32_t(size_t(top) * rowBytes));
        xcb_flush(c);
        return cookie;
    };
    PixelRect done{0, 0, 0, 0};
    xcb_shm_get_image_cookie_t cookie = ask(0);
    for (int top = 0; top < area.height; top += bandRows) {
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_shm_get_image_reply(c, cookie, &error);
        std::free(error);
        const bool read = reply != nullptr;
        std::free(reply);
        if (!read) return PartFailure::read;
        const bool more = top + bandRows < area.height;
        if (more) cookie = ask(top + bandRows);
        const PixelRect part{area.x, area.y + top, area.width, std::min(bandRows, area.height - top)};
        const auto written = converter_.update({shm_->data() + size_t(top) * rowBytes, part.width, part.height,
                                                int(rowBytes)},
                                               part, monitorSize, frame);
        if (!written) {
            if (more) xcb_discard_reply(c, cookie.sequence);  // the band asked for is not wanted any more
            return PartFailure::convert;
        }
        done = unite(done, *written);
    }
    return done;
}

CaptureResult ShmDamageSource::captureWhole(FramePtr& slot, PixelSize frameSize, MonoTime now) {
    if (!readImage({0, 0, monitor_.width, monitor_.height})) {
        frames_.reset();
        return readFailure();
    }
    const BgraImage bgra{shm_->data(), monitor_.width, monitor_.height, monitor_.width * 4};
    if (!converter_.convert(bgra, frameSize.width, frameSize.height, slot)) {
        frames_.reset();
        return CaptureResult::failed;
    }
    frames_.commit({0, 0, frameSize.width, frameSize.height});
    return deliver(slot, now);
}

}  // namespace telvoria
