#pragma once
// Where a receiver bound to one unicast address hears broadcasts. Linux hands
// a datagram sent to a broadcast address only to sockets bound to the
// wildcard address or to that broadcast address itself, so a receiver that
// listens on its own address (several share port 9400 on one machine) opens
// extra sockets on the broadcast addresses of its interface to hear scans.

#include <string>
#include <vector>

namespace telvoria::receiver {

// The broadcast address of the up IPv4 interface that holds `boundAddress`,
// then "255.255.255.255"; empty when `boundAddress` is the wildcard (its own
// socket hears broadcasts) or its interface has no broadcast (loopback).
std::vector<std::string> broadcastAddressesFor(const std::string& boundAddress);

}  // namespace telvoria::receiver
