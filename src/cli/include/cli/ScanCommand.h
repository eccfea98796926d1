#pragma once
// telvoria-send's use of discovery: --scan lists the receivers that answer a
// scan of the network, --nearest picks the one that answered first.

#include <functional>
#include <optional>
#include <string>

#include "net/ReceiverDiscovery.h"

namespace telvoria {

// A text that came from the network, safe to print on a terminal: control
// characters (C0, DEL and C1) become '?'.
std::string printableText(const std::string& text);

// What --scan prints: one line per receiver (address, name, device id, which
// one answered first), that none answered, or that the scan could not be sent.
std::string scanReport(const DiscoveryResult& result, double seconds);

// Runs --scan: scans for `seconds`, prints the report on standard output (on
// standard error when the scan could not be sent). Returns the exit status:
// 0, also when none answered; 1 when the scan could not be sent.
int runScanCommand(const ReceiverDiscovery::Environment& env, double seconds, uint16_t port);

// Scans on a worker queue and calls `found` on the main queue with the
// receiver that answered first, after saying which one it is (or that none
// answered, on standard error).
void findNearestReceiver(const ReceiverDiscovery::Environment& env, double seconds, uint16_t port,
                         std::function<void(std::optional<std::string> host)> found);

}  // namespace telvoria
