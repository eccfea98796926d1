#pragma once
// What a running capture hands its frames to: the sink given at start, kept
// by the capture thread's own parts. Errors go through the capture loop
// instead, which alone sees the connection.
//
// There is no protected-content verdict here: an X server never blanks
// protected video in what it hands out, so a dark picture is just a dark
// picture (a film's night scene, a black terminal).

#include <memory>
#include <vector>

#include "media/ScreenCapture.h"

namespace telvoria {

struct CaptureSinks {
    std::shared_ptr<ScreenCaptureSink> sink;

    // On the capture thread.
    void deliver(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) const {
        if (sink) sink->frameCaptured(frame, pts, changed);
    }
};

}  // namespace telvoria
