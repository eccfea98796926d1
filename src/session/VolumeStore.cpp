/*
 * Stores each device's volume as a JSON object with gain and muted under the key
 * volume.<deviceId>. Loading never fails: an empty id, a missing or non-object value, or a field
 * of the wrong type leaves that part at TVVolume's default, and gain is clamped to 0..100. Saving
 * with an empty id does nothing; both save overloads write the same object.
 */
#include "session/VolumeStore.h"

#include <algorithm>

namespace telvoria::VolumeStore {

std::string key(const std::string& deviceId) { return "volume." + deviceId; }

// Sound is on when the setting is absent.
bool audioEnabled(const SettingsStore& settings) { return settings.boolOr(kAudioEnabledKey, true); }

TVVolume load(const SettingsStore& settings, const std::string& deviceId) {
    TVVolume volume;
    if (deviceId.empty()) return volume;
    const auto stored = settings.getJson(key(deviceId));
    if (!stored || !stored->is_object()) return volume;
    // Unsigned values are capped at 100 before the cast, so a huge value cannot turn negative. For
    // example, 300 gives 100 and -5 gives 0.
    if (auto gain = stored->find("gain"); gain != stored->end() && gain->is_number_integer()) {
        // Signed and unsigned integers alike; anything past the range clamps.
        const int64_t raw = gain->is_number_unsigned() ? int64_t(std::min<uint64_t>(gain->get<uint64_t>(), 100))
                                                       : gain->get<int64_t>();
        volume.gain = uint8_t(std::clamp<int64_t>(raw, 0, 100));
    }
    if (auto muted = stored->find("muted"); muted != stored->end() && muted->is_boolean()) {
        volume.muted = muted->get<bool>();
    }
    return volume;
}

namespace {
nlohmann::json stored(TVVolume volume) { return nlohmann::json{{"gain", int(volume.gain)}, {"muted", volume.muted}}; }
}  // namespace

void save(SettingsStore& settings, const std::string& deviceId, TVVolume volume) {
    if (deviceId.empty()) return;
    settings.set(key(deviceId), stored(volume));
}

void save(SettingsWriteBehind& settings, const std::string& deviceId, TVVolume volume) {
    if (deviceId.empty()) return;
    settings.set(key(deviceId), stored(volume));
}

}  // namespace telvoria::VolumeStore
