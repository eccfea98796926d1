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
#include "core/Time.h"
#include "frame/ContentLayout.h"
#include "frame/Frame.h"
#include "media/DirtyRect.h"

namespace telvoria {

// Why a capture could not start or stopped. The kind decides what the user
// is shown (a missing authorisation sends them to the access hint); the
// message says what happened, for the status line and the log.
struct CaptureError {
    enum class Kind {
        accessDenied,       // the X server refused us for lack of authorisation
        serverUnavailable,  // no X server answers, or it refuses for another reason
        noDisplay,          // connected, but no usable screen or monitor
        connectionLost,     // the X server went away while capturing
        sessionFailed,      // the server lacks what the capture needs, or a resource failed
    };
    Kind kind = Kind::sessionFailed;
    std::string message;

    static const char* kindName(Kind kind);
};

// The display a run captures: its id and its size in the monitor's own
// pixels, as the windowing system reports them (never below 1 by 1).
struct CaptureDisplay {
    uint32_t displayID = 0;
    PixelSize size;
};

// Receives what a capture produces, on the capture's own threads.
class ScreenCaptureSink {
public:
    virtual ~ScreenCaptureSink() = default;
    // A frame, handed on by reference: a capture never writes a frame again
    // while anyone else holds it, so a sink may keep it as long as it likes
    // (the capture drops frames once all its buffers are held).
    virtual void frameCaptured(const FramePtr& frame, MediaTime pts, const std::vector<RectF>& changed) = 0;
    // Interleaved stereo float samples of the system sound, when the capture
    // carries it; valid only during the call.
    virtual void soundCaptured(const float* samples, size_t count, MediaTime pts) {
        (void)samples;
        (void)count;
        (void)pts;
    }
    // The capture stopped on its own (the display went away, say).
    virtual void captureFailed(const CaptureError& error) = 0;
    // The screen changed under the capture (its resolution, the monitors,
    // which one is primary): what it captures is no longer the main display
    // as it was when started. Called once; the owner restarts the capture
    // for the new layout.
    virtual void screenChanged() {}
};

class ScreenCapturing {
public:
    virtual ~ScreenCapturing() = default;

    // Blocks until capturing runs, or returns why it could not start. What
    // it captures goes to `sink`, kept until stop (none: dropped).
    virtual std::optional<CaptureError> start(uint32_t displayID, std::shared_ptr<ScreenCaptureSink> sink) = 0;
    // Blocks until stopped; safe when never started. No sink call begins after it returns
    // (one running on the capture's own thread may be what called it).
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
// `timeout`; a stop still running then finishes in the background.
void stopCaptureBestEffort(std::shared_ptr<ScreenCapturing> capture, Duration timeout);

}  // namespace telvoria
