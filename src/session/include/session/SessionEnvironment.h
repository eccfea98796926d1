#pragma once
// Everything a StreamSession is given rather than creating itself: time,
// queues, settings, and the factories of the media parts. The command-line
// program and the tray application wire the real parts; tests wire simulated
// time and fakes where a real part cannot run.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "capture/ScreenCapturing.h"
#include "core/Clock.h"
#include "core/SettingsStore.h"
#include "core/TaskQueue.h"
#include "encode/VideoEncoding.h"

namespace telvoria {

// A receiver's volume; a device never seen counts as gain 100, not muted.
struct TVVolume {
    uint8_t gain = 100;
    bool muted = false;
    friend bool operator==(const TVVolume&, const TVVolume&) = default;
};

// Shows a notice to the user: a desktop notification in the tray
// application, a log line in the command-line program.
class UserNotifier {
public:
    virtual ~UserNotifier() = default;
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Access to the screen: whether capture is allowed, and how to let the user
// grant it.
class ScreenPermission {
public:
    virtual ~ScreenPermission() = default;
    virtual bool preflight() = 0;
    virtual void openSettings() = 0;
};

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
};

class AudioEncoderFactory {
public:
    virtual ~AudioEncoderFactory() = default;
    // Nothing when no encoder can be made.
    virtual std::shared_ptr<AudioEncoding> create() = 0;
};

// Remote volume: what the control plane hands over. Called on the main thread.
class VolumeHandling {
public:
    virtual ~VolumeHandling() = default;
    // A receiver reported its device id in CAPS: push its remembered volume.
    virtual void deviceReported(const std::string& host, const std::string& deviceId) = 0;
    // A receiver was switched on while streaming: push its device's volume to
    // it again (nothing while its device id is unknown).
    virtual void primeVolume(const std::string& host) = 0;
    // A receiver acknowledged a volume (device id empty when unknown).
    virtual void acknowledged(const std::string& deviceId, uint8_t gain, bool muted) = 0;
    // Keep only what belongs to these hosts and device ids (housekeeping).
    virtual void prune(const std::set<std::string>& hosts, const std::set<std::string>& deviceIds) = 0;
    // Cancel every retry and forget the session's volume state (stop).
    virtual void reset() = 0;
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
    std::shared_ptr<VolumeHandling> volume;               // none: volume is not handled
    std::shared_ptr<UserNotifier> notifier;
    std::shared_ptr<ScreenPermission> permission;
    uint16_t receiverPort = 9400;
    std::string appVersion = TELVORIA_VERSION;
    // The value of TELVORIA_DRM_TEST ("1" turns the detector's test mode on).
    std::string drmTestVariable;
};

}  // namespace telvoria
