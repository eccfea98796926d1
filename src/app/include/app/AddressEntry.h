#pragma once
// What the user types in the add dialog, checked before a TV is listed: an
// IPv4 or IPv6 address as it stands, a host name only once the system's
// resolver (which on a desktop answers `.local` names through nss-mdns)
// knows an IPv4 address for it, as the transport will ask.

#include <functional>
#include <optional>
#include <string>

#include "net/HostAddress.h"
#include "net/ReceiverDiscovery.h"

namespace telvoria::AddressEntry {

struct Checked {
    std::string host;                  // what to list: the address or the name, trimmed
    std::optional<std::string> error;  // the line the dialog shows, in the user's language
};

// Any thread; blocks while the resolver looks a name up.
Checked checkBlocking(const std::string& typed);
// checkBlocking on a worker queue; `done` runs on the main queue.
void check(const ReceiverDiscovery::Environment& env, std::string typed, std::function<void(Checked)> done);

}  // namespace telvoria::AddressEntry

namespace telvoria {
// Checks what was typed in the add dialog; calls back on the main thread.
using AddressCheck = std::function<void(const std::string& typed, std::function<void(AddressEntry::Checked)> done)>;
}  // namespace telvoria
