#pragma once
// Remote volume: the sender sets each receiver's gain and mute, repeats
// SET_VOLUME every 0.2 s until the receiver acknowledges it (at most six
// sends per change), takes the acknowledged value as the truth, and
// remembers the volume per device id in the settings. It publishes each
// device's volume and the devices that have not confirmed their last one.
// A receiver may acknowledge as often as it likes (the control plane limits
// how often that reaches here) and the user may drag the volume: the
// settings file is written behind, on the settings queue, at most once a
// second (SettingsWriteBehind).
//
// Everything runs on the main queue; primeVolume may be called from any
// thread and hops there itself.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/SettingsStore.h"
#include "core/TaskQueue.h"
#include "session/SessionRouter.h"
#include "session/SessionState.h"
#include "session/VolumeStore.h"

namespace telvoria {

class RemoteVolume : public std::enable_shared_from_this<RemoteVolume> {
public:
    static constexpr Duration kRetryDelay = 200ms;
    static constexpr int kMaxRetries = 5;  // so at most 6 SET_VOLUME per change

    struct Environment {
        std::shared_ptr<const Clock> clock;
        TaskQueuePtr mainQueue;
        std::shared_ptr<SettingsStore> settings;
        TaskQueuePtr settingsQueue;  // where the settings file is written
    };

    // Writes state.volumeByDevice and state.volumeUnconfirmed, and
    // state.hostDeviceIds in noteDeviceId; `state` outlives this object.
    RemoteVolume(Environment env, SessionState& state)
        : env_(std::move(env)),
          state_(state),
          settingsWriter_(SettingsWriteBehind::create(env_.settings, env_.settingsQueue, env_.clock)) {}

    // The user's change (gain above 100 is sent and stored as 100). A host
    // without a known device id gets one SET_VOLUME, remembered nowhere.
    void setVolume(const std::string& host, int gain, bool muted);
    // Sends now; with resetRetry the device's pending retry is replaced.
    void sendSetVolume(const std::string& host, const std::string& deviceId, TVVolume volume, bool resetRetry);
    // A receiver reported its device id (CAPS): the remembered volume is
    // pushed to it once per device and run.
    void deviceReported(const std::string& host, const std::string& deviceId);
    // A destination was switched on while streaming: push its device's
    // volume again. Any thread.
    void primeVolume(const std::string& host);
    // Discovery learned the host's device id: remember it, send nothing.
    void noteDeviceId(const std::string& host, const std::string& deviceId);
    // SET_VOLUME_ACK from the device (empty id: the host has none, ignored).
    // The acknowledged value wins over what was sent.
    void acknowledged(const std::string& deviceId, uint8_t gain, bool muted);
    // Housekeeping: retries for hosts outside `hosts` end; only the devices
    // in `deviceIds` keep their published and primed state.
    void prune(const std::set<std::string>& hosts, const std::set<std::string>& deviceIds);
    // A run starts: SET_VOLUME goes to the host's transport in `route`,
    // whether the host is enabled or not.
    void attach(std::weak_ptr<const SessionRouter> route);
    // Stop: every retry ends and the run's volume state is forgotten (the
    // settings keep the saved volumes).
    void reset();

    // Devices whose SET_VOLUME is waiting for its retry timer.
    size_t pendingRetries() const;

private:
    struct Retry {
        TaskHandlePtr timer;
        int attempts = 0;
        std::string host;
        TVVolume volume;
    };

    TVVolume currentOrStored(const std::string& deviceId) const;
    void publish(const std::string& deviceId, TVVolume volume);
    void setUnconfirmed(const std::string& deviceId, bool unconfirmed);
    void cancelRetry(const std::string& deviceId);
    std::string deviceIdOf(const std::string& host) const;

    Environment env_;
    SessionState& state_;
    const std::shared_ptr<SettingsWriteBehind> settingsWriter_;
    // Main queue.
    std::map<std::string, Retry> retries_;
    std::set<std::string> primedDevices_;
    std::weak_ptr<const SessionRouter> route_;
};

}  // namespace telvoria
