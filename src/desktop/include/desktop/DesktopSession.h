#pragma once
// The real parts a session streams with on a Linux desktop: the screen and
// the pointer through X11, or through the ScreenCast portal and PipeWire on a
// Wayland desktop; PulseAudio sound, the libavcodec/x264 encoders, Opus, and
// the screen-access hint. Both programs (telvoria-send and the tray
// application) build their session on this and add their own main queue,
// notifier and process-wide switches.

#include "core/SettingsStore.h"
#include "core/TaskQueue.h"
#include "session/SessionEnvironment.h"

#include <optional>
#include <string>

namespace telvoria {

// Where the screen and the pointer come from.
enum class CaptureBackend {
    x11,     // an X server ($DISPLAY)
    portal,  // the freedesktop ScreenCast portal and PipeWire
};

// The stored choice of the tray application; "auto" or absent: none.
inline constexpr const char* kCaptureBackendKey = "telvoria.captureBackend";

// "x11" or "portal"; nothing for anything else.
std::optional<CaptureBackend> parseCaptureBackend(const std::string& name);
const char* captureBackendName(CaptureBackend backend);

// `forced` when given, else the stored setting when it names one, else the
// portal on a Wayland session (WAYLAND_DISPLAY set or XDG_SESSION_TYPE
// wayland) and X11 elsewhere.
CaptureBackend chooseCaptureBackend(std::optional<CaptureBackend> forced, const SettingsStore* settings);

// Everything but the notifier, which each program chooses; the DRM test
// switch comes from TELVORIA_DRM_TEST.
// The backend is chosen as chooseCaptureBackend says and logged.
SessionEnvironment desktopSessionEnvironment(TaskQueuePtr mainQueue, std::shared_ptr<TaskQueueFactory> queues,
                                             std::shared_ptr<SettingsStore> settings,
                                             std::optional<CaptureBackend> forcedBackend = std::nullopt);

// Notices as log lines (the command-line program, or a desktop without a
// notification service).
class LogNotifier final : public UserNotifier {
public:
    void notify(const std::string& title, const std::string& body) override;
};


}  // namespace telvoria
