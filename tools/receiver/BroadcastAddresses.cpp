/*
 * Finds the extra addresses a receiver bound to one IPv4 address must also listen on, by walking
 * the system's interface list for the entry that holds that address.
 */
#include "BroadcastAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace telvoria::receiver {

std::vector<std::string> broadcastAddressesFor(const std::string& boundAddress) {
    in_addr bound{};
    // An address that does not parse, or the wildcard, yields nothing before the interface list is
    // read.
    if (::inet_pton(AF_INET, boundAddress.c_str(), &bound) != 1 || bound.s_addr == htonl(INADDR_ANY)) return {};
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr != bound.s_addr) continue;
        // The first matching entry decides: if it is down or has no broadcast address, the search
        // ends with an empty result.
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_BROADCAST) || !entry->ifa_broadaddr) break;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr, text,
                        sizeof text)) {
            out.push_back(text);
            out.push_back("255.255.255.255");
        }
        break;
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace telvoria::receiver
