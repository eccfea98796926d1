#pragma once
// The real parts a session streams with on an X11 desktop: X11 capture with
// PulseAudio sound, the libavcodec/x264 encoders, Opus, the X11 pointer, and
// the screen-access hint. Both programs (telvoria-send and the tray
// application) build their session on this and add their own main queue,
// notifier and process-wide switches.

#include "core/SettingsStore.h"
#include "core/TaskQueue.h"
#include "session/SessionEnvironment.h"

namespace telvoria {

// Everything but the notifier, which each program chooses; the DRM test
// switch comes from TELVORIA_DRM_TEST.
SessionEnvironment desktopSessionEnvironment(TaskQueuePtr mainQueue, std::shared_ptr<TaskQueueFactory> queues,
                                             std::shared_ptr<SettingsStore> settings);

// Notices as log lines (the command-line program, or a desktop without a
// notification service).
class LogNotifier final : public UserNotifier {
public:
    void notify(const std::string& title, const std::string& body) override;
};


}  // namespace telvoria
