/*
 * Chooses between the MIT-SHM + DAMAGE source and the GetImage source by probing the X server. It
 * wraps the chosen source kind in an X11ScreenCapture and, when sound is asked for and a sound
 * factory was given, pairs that with a system-sound capture. choosePath opens a short-lived
 * connection of its own; the capture opens another when it starts.
 */
#include "capture/x11/X11ScreenCaptureFactory.h"

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <string_view>

#include "capture/CaptureWithSystemAudio.h"
#include "GetImageSource.h"
#include "ShmDamageSource.h"
#include "ShmSegment.h"
#include "x11/X11Connection.h"
#include "X11ScreenCapture.h"
#include "core/Log.h"

namespace telvoria {

X11CapturePath X11ScreenCaptureFactory::choosePath() const {
    if (const char* forced = std::getenv("TELVORIA_CAPTURE"); forced && std::string_view(forced) == "legacy")
        return X11CapturePath::legacy;
    auto opened = X11Connection::open(displayName_);
    // Nothing can be probed without a connection, so the main path is kept and its start reports
    // the connection error.
    if (std::holds_alternative<CaptureError>(opened)) return X11CapturePath::shmDamage;
    const auto& connection = *std::get<std::unique_ptr<X11Connection>>(opened);
    // All three extensions must be present; lacking any one of them sends capture to GetImage.
    if (!connection.hasExtension(&xcb_damage_id) || !connection.hasExtension(&xcb_xfixes_id) ||
        !connection.hasExtension(&xcb_shm_id))
        return X11CapturePath::legacy;
    // A server on another machine (ssh forwarding) lists MIT-SHM but cannot
    // attach our memory: only a real attach tells.
    return ShmSegment::attach(connection.get(), 4096) ? X11CapturePath::shmDamage : X11CapturePath::legacy;
}

std::shared_ptr<ScreenCapturing> X11ScreenCaptureFactory::make(int outputWidth, int outputHeight, bool captureAudio) {
    CaptureSourceKind source;
    if (choosePath() == X11CapturePath::shmDamage) {
        Log::line("Telvoria: capture path = X11 MIT-SHM + DAMAGE");
        source = ShmDamageSource::kind();
    } else {
        Log::line("Telvoria: capture path = X11 GetImage (no MIT-SHM/DAMAGE)");
        source = GetImageSource::kind();
    }
    std::shared_ptr<ScreenCapturing> video =
        std::make_shared<X11ScreenCapture>(std::move(source), displayName_, outputWidth, outputHeight, clock_);
    if (!captureAudio) return video;
    // When audio is asked for but no sound factory was given, the video capture is returned alone
    // after a log line.
    if (!sound_) {
        Log::line("Telvoria: no system-audio capture available — video only");
        return video;
    }
    return std::make_shared<CaptureWithSystemAudio>(std::move(video), sound_->make());
}

}  // namespace telvoria
