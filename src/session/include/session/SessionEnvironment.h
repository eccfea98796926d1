#pragma once
// Everything a StreamSession is given rather than creating itself: time,
// queues, settings, and the factories of the media parts. The command-line
// program and the tray application wire the real parts; tests wire simulated
// time and fakes where a real part cannot run.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "media/AudioEncoding.h"
#include "media/PointerTracking.h"
#include "media/ScreenCapture.h"
#include "core/Clock.h"
#include "core/SettingsStore.h"
#include "core/TaskQueue.h"
#include "media/Transport.h"
#include "media/VideoEncoding.h"
#include "session/VolumeStore.h"

namespace telvoria {

// Shows a notice to the user: a desktop notification in the tray
// application, a log line in the command-line program.
class UserNotifier {
public:
    virtual ~UserNotifier() = default;
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

struct SessionEnvironment {
    std::shared_ptr<const Clock> clock;
    TaskQueuePtr mainQueue;
    std::shared_ptr<TaskQueueFactory> queues;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<VideoEncoderFactory> encoders;
    std::shared_ptr<ScreenPicker> screens;
    std::shared_ptr<ScreenCaptureFactory> captures;
    std::shared_ptr<PointerTrackerFactory> pointers;      // none: no pointer is sent
    std::shared_ptr<AudioEncoderFactory> audioEncoders;   // none: no sound encoder
    std::shared_ptr<TransportFactory> transports;        // one link per receiver
    std::shared_ptr<UserNotifier> notifier;
    // The line logged when the screen refuses us: how to grant access here.
    std::string screenAccessHint;
    // The desktop asks the user itself before it shares the screen (the
    // ScreenCast portal): a refusal is the user's choice, and the status says
    // so instead of asking for access to be granted.
    bool screenAccessAsksUser = false;
    uint16_t receiverPort = 9400;
    std::string appVersion = TELVORIA_VERSION;
    // Sound off for this process only (telvoria-send --no-sound), whatever
    // the stored setting says; nothing is stored.
    bool soundOff = false;
    // The value of TELVORIA_DRM_TEST ("1" turns the detector's test mode on).
    std::string drmTestVariable;
};

}  // namespace telvoria
