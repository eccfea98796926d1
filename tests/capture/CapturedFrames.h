#pragma once
// What the X11 capture tests keep of delivered frames, and the pictures they
// draw to check them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "XvfbServer.h"
#include "media/ScreenCapture.h"
#include "x11/X11ScreenPicker.h"
#include "frame/ContentLayout.h"

namespace telvoria::test {

using namespace std::chrono_literals;

// What a test keeps of each delivered frame: pool frames go back at once.
struct Captured {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> luma;    // tightly packed
    std::vector<uint8_t> chroma;  // tightly packed, width bytes a row
    std::vector<RectF> changed;
    std::chrono::steady_clock::time_point arrivedAt;
    uint8_t lumaAt(int x, int y) const { return luma[size_t(y) * size_t(width) + size_t(x)]; }
};

class FrameLog {
public:
    // Where a capture delivers into this log. keep: how many of the latest
    // frames the log holds on to, as a slow consumer would (the capture must
    // then write the next ones elsewhere). The log must outlive the capture's run.
    std::shared_ptr<ScreenCaptureSink> sink(size_t keep = 0) {
        keep_ = keep;
        struct Forward final : ScreenCaptureSink {
            FrameLog& log;
            explicit Forward(FrameLog& l) : log(l) {}
            void frameCaptured(const FramePtr& frame, MediaTime, const std::vector<RectF>& changed) override {
                log.onFrame(frame, changed);
            }
            void captureFailed(const CaptureError& error) override { log.onError(error); }
        };
        return std::make_shared<Forward>(*this);
    }
    void onFrame(const FramePtr& frame, const std::vector<RectF>& changed) {
        Captured c;
        c.width = frame->width();
        c.height = frame->height();
        const PlaneView luma = frame->plane(0);
        c.luma.resize(size_t(c.width) * size_t(c.height));
        for (int y = 0; y < c.height; ++y) std::copy_n(luma.row(y), c.width, c.luma.begin() + ptrdiff_t(y) * c.width);
        const PlaneView chroma = frame->plane(1);
        c.chroma.resize(size_t(c.width) * size_t(c.height / 2));
        for (int y = 0; y < c.height / 2; ++y)
            std::copy_n(chroma.row(y), c.width, c.chroma.begin() + ptrdiff_t(y) * c.width);
        c.changed = changed;
        c.arrivedAt = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(c));
        if (keep_ > 0) {
            held_.push_back(frame);
            if (held_.size() > keep_) held_.erase(held_.begin());
        }
        cv_.notify_all();
    }
    void onError(const CaptureError& error) {
        std::lock_guard lock(mutex_);
        errors_.push_back(error.message);
        cv_.notify_all();
    }
    // False when fewer than n frames came within the timeout.
    bool waitFrames(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }
    // The index of the first frame from `from` on that `matches`, once it came;
    // nothing when none did within the timeout.
    std::optional<size_t> waitForFrame(const std::function<bool(const Captured&)>& matches, size_t from = 0,
                                       std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<size_t> found;
        cv_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < frames_.size() && !found; ++i) {
                if (matches(frames_[i])) found = i;
            }
            return found.has_value();
        });
        return found;
    }
    bool waitError(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    Captured frame(size_t index) {
        std::lock_guard lock(mutex_);
        return frames_.at(index);
    }
    Captured last() {
        std::lock_guard lock(mutex_);
        return frames_.back();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Captured> frames_;
    std::vector<FramePtr> held_;
    size_t keep_ = 0;
    std::vector<std::string> errors_;
};

// Whether the frame reports the point (frame pixels) as changed.
inline bool reportsChangeAt(const Captured& frame, double x, double y) {
    return std::any_of(frame.changed.begin(), frame.changed.end(), [&](const RectF& r) {
        return r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
    });
}

// BT.601 video-range luma of a grey, as the converter computes it.
inline int lumaOfGrey(int g) { return ((66 * g + 129 * g + 25 * g + 128) >> 8) + 16; }

// An 8 x 8 grid of greys where neighbours differ both ways, so a picture
// that is shifted, flipped or scaled wrongly by a cell shows.
constexpr int kCells = 8;
inline int cellGrey(int column, int row) { return ((column * 3 + row * 5) % kCells) * 36; }
inline void drawGrid(XPainter& painter, int width, int height) {
    for (int row = 0; row < kCells; ++row) {
        for (int column = 0; column < kCells; ++column) {
            const int x0 = column * width / kCells;
            const int y0 = row * height / kCells;
            const uint32_t g = uint32_t(cellGrey(column, row));
            painter.fill(x0, y0, (column + 1) * width / kCells - x0, (row + 1) * height / kCells - y0,
                         g << 16 | g << 8 | g);
        }
    }
    painter.sync();
}

// Every cell's centre lands where `picture` says, with its grey; the bars
// around the picture are video black.
inline void expectGrid(const Captured& frame, PixelSize display, PixelRect picture) {
    for (int row = 0; row < kCells; ++row) {
        for (int column = 0; column < kCells; ++column) {
            const double sx = (column + 0.5) * display.width / kCells;
            const double sy = (row + 0.5) * display.height / kCells;
            const int x = picture.x + int(sx * picture.width / display.width);
            const int y = picture.y + int(sy * picture.height / display.height);
            ASSERT_NEAR(frame.lumaAt(x, y), lumaOfGrey(cellGrey(column, row)), 3)
                << "cell " << column << "," << row << " at " << x << "," << y;
        }
    }
    if (picture.x >= 4) {
        EXPECT_EQ(frame.lumaAt(picture.x / 2, frame.height / 2), 16);
    }
    if (picture.y >= 4) {
        EXPECT_EQ(frame.lumaAt(frame.width / 2, picture.y / 2), 16);
    }
}

inline uint32_t mainDisplayID(const std::string& display) {
    auto picked = X11ScreenPicker(display).mainDisplay();
    if (auto* error = std::get_if<CaptureError>(&picked)) ADD_FAILURE() << error->message;
    return std::get<CaptureDisplay>(picked).displayID;
}

}  // namespace telvoria::test
