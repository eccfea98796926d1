#pragma once
// What a running capture hands its frames to: a copy of the owner's frame
// callback taken at start, so the capture thread never reads the owner's
// members while the owner changes them. onError goes to the capture loop
// instead, which alone sees the connection.
//
// There is no protected-content verdict here: an X server never blanks
// protected video in what it hands out, so a dark picture is just a dark
// picture (a film's night scene, a black terminal).

#include <functional>
#include <vector>

#include "media/ScreenCapture.h"

namespace telvoria {

struct CaptureSinks {
    std::function<void(const FramePtr&, MediaTime, const std::vector<RectF>&)> onFrame;

    static CaptureSinks of(const ScreenCapturing& capture) { return {capture.onFrame}; }

    // On the capture thread.
    void deliver(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) const {
        if (onFrame) onFrame(frame, pts, changed);
    }
};

}  // namespace telvoria
