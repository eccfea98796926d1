#pragma once
// The receivers the user has streamed to, remembered in the settings
// ("telvoria.chosenReceivers": the newest kMax, each as "device:<id>", or as
// "address:<IPv4>" for a receiver without a device id). A scan that hears
// several receivers selects one by itself only when it is one of these:
// whoever answers first on the network does not become the destination.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/SettingsStore.h"
#include "net/ReceiverDiscovery.h"

namespace telvoria::ChosenReceivers {

inline constexpr const char* kKey = "telvoria.chosenReceivers";
inline constexpr size_t kMax = 16;

// Remembers each (host, device id) as chosen, newest first.
void remember(SettingsStore& settings, const std::vector<std::pair<std::string, std::string>>& hostsAndIds);
bool contains(const SettingsStore& settings, const std::string& host, const std::string& deviceId);

// What a scan selects by itself: the only receiver that answered, or the
// first to answer among those chosen before; nothing otherwise (the user picks).
std::optional<std::string> scanSelection(const DiscoveryResult& result, const SettingsStore& settings);

}  // namespace telvoria::ChosenReceivers
