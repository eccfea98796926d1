#include "cli/HostCheck.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace telvoria {

namespace {

bool isAddress(const std::string& host, int family) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(family, host.c_str(), buf) == 1;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters,
// no label starting or ending with a hyphen, 253 characters at most.
bool isHostName(std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();  // a fully qualified name
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label(host.data() + start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        const bool ok = std::all_of(label.begin(), label.end(),
                                    [](unsigned char c) { return std::isalnum(c) || c == '-'; });
        if (!ok) return false;
        if (dot == host.size()) return true;
        start = dot + 1;
    }
}

bool looksNumeric(const std::string& host) {
    return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

}  // namespace

bool resolvesWithSystemResolver(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return status == 0;
}

std::optional<std::string> hostProblem(const std::string& host, const HostResolver& resolves) {
    if (isAddress(host, AF_INET) || isAddress(host, AF_INET6)) return std::nullopt;
    // "300.1.2.3" or "10.0.1" are meant as addresses, not names.
    if (looksNumeric(host) || !isHostName(host)) return "\"" + host + "\" is not a valid address";
    if (!resolves(host)) return "no computer named \"" + host + "\" found";
    return std::nullopt;
}

}  // namespace telvoria
