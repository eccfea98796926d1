#pragma once
// Notices to the user as desktop notifications through the freedesktop
// notification service on the session bus. Without that service (or
// without a session bus) each notice becomes a log line instead. Main thread.

#include "session/SessionEnvironment.h"

namespace telvoria {

class DesktopNotifier final : public UserNotifier {
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";

    void notify(const std::string& title, const std::string& body) override;
    // Whether the service answers on the session bus now.
    static bool serviceAvailable();
};

}  // namespace telvoria
