#pragma once
// The TVs in the panel's list, kept across launches in the settings
// ("telvoria.receivers": an array of {"address", "name", "deviceId",
// "lastSeen"}, lastSeen in seconds since the Unix epoch, 0 when never). The
// list comes back at launch as it was left, each TV marked until it answers
// again. Entries that are not objects with a usable address are skipped, so
// a hand-edited or damaged file costs those entries only.

#include <cstdint>
#include <string>
#include <vector>

#include "core/SettingsStore.h"

namespace telvoria::SavedReceivers {

inline constexpr const char* kKey = "telvoria.receivers";

struct Saved {
    std::string address;
    std::string name;      // empty when none was learnt
    std::string deviceId;  // empty when none was learnt
    int64_t lastSeen = 0;  // seconds since the Unix epoch; 0: never answered
    friend bool operator==(const Saved&, const Saved&) = default;
};

std::vector<Saved> load(const SettingsStore& settings);
// Writes only when the list differs from what is stored.
void save(SettingsStore& settings, const std::vector<Saved>& receivers);

}  // namespace telvoria::SavedReceivers
