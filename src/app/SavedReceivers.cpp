/*
 * Keeps the receiver list in the settings store under kKey as a JSON array of objects with
 * address, name, deviceId and lastSeen. load filters what it reads back, and save writes only when
 * the list differs from what load returns.
 */
#include "app/SavedReceivers.h"

#include "app/HostList.h"
#include "core/UntrustedText.h"

namespace telvoria::SavedReceivers {

namespace {

// A missing key, or a value of another JSON type, gives an empty string.
std::string stringField(const nlohmann::json& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json toJson(const std::vector<Saved>& receivers) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : receivers) {
        out.push_back({{"address", r.address}, {"name", r.name}, {"deviceId", r.deviceId}, {"lastSeen", r.lastSeen}});
    }
    return out;
}

}  // namespace

std::vector<Saved> load(const SettingsStore& settings) {
    std::vector<Saved> out;
    const auto value = settings.getJson(kKey);
    if (!value || !value->is_array()) return out;
    for (const auto& item : *value) {
        // Non-object items are skipped, and so is every entry once HostList::kMaxHosts have been
        // kept.
        if (!item.is_object() || out.size() >= HostList::kMaxHosts) continue;
        Saved saved;
        saved.address = HostList::trimmed(stringField(item, "address"));
        // An address that trims to empty or fails isCleanText drops the whole entry.
        if (saved.address.empty() || !isCleanText(saved.address)) continue;
        saved.name = stringField(item, "name");
        saved.deviceId = stringField(item, "deviceId");
        const auto seen = item.find("lastSeen");
        if (seen != item.end() && seen->is_number_integer()) saved.lastSeen = seen->get<int64_t>();
        out.push_back(std::move(saved));
    }
    return out;
}

void save(SettingsStore& settings, const std::vector<Saved>& receivers) {
    // Comparing with the loaded list spares a settings write when nothing changed.
    if (load(settings) == receivers) return;
    settings.set(kKey, toJson(receivers));
}

}  // namespace telvoria::SavedReceivers
