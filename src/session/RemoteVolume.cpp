/*
 * Keeps each receiver device's volume in step between settings, the shared session state and the
 * receiver. Volumes are keyed by device id, found from the host through state_.hostDeviceIds.
 * setVolume, primeVolume and deviceReported send SET_VOLUME and mark the device unconfirmed. A
 * timer then resends until acknowledged clears the mark or kMaxRetries runs out. prune and reset
 * drop what no longer belongs to the run, and attach sets the route the messages go through.
 */
#include "session/RemoteVolume.h"

#include <algorithm>

#include "core/Check.h"
#include "core/Log.h"
#include "protocol/ControlMessages.h"

namespace telvoria {

std::string RemoteVolume::deviceIdOf(const std::string& host) const {
    // Returns an empty id when the host has reported no device; callers treat empty as unknown.
    const auto ids = state_.hostDeviceIds.get();
    auto it = ids.find(host);
    return it == ids.end() ? std::string() : it->second;
}

TVVolume RemoteVolume::currentOrStored(const std::string& deviceId) const {
    const auto volumes = state_.volumeByDevice.get();
    auto it = volumes.find(deviceId);
    // What the state already shows wins. Settings are read only for a device that has not been
    // published yet.
    return it != volumes.end() ? it->second : VolumeStore::load(*env_.settings, deviceId);
}

void RemoteVolume::publish(const std::string& deviceId, TVVolume volume) {
    // The state value is replaced whole with a changed copy, never edited in place.
    auto volumes = state_.volumeByDevice.get();
    volumes[deviceId] = volume;
    state_.volumeByDevice.set(std::move(volumes));
}

void RemoteVolume::setUnconfirmed(const std::string& deviceId, bool unconfirmed) {
    auto ids = state_.volumeUnconfirmed.get();
    // The state is set only when the mark actually changes. Inserting an id that is already there,
    // or erasing one that is not, returns early.
    if (unconfirmed ? !ids.insert(deviceId).second : ids.erase(deviceId) == 0) return;
    state_.volumeUnconfirmed.set(std::move(ids));
}

void RemoteVolume::cancelRetry(const std::string& deviceId) {
    auto it = retries_.find(deviceId);
    if (it == retries_.end()) return;
    it->second.timer->cancel();
    retries_.erase(it);
}

size_t RemoteVolume::pendingRetries() const {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    return retries_.size();
}

void RemoteVolume::setVolume(const std::string& host, int gain, bool muted) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const std::string deviceId = deviceIdOf(host);
    // Gain is clamped to 0..100, so 130 becomes 100 and -5 becomes 0.
    const TVVolume volume{uint8_t(std::clamp(gain, 0, 100)), muted};
    // Only a known device has its volume saved and tracked. For an unknown device the volume is
    // sent once, with no retry.
    if (!deviceId.empty()) {
        VolumeStore::save(*settingsWriter_, deviceId, volume);
        publish(deviceId, volume);
        setUnconfirmed(deviceId, true);
    }
    sendSetVolume(host, deviceId, volume, true);
}

void RemoteVolume::sendSetVolume(const std::string& host, const std::string& deviceId, TVVolume volume,
                                 bool resetRetry) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (auto route = route_.lock()) {
        route->sendTo(host, Datagram(TelvoriaProtocol::buildSetVolume(volume.gain, volume.muted, wireMicros(env_.clock->now()))));
    }
    // Without a device id there is nothing to confirm, so no retry is scheduled.
    if (deviceId.empty()) return;
    // A fresh send restarts the attempt count, while a retry keeps it.
    if (resetRetry) {
        cancelRetry(deviceId);
        setUnconfirmed(deviceId, true);
    }
    auto it = retries_.find(deviceId);
    const int attempts = it == retries_.end() ? 0 : it->second.attempts;
    // The first send plus kMaxRetries repeats go out. If kMaxRetries were 3, sends happen at
    // attempts 0, 1, 2 and 3, and the last one finds 4 > 3 and schedules nothing.
    if (attempts + 1 > kMaxRetries) {
        retries_.erase(it);
        // The device stays unconfirmed, so the user interface can show it.
        Log::line("Telvoria: SET_VOLUME no ACK for " + deviceId);
        return;
    }
    std::weak_ptr<RemoteVolume> weak = weak_from_this();
    auto timer = env_.mainQueue->postAfter(kRetryDelay, [weak, host, deviceId, volume] {
        auto self = weak.lock();
        // A retry is skipped when the device was confirmed in the meantime or this object is gone.
        if (!self || self->state_.volumeUnconfirmed.get().count(deviceId) == 0) return;
        self->sendSetVolume(host, deviceId, volume, false);
    });
    // The host is kept with the retry so that prune can tell whether its receiver left the run.
    retries_[deviceId] = Retry{std::move(timer), attempts + 1, host, volume};
}

void RemoteVolume::deviceReported(const std::string& host, const std::string& deviceId) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (deviceId.empty()) return;
    const TVVolume volume = currentOrStored(deviceId);
    publish(deviceId, volume);
    // Only the first report of a device sends its volume. Later reports just publish it, until
    // prune or reset forgets the device.
    if (primedDevices_.insert(deviceId).second) sendSetVolume(host, deviceId, volume, true);
}

void RemoteVolume::primeVolume(const std::string& host) {
    std::weak_ptr<RemoteVolume> weak = weak_from_this();
    // Posted to the main queue, and the device id is looked up only when the task runs.
    env_.mainQueue->post([weak, host] {
        auto self = weak.lock();
        if (!self) return;
        const std::string deviceId = self->deviceIdOf(host);
        if (deviceId.empty()) return;
        const TVVolume volume = self->currentOrStored(deviceId);
        self->publish(deviceId, volume);
        self->sendSetVolume(host, deviceId, volume, true);
    });
}

void RemoteVolume::noteDeviceId(const std::string& host, const std::string& deviceId) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (deviceId.empty()) return;
    auto ids = state_.hostDeviceIds.get();
    ids[host] = deviceId;
    state_.hostDeviceIds.set(std::move(ids));
    // A newly seen device shows its stored volume until the receiver reports otherwise.
    if (state_.volumeByDevice.get().count(deviceId) == 0) publish(deviceId, VolumeStore::load(*env_.settings, deviceId));
}

void RemoteVolume::acknowledged(const std::string& deviceId, uint8_t gain, bool muted) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (deviceId.empty()) return;
    // The receiver's word is untrusted input: a gain past 100 is read as 100.
    const TVVolume volume{std::min<uint8_t>(gain, 100), muted};
    publish(deviceId, volume);
    // Settings are written only when the acknowledged volume differs from what is stored.
    if (VolumeStore::load(*env_.settings, deviceId) != volume) VolumeStore::save(*settingsWriter_, deviceId, volume);
    setUnconfirmed(deviceId, false);
    // Once confirmed, no more resends are made.
    cancelRetry(deviceId);
}

void RemoteVolume::prune(const std::set<std::string>& hosts, const std::set<std::string>& deviceIds) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    for (auto it = retries_.begin(); it != retries_.end();) {
        const bool hostGone = hosts.count(it->second.host) == 0;
        // A retry survives only while its host is still in the run and its device is still known.
        if (!hostGone && deviceIds.count(it->first) != 0) {
            ++it;
            continue;
        }
        it->second.timer->cancel();
        // A retry whose host left stops showing as unconfirmed. One whose device is unknown loses
        // the mark just below anyway.
        if (hostGone) setUnconfirmed(it->first, false);
        it = retries_.erase(it);
    }
    // A device that is forgotten here gets primed again if it comes back.
    std::erase_if(primedDevices_, [&](const std::string& id) { return deviceIds.count(id) == 0; });
    auto volumes = state_.volumeByDevice.get();
    std::erase_if(volumes, [&](const auto& entry) { return deviceIds.count(entry.first) == 0; });
    state_.volumeByDevice.set(std::move(volumes));
    auto unconfirmed = state_.volumeUnconfirmed.get();
    std::erase_if(unconfirmed, [&](const std::string& id) { return deviceIds.count(id) == 0; });
    state_.volumeUnconfirmed.set(std::move(unconfirmed));
}

void RemoteVolume::attach(std::weak_ptr<const SessionRouter> route) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    route_ = std::move(route);
}

// Forgets everything for the run, including the route, so later sends go nowhere until attach is
// called again.
void RemoteVolume::reset() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    route_.reset();
    for (auto& [id, retry] : retries_) retry.timer->cancel();
    retries_.clear();
    primedDevices_.clear();
    state_.volumeByDevice.set({});
    state_.volumeUnconfirmed.set({});
}

}  // namespace telvoria
