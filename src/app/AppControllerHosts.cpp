// The destination list: scans, manual entry, name probes, selection and
// removal, and the rows drawn from the model.

#include "app/AppController.h"
#include "app/ChosenReceivers.h"
#include "app/SavedReceivers.h"
#include "core/Check.h"
#include "core/L10n.h"
#include "session/VolumeStore.h"

namespace telvoria {

namespace {

// A day and time as the user's locale writes them.
std::string dateOf(int64_t wallSeconds) {
    const std::time_t t = std::time_t(wallSeconds);
    std::tm local{};
    // Returns an empty string when the time cannot be converted or does not fit the 64-byte
    // buffer.
    if (!::localtime_r(&t, &local)) return {};
    char text[64];
    return std::strftime(text, sizeof text, "%x %H:%M", &local) ? std::string(text) : std::string();
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // For {"A", "B"} and ", " this gives "A, B"; an empty list gives "".
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
    return out;
}

}  // namespace

void AppController::scanNetworkIfEmpty(int retriesLeft) {
    if (running()) return;
    // Only scans when nothing is selected, so a launch with a remembered selection does not
    // search.
    if (hosts_.selectedOrder().empty()) performScan(retriesLeft);
}

void AppController::performScan(int retriesLeft) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // isScanning_ keeps scans from overlapping; it is cleared in the callback before any retry, so
    // the retry can get past this check.
    if (isScanning_ || running()) return;
    isScanning_ = true;
    state_.scan = {false, Tint::quaternary};
    setStatus(L10n::tr("searching"));
    std::weak_ptr<AppController> weak = weak_from_this();
    ReceiverDiscovery::scan(env_.discovery, env_.scanTimeout, env_.receiverPort,
                            [weak, retriesLeft](DiscoveryResult result) {
                                auto self = weak.lock();
                                if (!self) return;
                                self->isScanning_ = false;
                                self->updateControls(self->running());
                                if (!result.receivers.empty()) {
                                    self->applyHosts(result);
                                } else if (retriesLeft > 0) {
                                    self->setStatus(L10n::tr("searching"));
                                    // The retry goes back through performScan and its checks, so a
                                    // session started during the delay cancels it.
                                    self->later(kScanRetryDelay, [retriesLeft](AppController& me) {
                                        me.performScan(retriesLeft - 1);
                                    });
                                } else {
                                    self->setStatus(L10n::tr("none_found"));
                                }
                            });
}

void AppController::applyHosts(const DiscoveryResult& result) {
    std::vector<std::string> names;
    for (const auto& receiver : result.receivers) {
        // Found hosts are added without being selected; the choice comes from scanSelection below.
        addHost(receiver.host, receiver.name, receiver.deviceId, false);
        hosts_.answered(HostList::trimmed(receiver.host), wallSeconds());
        names.push_back(receiver.name);
    }
    // Whoever answers first is not made the destination when several answer:
    // only one the user has streamed to before, else the user picks.
    const auto picked = ChosenReceivers::scanSelection(result, *env_.settings);
    if (picked) hosts_.selectOnly(picked);
    rebuildHostsList();
    if (picked) {
        const auto name = hosts_.name(*picked);
        // Shows the selected host's name, or its address when it has none.
        setStatus(L10n::format("found_active", {name.value_or(*picked)}));
    } else {
        setStatus(L10n::format("found_list", {joined(names, ", ")}));
    }
}

void AppController::promptAddHost() {
    if (running()) return;
    if (hosts_.targets().size() >= HostList::kMaxHosts) {
        setStatus(L10n::format("max_devices", {std::to_string(HostList::kMaxHosts)}));
        return;
    }
    if (!view_) return;
    const auto discovery = env_.discovery;
    // The closure copies the discovery environment, so the check does not depend on the
    // controller's lifetime.
    const AddressCheck check = [discovery](const std::string& typed, std::function<void(AddressEntry::Checked)> done) {
        AddressEntry::check(discovery, typed, std::move(done));
    };
    // A confirmed address is added and selected; nullopt leaves the list unchanged.
    if (auto host = view_->askForAddress(check)) addHost(*host, std::nullopt, "", true);
}

void AppController::addHost(const std::string& address, const std::optional<std::string>& name,
                            const std::string& deviceId, bool autoSelect) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const auto result = hosts_.add(address, name, deviceId, autoSelect, L10n::tr("device"));
    switch (result) {
        case HostList::AddResult::ignored:
            return;
        case HostList::AddResult::full:
            setStatus(L10n::format("max_devices", {std::to_string(HostList::kMaxHosts)}));
            return;
        case HostList::AddResult::refreshed:
        case HostList::AddResult::added:
            break;
    }
    // Trimmed the same way the host list trims, so the session and probes use the same key.
    const std::string host = HostList::trimmed(address);
    if (!deviceId.empty()) env_.session->noteDeviceId(host, deviceId);
    rebuildHostsList();
    // probeNames asks every listed host, not only the new one.
    if (!hosts_.isComplete(host)) probeNames();
}

void AppController::probeNames() {
    std::weak_ptr<AppController> weak = weak_from_this();
    ReceiverDiscovery::probeNames(env_.discovery, hosts_.targets(), env_.probeTimeout, env_.receiverPort,
                                  [weak](AnnounceMap answers) {
                                      if (auto self = weak.lock()) self->applyNames(answers);
                                  });
}

void AppController::applyNames(const AnnounceMap& answers) {
    bool changed = false;
    const std::string device = L10n::tr("device");
    for (const auto& [host, info] : answers) {
        // Only listed destinations: a probe may answer after a removal.
        if (std::find(hosts_.targets().begin(), hosts_.targets().end(), host) == hosts_.targets().end()) continue;
        // A host that was waiting and now answers counts as a change even when its name and id
        // stay the same.
        changed |= hosts_.isWaiting(host);
        hosts_.answered(host, wallSeconds());
        if (auto shown = HostList::displayName(info.name, device)) changed |= hosts_.setName(host, *shown);
        if (!info.deviceId.empty() && hosts_.setDeviceId(host, info.deviceId)) {
            env_.session->noteDeviceId(host, info.deviceId);
            changed = true;
        }
    }
    if (changed) rebuildHostsList();
}

void AppController::hostRowClicked(size_t index) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const bool isRunning = running();
    // HostList decides whether the click does anything while streaming; when it does, the new
    // selection goes to the session after the rows update.
    if (!hosts_.click(index, isRunning)) return;
    // While streaming, the session's answer to the click is the news.
    if (isRunning) statusLine_.clearMessage();
    rebuildHostsList();
    if (isRunning) env_.session->updateDestinations(hosts_.selectedOrder());
}

void AppController::removeHost(size_t index) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    const bool isRunning = running();
    // Same order as a click: the list changes, the rows are redrawn, and a running session gets
    // the remaining selection.
    if (!hosts_.remove(index, isRunning)) return;
    if (isRunning) statusLine_.clearMessage();
    rebuildHostsList();
    if (isRunning) env_.session->updateDestinations(hosts_.selectedOrder());
}

void AppController::restoreSavedHosts() {
    const std::string device = L10n::tr("device");
    for (const auto& saved : SavedReceivers::load(*env_.settings)) {
        // Each saved host starts as waiting, with its last-seen time, until a probe answers; saved
        // hosts are never selected here.
        hosts_.add(saved.address, saved.name, saved.deviceId, false, device);
        hosts_.setLastSeen(saved.address, saved.lastSeen);
        hosts_.markWaiting(saved.address);
        if (!saved.deviceId.empty()) env_.session->noteDeviceId(saved.address, saved.deviceId);
    }
}

void AppController::saveHosts() {
    std::vector<SavedReceivers::Saved> list;
    for (const auto& host : hosts_.targets()) {
        // Kept in list order; a missing name or device id is saved as an empty string.
        list.push_back({host, hosts_.name(host).value_or(""), hosts_.deviceId(host).value_or(""), hosts_.lastSeen(host)});
    }
    SavedReceivers::save(*env_.settings, list);
}

// Microseconds are divided by 1,000,000, so 2,500,000 µs becomes 2 s.
int64_t AppController::wallSeconds() const { return int64_t(env_.discovery.clock->wallClockUs() / 1'000'000); }

void AppController::rebuildHostsList() {
    const bool isRunning = running();
    // Pruning comes first, so what is saved and drawn is the pruned list.
    hosts_.prune(isRunning);
    saveHosts();
    state_.rows.clear();
    for (size_t i = 0; i < hosts_.targets().size(); ++i) {
        state_.rows.push_back(makeHostRow(hosts_.targets()[i], i, isRunning));
    }
    // Bumped on every rebuild, so the view can tell that a new set of rows has arrived even when
    // they look the same.
    ++state_.rowsGeneration;
    updateControls(isRunning);
    // destinationCountChanged is emitted only when the count changes, not on every rebuild.
    if (hosts_.targets().size() != listedCount_) {
        listedCount_ = hosts_.targets().size();
        Q_EMIT destinationCountChanged(int(listedCount_));
    }
}

std::string AppController::deviceIdFor(const std::string& host) const {
    // The host list's id takes priority; the session's map is used next, and an empty string means
    // no id is known.
    if (auto id = hosts_.deviceId(host)) return *id;
    const auto ids = env_.session->state().hostDeviceIds.get();
    auto it = ids.find(host);
    return it == ids.end() ? std::string() : it->second;
}

TVVolume AppController::volumeFor(const std::string& deviceId) const {
    if (deviceId.empty()) return TVVolume{};
    const auto volumes = env_.session->state().volumeByDevice.get();
    auto it = volumes.find(deviceId);
    // The session's value takes priority over the saved one, so changes made during this run show
    // up in the rows.
    return it != volumes.end() ? it->second : VolumeStore::load(*env_.settings, deviceId);
}

HostRowState AppController::makeHostRow(const std::string& host, size_t index, bool isRunning) const {
    HostRowState row;
    row.index = index;
    row.host = host;
    row.selected = hosts_.isSelected(host);
    row.active = row.selected && isRunning;
    row.name = HostList::displayName(hosts_.name(host), L10n::tr("device")).value_or(L10n::tr("device"));
    row.heightPt = audioEnabled_ ? PanelMetrics::kRowHeightAudio : PanelMetrics::kRowHeight;
    row.tip = L10n::tr(isRunning ? (row.selected ? "tip_active_click" : "tip_inactive_click")
                                 : (row.selected ? "tip_selected_click" : "tip_click_select"));
    row.waiting = hosts_.isWaiting(host);
    if (row.waiting) {
        const int64_t seen = hosts_.lastSeen(host);
        // A waiting host's tip replaces the click tip and gives the last-seen date when one is
        // known.
        row.tip = seen > 0 ? L10n::format("tip_waiting_seen", {dateOf(seen)}) : L10n::tr("tip_waiting");
    }
    // Only a selected host in a running session shows the green checkmark; the other rows offer
    // removal, and selected rows are dimmed to 0.75.
    if (row.active) {
        row.actionSymbol = "checkmark.circle.fill";
        row.actionText = row.actionTip = L10n::tr("active");
        row.actionTint = Tint::green;
    } else {
        row.actionSymbol = "minus.circle.fill";
        row.actionText = L10n::tr("remove");
        row.actionTip = L10n::tr(isRunning ? "remove_from_list" : "remove");
        row.actionTint = row.selected ? Tint::accent : Tint::tertiary;
        row.actionAlpha = row.selected ? 0.75 : 1.0;
    }
    row.showVolume = audioEnabled_;
    if (row.showVolume) {
        const TVVolume volume = volumeFor(deviceIdFor(host));
        row.gain = volume.gain;
        row.muted = volume.muted;
        row.muteTip = L10n::tr(volume.muted ? "unmute" : "mute");
    }
    return row;
}

}  // namespace telvoria
