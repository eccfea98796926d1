/*
 * Keeps a list in settings of the receivers the user picked, most recent first, and uses it to
 * choose which receiver a scan selects. Each receiver is keyed by its device id when one is known
 * and by its address otherwise. remember moves each given receiver to the front and caps the list.
 * scanSelection walks the hosts in the order they answered and picks the first remembered one,
 * unless only one receiver was found.
 */
#include "app/ChosenReceivers.h"

#include <algorithm>

namespace telvoria::ChosenReceivers {

namespace {

std::string entry(const std::string& host, const std::string& deviceId) {
    return deviceId.empty() ? "address:" + host : "device:" + deviceId;
}

std::vector<std::string> stored(const SettingsStore& settings) {
    std::vector<std::string> out;
    const auto value = settings.getJson(kKey);
    // A missing or non-array value reads as an empty list, and non-string items are skipped.
    if (!value || !value->is_array()) return out;
    for (const auto& item : *value) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

void remember(SettingsStore& settings, const std::vector<std::pair<std::string, std::string>>& hostsAndIds) {
    std::vector<std::string> entries = stored(settings);
    const std::vector<std::string> before = entries;
    for (const auto& [host, deviceId] : hostsAndIds) {
        const std::string e = entry(host, deviceId);
        // Erasing first keeps the entries unique, and the last pair given ends up first: [A,B]
        // over [B,C] gives [A,B,C], then [B,A,C].
        std::erase(entries, e);
        entries.insert(entries.begin(), e);
    }
    if (entries.size() > kMax) entries.resize(kMax);
    // Settings are written only when the content or order changed.
    if (entries != before) settings.set(kKey, entries);
}

bool contains(const SettingsStore& settings, const std::string& host, const std::string& deviceId) {
    const auto entries = stored(settings);
    return std::find(entries.begin(), entries.end(), entry(host, deviceId)) != entries.end();
}

std::optional<std::string> scanSelection(const DiscoveryResult& result, const SettingsStore& settings) {
    // A lone receiver is chosen whether or not it was remembered.
    if (result.receivers.size() == 1) return result.receivers.front().host;
    for (const auto& host : result.answerOrder) {
        auto it = std::find_if(result.receivers.begin(), result.receivers.end(),
                               [&](const DiscoveredReceiver& r) { return r.host == host; });
        if (it != result.receivers.end() && contains(settings, it->host, it->deviceId)) return host;
    }
    return std::nullopt;
}

}  // namespace telvoria::ChosenReceivers
