/*
 * Reads one monitor with GetImage on each poll and turns it into a delivered NV12 frame at the
 * output size. capture() takes a pool slot, reads the monitor, and has changedSinceLast() compare
 * the pixels with the copy kept in lastImage_ to find the bounding box of what changed. It then
 * has normalise() convert the picture, maps that box onto the frame and hands frame and rectangles
 * to the sinks. lastImage_ is the state these methods share: it is filled by the first read,
 * patched on each later one, and cleared after a failed conversion so the next read counts as all
 * new.
 */
#include "GetImageSource.h"

#include <cstdlib>

#include <algorithm>
#include <cstring>

#include "capture/ChangedRects.h"
#include "core/Check.h"
#include "core/Log.h"
#include "frame/NV12CenterCrop.h"
#include "frame/Rounding.h"

namespace telvoria {

CaptureSourceKind GetImageSource::kind() {
    // The kind pairs the thread name suffix and the poll rate with setUp as the factory the loop
    // calls.
    return {TELVORIA_BUNDLE_PREFIX ".legacy-capture", kFramesPerSecond, &GetImageSource::setUp};
}

CaptureSourceKind::Made GetImageSource::setUp(const X11EventLoop& loop, const std::vector<X11Monitor>& monitors,
                                              uint32_t displayID, PixelSize output, CaptureSinks sinks) {
    auto failed = [](std::string text) { return CaptureError{CaptureError::Kind::sessionFailed, std::move(text)}; };
    // With an output of 1 x 1 both sides round to 0, so the check below fails the session.
    const PixelSize even{evenDown(output.width), evenDown(output.height)};
    if (even.width < 2 || even.height < 2) return failed("cannot add video output");
    const auto monitor = findMonitor(monitors, displayID);
    if (!monitor || monitor->width < 1 || monitor->height < 1) return failed("X11 screen input unavailable");
    // The line keeps its old shape: sizes are pixels, so the scale always reads 1.0.
    const std::string size = std::to_string(monitor->width) + "×" + std::to_string(monitor->height);
    Log::line("Telvoria legacy display pt " + size + " ×1.0 → " + size + "px scaleFactor=1.0");
    std::unique_ptr<GetImageSource> source(new GetImageSource(loop, *monitor, even, std::move(sinks)));
    Log::line("Telvoria legacy capture ON (X11 GetImage) target " + std::to_string(even.width) + "×" +
              std::to_string(even.height));
    return source;
}

FramePtr GetImageSource::normalise(const uint8_t* pixels, FramePtr& slot) {
    // The rows are taken as width * 4 bytes apart, the same tight packing that capture() checks
    // the reply length against.
    const BgraImage image{pixels, monitor_.width, monitor_.height, monitor_.width * 4};
    if (FramePtr letterboxed = converter_.convert(image, output_.width, output_.height, slot)) return letterboxed;
    // Letterboxing needs the picture to fit at least 1 x 1 pixels; a stretch
    // of the full-size frame covers whatever it could not.
    if (!fullSizeConverter_.convert(image, monitor_.width, monitor_.height, fullSize_)) return nullptr;
    return NV12CenterCrop::stretch(fullSize_, output_.width, output_.height, slot);
}

PixelRect GetImageSource::changedSinceLast(const uint8_t* pixels) {
    const int w = monitor_.width;
    const int h = monitor_.height;
    const size_t rowBytes = size_t(w) * 4;
    // The first read has nothing to compare with, so it keeps a copy and reports the whole monitor
    // as changed.
    if (lastImage_.empty()) {
        lastImage_.assign(pixels, pixels + rowBytes * size_t(h));
        return {0, 0, w, h};
    }
    auto row = [&](const uint8_t* image, int y) { return image + size_t(y) * rowBytes; };
    const uint8_t* last = lastImage_.data();
    int top = 0;
    while (top < h && std::memcmp(row(pixels, top), row(last, top), rowBytes) == 0) ++top;
    if (top == h) return {};
    // The scan from the bottom may stop at top, since that row is known to differ.
    int bottom = h - 1;
    while (bottom > top && std::memcmp(row(pixels, bottom), row(last, bottom), rowBytes) == 0) --bottom;
    // Columns: the first and last differing pixel over the changed rows.
    int left = w;
    int right = -1;
    for (int y = top; y <= bottom; ++y) {
        const uint8_t* now = row(pixels, y);
        const uint8_t* before = row(last, y);
        if (std::memcmp(now, before, rowBytes) == 0) continue;
        // Each row only searches left of the best column found so far, and from the right down to
        // the best right column. On a 100-wide monitor, row 5 differing at x 10..20 and row 6 at x
        // 3..50 give left 3 and right 50, so the result is {3, 5, 48, 2}.
        for (int x = 0; x < left; ++x) {
            if (std::memcmp(now + x * 4, before + x * 4, 4) != 0) {
                left = x;
                break;
            }
        }
        for (int x = w - 1; x > right; --x) {
            if (std::memcmp(now + x * 4, before + x * 4, 4) != 0) {
                right = x;
                break;
            }
        }
    }
    // Rows outside top..bottom already match, so copying only the changed band leaves lastImage_
    // equal to this read.
    for (int y = top; y <= bottom; ++y) std::memcpy(lastImage_.data() + size_t(y) * rowBytes, row(pixels, y), rowBytes);
    return {left, top, right - left + 1, bottom - top + 1};
}

CaptureResult GetImageSource::capture(MonoTime now) {
    TELVORIA_DCHECK_RUN_ON(&loop_);
    // A null slot means every pool buffer is held; the warning is logged for the first drop and
    // every 100th after it.
    FramePtr* slot = pool_.acquire();
    if (!slot) {
        if (++drops_ == 1 || drops_ % 100 == 0)
            Log::line("Telvoria legacy WARN: frame dropped, all buffers in use (drops=" + std::to_string(drops_) + ")");
        return CaptureResult::dropped;
    }
    xcb_connection_t* c = connection_.get();
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_.root(), int16_t(monitor_.x), int16_t(monitor_.y),
                      uint16_t(monitor_.width), uint16_t(monitor_.height), ~0u),
        &error);
    // The error is freed either way. A broken connection is reported apart from a failed read, so
    // the loop can tell the two apart.
    if (!reply) {
        std::free(error);
        return connection_.broken() ? CaptureResult::connectionLost : CaptureResult::failed;
    }
    // The product is formed in 64 bits so a large monitor cannot overflow it. A shorter reply
    // cannot hold the packed image that changedSinceLast() reads.
    const int64_t needed = int64_t(monitor_.width) * monitor_.height * 4;
    if (xcb_get_image_data_length(reply) < needed) {
        std::free(reply);
        return CaptureResult::failed;
    }
    const uint8_t* pixels = xcb_get_image_data(reply);
    // This must be read before changedSinceLast(), which fills lastImage_ on the first call.
    const bool first = lastImage_.empty();
    const PixelRect changed = changedSinceLast(pixels);
    if (changed.width <= 0) {
        std::free(reply);
        return CaptureResult::unchanged;
    }
    FramePtr frame = normalise(pixels, *slot);
    std::free(reply);
    if (!frame) {
        lastImage_.clear();  // the next read is delivered whole
        return CaptureResult::failed;
    }
    // The first frame is all new: no rectangles says so.
    changed_.clear();
    // The changed box is offset by the monitor's origin into root coordinates, to match the
    // monitor rectangle given beside it. fitRect places the picture within the frame for the
    // mapping.
    if (!first) {
        const PixelSize monitorSize{monitor_.width, monitor_.height};
        const PixelSize frameSize{frame->width(), frame->height()};
        mapChangedRects({{monitor_.x + changed.x, monitor_.y + changed.y, changed.width, changed.height}},
                        {monitor_.x, monitor_.y, monitor_.width, monitor_.height}, fitRect(monitorSize, frameSize),
                        frameSize, changed_);
    }

    ++sampleCounter_;
    // The first frame and every 120th are logged, which is one line every 4 s at kFramesPerSecond.
    if (sampleCounter_ == 1 || sampleCounter_ % 120 == 0) {
        Log::line("Telvoria legacy frame n=" + std::to_string(sampleCounter_) + " raw " +
                  std::to_string(monitor_.width) + "×" + std::to_string(monitor_.height) + " → " +
                  std::to_string(frame->width()) + "×" + std::to_string(frame->height()) +
                  " fmt=" + std::to_string(uint32_t(frame->pixelFormat())));
    }
    sinks_.deliver(frame, mediaTimeOf(now), changed_);
    return CaptureResult::delivered;
}

}  // namespace telvoria
