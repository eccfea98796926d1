#pragma once
// Finding receivers on the local network and asking known ones for their
// names. A scan sends DISCOVER to the limited broadcast address, to the
// broadcast address of every up IPv4 interface and to one extra unicast probe
// address (a setting), then collects the ANNOUNCE replies until the timeout;
// a name probe sends DISCOVER to given addresses only. Each call owns its
// socket from start to end, so several may run at once.
//
// An answer counts only when it comes from the port the receivers listen on
// (the one DISCOVER went to), within the call's timeout, and from an address
// that was asked by name or lies on the local network of one of this
// machine's interfaces (a name probe: only from an address it asked). The
// others are counted and logged once per call.
//
// The blocking forms keep listening for the whole timeout and must not run on
// a main thread; the asynchronous forms run them on a worker queue of their
// own and deliver the result on the main queue. Time is read from the given
// clock, which must advance on its own (the system clock): the receive waits
// are real socket waits.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/SettingsStore.h"
#include "core/TaskQueue.h"
#include "protocol/ControlMessages.h"

namespace telvoria {

using AnnounceInfo = TelvoriaProtocol::AnnounceInfo;

struct DiscoveredReceiver {
    std::string host;  // the dotted IPv4 address the reply came from
    std::string name;
    std::string deviceId;  // possibly empty
    friend bool operator==(const DiscoveredReceiver&, const DiscoveredReceiver&) = default;
};

struct DiscoveryResult {
    std::vector<DiscoveredReceiver> receivers;  // sorted by host as text (10.0.0.10 before 10.0.0.9)
    std::optional<std::string> nearestHost;     // the host of the first valid reply
    std::vector<std::string> answerOrder;       // every host, in the order of its first valid reply
    // Why not one DISCOVER could be sent (no usable network); none when one went out.
    std::optional<std::string> sendFailure;
};

// Replies keyed by the address they came from.
using AnnounceMap = std::map<std::string, AnnounceInfo>;

namespace ReceiverDiscovery {

// The setting that holds the extra unicast probe address of every scan: a
// dotted IPv4 address, or empty (the default) for broadcast targets only.
inline constexpr const char* kProbeAddressKey = "telvoria.discovery.probeAddress";
inline constexpr Duration kScanTimeout = 1400ms;   // what the application uses
inline constexpr Duration kProbeTimeout = 900ms;   // likewise
inline constexpr Duration kScanReceiveWait = 200ms;
inline constexpr Duration kProbeReceiveWait = 150ms;
inline constexpr size_t kReceiveBufferBytes = 1500;
// Replies from more distinct addresses than this are ignored: what comes from
// the network is bounded.
inline constexpr size_t kMaxReceivers = 256;

// The extra probe address from the settings, trimmed; empty when unset.
std::string extraProbeAddress(const SettingsStore& settings);

// The broadcast address of every up, broadcast-capable, non-loopback IPv4
// interface; empty when the interfaces cannot be listed.
std::vector<std::string> localBroadcastAddresses();

// An IPv4 network of one of this machine's interfaces, in host byte order.
struct LocalNetwork {
    uint32_t address = 0;
    uint32_t mask = 0;
    bool contains(uint32_t other) const { return (other & mask) == (address & mask); }
};
// The networks of every up IPv4 interface, loopback included.
std::vector<LocalNetwork> localNetworks();

// Whether an answer from `from` (dotted IPv4) and `fromPort` counts, for a
// call that sent DISCOVER to `port` and to the unicast addresses `asked`.
// With `askedOnly` (a name probe) only the asked addresses count.
bool answerCounts(const std::string& from, uint16_t fromPort, uint16_t port, const std::vector<LocalNetwork>& networks,
                  const std::vector<std::string>& asked, bool askedOnly);

// A scan's targets: "255.255.255.255", the interface broadcast addresses,
// then the extra probe address; empty entries and duplicates removed.
std::vector<std::string> scanTargets(const std::vector<std::string>& interfaceBroadcasts,
                                     const std::string& extraProbe);

// Sends one datagram to host:port on the socket; does nothing when host is
// not a dotted IPv4 address (no name resolution). Returns the errno of a
// failed send, 0 otherwise.
int sendto(int fd, ByteView data, const std::string& host, uint16_t port);

// The scan: targets from the interfaces and the setting, DISCOVER to each,
// every ANNOUNCE until the timeout. A socket that cannot be opened or bound
// gives an empty result.
DiscoveryResult scanBlocking(const Clock& clock, const SettingsStore& settings, Duration timeout, uint16_t port);
// The same scan to the given targets only.
DiscoveryResult scanTargetsBlocking(const Clock& clock, const std::vector<std::string>& targets, Duration timeout,
                                    uint16_t port);

// DISCOVER to each distinct host (no broadcast), every ANNOUNCE until the
// timeout, keyed by reply address.
AnnounceMap probeNamesBlocking(const Clock& clock, const std::vector<std::string>& hosts, Duration timeout,
                               uint16_t port);

// What the asynchronous forms need.
struct Environment {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const SettingsStore> settings;
    std::shared_ptr<TaskQueueFactory> queues;  // one worker queue per call
    TaskQueuePtr mainQueue;                    // where completions run
};

// scanBlocking on a worker queue; `completion` runs on the main queue.
void scan(const Environment& env, Duration timeout, uint16_t port, std::function<void(DiscoveryResult)> completion);
// Trims each host and drops empty ones; with none left, completes at once
// (on the main queue) with an empty map; otherwise probeNamesBlocking on a
// worker queue, completing on the main queue.
void probeNames(const Environment& env, std::vector<std::string> hosts, Duration timeout, uint16_t port,
                std::function<void(AnnounceMap)> completion);

}  // namespace ReceiverDiscovery
}  // namespace telvoria
