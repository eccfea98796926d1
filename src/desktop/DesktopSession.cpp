/*
 * Builds the parts a desktop session streams with: it picks the capture backend (a forced choice
 * first, then a stored setting that names one, then the environment), wires the screen picker,
 * capture factory and pointer factory of that backend, and adds the sound capture, video and Opus
 * encoders and UDP transport that both backends share. The portal branch hands one screen cast
 * object to all three of its factories. LogNotifier turns notices into log lines.
 */
#include "desktop/DesktopSession.h"

#include <cstdlib>

#include "sound/opus/OpusStreamEncoder.h"
#include "sound/pulse/PulseAudioCapture.h"
#include "pointer/x11/X11PointerTrackerFactory.h"
#include "capture/x11/X11ScreenCaptureFactory.h"
#include "capture/portal/PortalScreenCast.h"
#include "pointer/portal/PortalPointerTrackerFactory.h"
#include "x11/X11ScreenPicker.h"
#include "core/Log.h"
#include "encode/AvEncoderFactory.h"
#include "net/UdpTransport.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria {

std::optional<CaptureBackend> parseCaptureBackend(const std::string& name) {
    // The match is exact and case-sensitive: "auto", "" or "X11" give nullopt, which callers treat
    // as no stored choice.
    if (name == "x11") return CaptureBackend::x11;
    if (name == "portal") return CaptureBackend::portal;
    return std::nullopt;
}

const char* captureBackendName(CaptureBackend backend) {
    // Any value other than portal is named "x11", so a new enumerator would be logged as x11 until
    // it is added here.
    return backend == CaptureBackend::portal ? "portal" : "x11";
}

CaptureBackend chooseCaptureBackend(std::optional<CaptureBackend> forced, const SettingsStore* settings) {
    if (forced) return *forced;
    if (settings) {
        // An absent key reads as "", which parses to nothing, so an unset or "auto" setting falls
        // through to the environment check below instead of forcing X11.
        if (auto stored = parseCaptureBackend(settings->stringOr(kCaptureBackendKey, ""))) return *stored;
    }
    return waylandSessionInEnvironment() ? CaptureBackend::portal : CaptureBackend::x11;
}

SessionEnvironment desktopSessionEnvironment(TaskQueuePtr mainQueue, std::shared_ptr<TaskQueueFactory> queues,
                                             std::shared_ptr<SettingsStore> settings,
                                             std::optional<CaptureBackend> forcedBackend) {
    SessionEnvironment env;
    env.clock = SystemClock::shared();
    env.mainQueue = std::move(mainQueue);
    env.queues = queues;
    env.settings = std::move(settings);
    env.encoders = std::make_shared<AvEncoderFactory>(SystemClock::shared());
    // Built before the backend is chosen because both capture factories take the same sound
    // factory.
    auto sound = std::make_shared<PulseAudioCaptureFactory>(SystemClock::shared(), queues);
    const CaptureBackend backend = chooseCaptureBackend(forcedBackend, env.settings.get());
    Log::line(std::string("Telvoria: screen backend = ") + captureBackendName(backend) +
              (forcedBackend ? " (asked for)" : ""));
    if (backend == CaptureBackend::portal) {
        // This single cast object is given to the picker, the capture factory and the pointer
        // factory alike.
        auto cast = std::make_shared<PortalScreenCast>(env.settings, SystemClock::shared());
        env.screens = std::make_shared<PortalScreenPicker>(cast);
        env.captures = std::make_shared<PortalScreenCaptureFactory>(cast, sound);
        env.pointers = std::make_shared<PortalPointerTrackerFactory>(cast, queues, SystemClock::shared());
        // The portal asks the user itself; a refusal is theirs to take back.
        env.screenAccessHint =
            "Telvoria: screen access — you chose not to share the screen; Start asks the desktop again";
        // Only this branch sets the flag; the X11 branch leaves the environment's default value.
        env.screenAccessAsksUser = true;
    } else {
        env.screens = std::make_shared<X11ScreenPicker>();
        env.captures = std::make_shared<X11ScreenCaptureFactory>(std::string(), SystemClock::shared(), sound);
        env.pointers = std::make_shared<X11PointerTrackerFactory>("", SystemClock::shared());
        // X11 has no screen-recording permission: a refused or unauthorised X
        // connection is a capture error, and this says how to grant access.
        env.screenAccessHint =
            "Telvoria: screen access — run the sender in the desktop session of the user who owns "
            "$DISPLAY, or allow this user on the X server (xhost +SI:localuser:$USER) and check $XAUTHORITY";
    }
    env.audioEncoders = std::make_shared<OpusEncoderFactory>();
    // Receivers expect the sender on the protocol's port.
    env.transports = std::make_shared<UdpTransportFactory>(TelvoriaProtocol::kPort, queues, SystemClock::shared());
    const char* drmTest = std::getenv("TELVORIA_DRM_TEST");
    // getenv returns null when the variable is unset, and a std::string must not be built from
    // null, hence the fallback to an empty string.
    env.drmTestVariable = drmTest ? drmTest : "";
    return env;
}

void LogNotifier::notify(const std::string& title, const std::string& body) {
    Log::line("Telvoria notification: " + title + " — " + body);
}


}  // namespace telvoria
