#pragma once
// The sound settings in the settings file: whether system sound is sent at
// all ("audio.sendEnabled", true when absent) and the last volume of each
// receiving device ("volume.<device id>": {"gain": integer, "muted": bool}).
// The volume belongs to the device, not to its address.

#include <cstdint>
#include <string>

#include "core/SettingsStore.h"
#include "core/SettingsWriteBehind.h"

namespace telvoria {

// A receiver's volume; a device never seen counts as gain 100, not muted.
struct TVVolume {
    uint8_t gain = 100;  // 0..100
    bool muted = false;
    friend bool operator==(const TVVolume&, const TVVolume&) = default;
};

namespace VolumeStore {

inline constexpr const char* kAudioEnabledKey = "audio.sendEnabled";

// "volume." followed by the device id.
std::string key(const std::string& deviceId);

bool audioEnabled(const SettingsStore& settings);

// The stored volume; defaults for an empty id, an absent key or a value that
// is not an object. Within an object, a gain that is not an integer counts
// as 100 (an integer is clamped to 0..100) and a muted entry that is not a
// boolean as false.
TVVolume load(const SettingsStore& settings, const std::string& deviceId);

// Stores the volume under the device's key; an empty id stores nothing. A
// failed write keeps the value for this run (the settings store logs it).
void save(SettingsStore& settings, const std::string& deviceId, TVVolume volume);
// The same, with the file written later (at most once a second).
void save(SettingsWriteBehind& settings, const std::string& deviceId, TVVolume volume);

}  // namespace VolumeStore

}  // namespace telvoria
