#pragma once
// What a running capture hands its frames and verdicts to: copies of the
// owner's callbacks taken at start, so the capture thread never reads the
// owner's members while the owner changes them, plus the owner's
// protected-content watch (absent when the owner runs its own detector).
// onError goes to the capture loop instead, which alone sees the connection.

#include <functional>
#include <memory>
#include <vector>

#include "capture/ContentProtectionWatch.h"
#include "capture/ScreenCapturing.h"

namespace telvoria {

struct CaptureSinks {
    std::function<void(const FramePtr&, MediaTime, const std::vector<RectF>&)> onFrame;
    std::function<void(bool)> onContentProtected;
    std::shared_ptr<ContentProtectionWatch> watch;

    static CaptureSinks of(const ScreenCapturing& capture, std::shared_ptr<ContentProtectionWatch> watch) {
        return {capture.onFrame, capture.onContentProtected,
                capture.skipLegacyDRMDetection ? nullptr : std::move(watch)};
    }

    // On the capture thread: the nearly-black test, then the frame.
    void deliver(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) const {
        if (watch) {
            if (auto verdict = watch->observe(*frame); verdict && onContentProtected) onContentProtected(*verdict);
        }
        if (onFrame) onFrame(frame, pts, changed);
    }
};

}  // namespace telvoria
