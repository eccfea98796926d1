#include "desktop/DesktopSession.h"

#include <cstdlib>

#include "sound/opus/OpusStreamEncoder.h"
#include "sound/pulse/PulseAudioCapture.h"
#include "pointer/x11/X11PointerTrackerFactory.h"
#include "capture/x11/X11ScreenCaptureFactory.h"
#include "x11/X11ScreenPicker.h"
#include "core/Log.h"
#include "encode/AvEncoderFactory.h"
#include "net/UdpTransport.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria {

SessionEnvironment desktopSessionEnvironment(TaskQueuePtr mainQueue, std::shared_ptr<TaskQueueFactory> queues,
                                             std::shared_ptr<SettingsStore> settings) {
    SessionEnvironment env;
    env.clock = SystemClock::shared();
    env.mainQueue = std::move(mainQueue);
    env.queues = queues;
    env.settings = std::move(settings);
    env.encoders = std::make_shared<AvEncoderFactory>(SystemClock::shared());
    env.screens = std::make_shared<X11ScreenPicker>();
    env.captures = std::make_shared<X11ScreenCaptureFactory>(
        std::string(), SystemClock::shared(), std::make_shared<PulseAudioCaptureFactory>(SystemClock::shared(), queues));
    env.audioEncoders = std::make_shared<OpusEncoderFactory>();
    env.pointers = std::make_shared<X11PointerTrackerFactory>("", SystemClock::shared());
    // Receivers expect the sender on the protocol's port.
    env.transports = std::make_shared<UdpTransportFactory>(TelvoriaProtocol::kPort, queues, SystemClock::shared());
    // X11 has no screen-recording permission: a refused or unauthorised X
    // connection is a capture error, and this says how to grant access.
    env.screenAccessHint =
        "Telvoria: screen access — run the sender in the desktop session of the user who owns "
        "$DISPLAY, or allow this user on the X server (xhost +SI:localuser:$USER) and check $XAUTHORITY";
    const char* drmTest = std::getenv("TELVORIA_DRM_TEST");
    env.drmTestVariable = drmTest ? drmTest : "";
    return env;
}

void LogNotifier::notify(const std::string& title, const std::string& body) {
    Log::line("Telvoria notification: " + title + " — " + body);
}


}  // namespace telvoria
