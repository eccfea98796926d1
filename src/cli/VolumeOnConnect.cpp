/*
 * Applies the command line's volume and mute to each receiver once the session reports its device
 * id. attach watches the session's host-to-device-id map, and each change posts apply to the main
 * queue, which calls setVolume once per (host, device id) pair. The observer holds the object only
 * weakly, so releasing the returned pointer stops it, and the destructor unregisters it.
 */
#include "cli/VolumeOnConnect.h"

#include "core/Check.h"

namespace telvoria {

std::shared_ptr<VolumeOnConnect> VolumeOnConnect::attach(std::shared_ptr<StreamSession> session, TaskQueuePtr mainQueue,
                                                         std::optional<int> gain, bool mute) {
    if (!gain && !mute) return nullptr;
    auto self = std::shared_ptr<VolumeOnConnect>(new VolumeOnConnect(std::move(session), std::move(mainQueue), gain, mute));
    std::weak_ptr<VolumeOnConnect> weak = self;
    // Observers hear of a change before it takes effect: apply it afterwards.
    self->observer_ = self->session_->state().hostDeviceIds.observe([weak](const auto&, const auto&) {
        auto s = weak.lock();
        if (!s) return;
        // Posting runs apply after the change has landed; locking again inside the task skips it
        // when the object was released in between.
        s->mainQueue_->post([weak] {
            if (auto later = weak.lock()) later->apply();
        });
    });
    return self;
}

VolumeOnConnect::~VolumeOnConnect() { session_->state().hostDeviceIds.unobserve(observer_); }

void VolumeOnConnect::apply() {
    TELVORIA_DCHECK_RUN_ON(mainQueue_);
    const auto ids = session_->state().hostDeviceIds.get();
    // An empty map clears the record, so a later run sets each device again.
    if (ids.empty()) applied_.clear();  // the run ended
    for (const auto& [host, deviceId] : ids) {
        // Entries without a device id wait for a later change, and a false second from insert
        // skips pairs already set.
        if (deviceId.empty() || !applied_.insert({host, deviceId}).second) continue;
        const auto volumes = session_->state().volumeByDevice.get();
        const auto known = volumes.find(deviceId);
        // With mute alone, the gain the session last knew for the device is kept, or 100 when none
        // is known; e.g. a known gain of 40 gives setVolume(host, 40, true).
        const int keptGain = known != volumes.end() ? known->second.gain : 100;
        session_->setVolume(host, gain_.value_or(keptGain), mute_);
    }
}

}  // namespace telvoria
