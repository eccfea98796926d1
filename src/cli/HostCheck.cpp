/*
 * Checks a receiver address: hostProblem returns a message for a name that does not resolve or a
 * string that is no address, and nothing for a usable one.
 */
#include "cli/HostCheck.h"

#include "net/HostAddress.h"

namespace telvoria {

// The system resolver counts a name as found only when it yields an IPv4 address.
bool resolvesWithSystemResolver(const std::string& name) { return HostAddress::resolvesToIpv4(name); }

std::optional<std::string> hostProblem(const std::string& host, const HostResolver& resolves) {
    switch (HostAddress::classify(host)) {
        case HostAddress::Kind::ipv4:
        case HostAddress::Kind::ipv6:
            return std::nullopt;
        case HostAddress::Kind::hostName:
            if (!resolves(host)) return "no computer named \"" + host + "\" found";
            return std::nullopt;
        case HostAddress::Kind::invalid:
            break;
    }
    return "\"" + host + "\" is not a valid address";
}

}  // namespace telvoria
