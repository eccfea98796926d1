#pragma once
// What the session needs of a screen capture and of the display picker. The
// X11 backends implement these; the session and its tests never include an X
// header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/MediaTime.h"
#include "frame/ContentLayout.h"
#include "frame/Frame.h"
#include "protocol/DirtyRect.h"

namespace telvoria {

struct CaptureError {
    enum class Kind { sessionFailed, noDisplay, platform };
    Kind kind = Kind::platform;
    std::string text;
    // The text shown to the user and matched by the permission test.
    std::string description() const;
};

struct CaptureDisplay {
    uint32_t displayID = 0;
    int widthPoints = 0;
    int heightPoints = 0;
    double backingScale = 1.0;  // pixels per point
};

class ScreenCapturing {
public:
    virtual ~ScreenCapturing() = default;

    // Set by the owner after construction and before start; called on the
    // capture's own threads.
    std::function<void(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed)> onFrame;
    // Interleaved stereo float samples; valid only during the call.
    std::function<void(const float* samples, size_t count, MediaTime pts)> onAudio;
    std::function<void(const CaptureError& error)> onError;
    std::function<void(bool isProtected)> onContentProtected;
    bool skipLegacyDRMDetection = false;

    // Blocks until capturing runs, or returns why it could not start.
    virtual std::optional<CaptureError> start(uint32_t displayID) = 0;
    // Blocks until stopped; safe when never started.
    virtual void stop() = 0;
};

class ScreenCaptureFactory {
public:
    virtual ~ScreenCaptureFactory() = default;
    virtual std::shared_ptr<ScreenCapturing> make(int outputWidth, int outputHeight, bool captureAudio) = 0;
};

class ScreenPicker {
public:
    virtual ~ScreenPicker() = default;
    virtual std::variant<CaptureDisplay, CaptureError> mainDisplay() = 0;
};

// Stops the capture without letting a stuck stop hold the caller longer than
// timeoutMs; a stop still running then finishes in the background.
void stopCaptureBestEffort(std::shared_ptr<ScreenCapturing> capture, uint64_t timeoutMs);

}  // namespace telvoria
