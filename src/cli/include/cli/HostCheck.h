#pragma once
// The receiver addresses of telvoria-send's command line, checked before
// anything is streamed: an IPv4 or IPv6 address, or a host name that the
// system resolver knows (which on a desktop includes .local names).

#include <functional>
#include <optional>
#include <string>

namespace telvoria {

// Whether a host name resolves to an address the transport can use.
using HostResolver = std::function<bool(const std::string& name)>;
// The system resolver, asked for an IPv4 address (as the transport asks);
// it blocks while it asks.
bool resolvesWithSystemResolver(const std::string& name);

// What is wrong with `host` for the user to read, or nothing.
std::optional<std::string> hostProblem(const std::string& host,
                                       const HostResolver& resolves = resolvesWithSystemResolver);

}  // namespace telvoria
