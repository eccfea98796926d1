/*
 * Command-line platform hooks: notifications become log lines, and a request for screen-access
 * settings logs how to give this user the X server instead of opening anything.
 */
#include "cli/CliPlatform.h"

#include "core/Log.h"

namespace telvoria {

void LogNotifier::notify(const std::string& title, const std::string& body) {
    Log::line("Telvoria notification: " + title + " — " + body);
}

void X11ScreenPermission::openSettings() {
    Log::line("Telvoria: screen access — run the sender in the desktop session of the user who owns "
              "$DISPLAY, or allow this user on the X server (xhost +SI:localuser:$USER) and check $XAUTHORITY");
}

}  // namespace telvoria
