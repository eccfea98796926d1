#pragma once
// A receiver's address as a person types it: an IPv4 or IPv6 address as it
// stands, or a host name. A name is only worth trying once the system's
// resolver (which on a desktop answers `.local` names through nss-mdns)
// knows an IPv4 address for it, as the transport asks for one.

#include <string>

namespace telvoria::HostAddress {

enum class Kind { ipv4, ipv6, hostName, invalid };

// `text` as given (trim it first). An IPv6 address may be in brackets and
// name its interface after '%'. A name is letters, digits and hyphens in
// dot-separated labels of 1 to 63 characters, none starting or ending with a
// hyphen, 253 characters at most, and not all digits at its end ("300.1.2.3"
// and "10.0.1" are mistyped addresses, not names).
Kind classify(const std::string& text);

// `text` without the brackets around an IPv6 address.
std::string withoutBrackets(const std::string& text);

// Blocks while the system resolver is asked.
bool resolvesToIpv4(const std::string& name);

}  // namespace telvoria::HostAddress
