/*
 * Finds receivers on the local IPv4 networks by sending one DISCOVER datagram to broadcast and
 * listed addresses and collecting ANNOUNCE replies until a deadline, and probes given hosts for
 * the names they announce. The blocking functions own a short-lived socket each and do all the
 * socket work; scan and probeNames run them on a fresh worker queue and hand the result to the
 * main queue. answerCounts decides which replies are taken, and IgnoredAnswers logs a single
 * summary of the rest when a call ends.
 */
#include "net/ReceiverDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>

#include "core/Log.h"

namespace telvoria::ReceiverDiscovery {

namespace {

constexpr const char* kLimitedBroadcast = "255.255.255.255";

std::string trimmed(const std::string& s) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(s.begin(), s.end(), isSpace);
    auto end = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
    // Text that is all whitespace makes begin meet or pass end, giving an empty string.
    return begin < end ? std::string(begin, end) : std::string();
}

std::optional<in_addr> ipv4(const std::string& host) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    return address;
}

std::string dotted(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

// An IPv4 UDP socket bound to any address and an ephemeral port, closed when
// it goes out of scope.
class DiscoverySocket {
public:
    // When socket() or bind() fails, fd_ ends as -1 and usable() reports false; callers check that
    // before sending.
    explicit DiscoverySocket(bool broadcast) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        // Their results are not checked: a socket without them still works
        // for the targets it can reach.
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (broadcast) ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DiscoverySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DiscoverySocket(const DiscoverySocket&) = delete;
    DiscoverySocket& operator=(const DiscoverySocket&) = delete;

    bool usable() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    struct Reply {
        std::string from;
        uint16_t fromPort = 0;
        AnnounceInfo announce;
    };
    // Waits at most `wait` for one datagram; a valid ANNOUNCE with the dotted
    // address it came from, or nothing (timeout, error, anything else).
    std::optional<Reply> receiveAnnounce(Duration wait) {
        // The wait is rounded down to whole milliseconds but never below 1, so a remaining 300
        // microseconds still polls for 1 ms instead of returning at once.
        const int waitMs = int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
        pollfd p{fd_, POLLIN, 0};
        // A timeout or poll error yields nothing; the callers loop until their own deadline.
        if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
        uint8_t buffer[kReceiveBufferBytes];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_DONTWAIT keeps the read from blocking even if the readable datagram is gone by now;
        // a datagram longer than the buffer arrives truncated and then fails to parse.
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0 || from.sin_family != AF_INET) return std::nullopt;
        auto announce = TelvoriaProtocol::parseAnnounce(ByteView(buffer, size_t(n)));
        if (!announce) return std::nullopt;
        return Reply{dotted(from.sin_addr), ntohs(from.sin_port), std::move(*announce)};
    }

private:
    int fd_ = -1;
};

// Every probe of one call is built once and carries the wall-clock time in microseconds.
Bytes discover(const Clock& clock) { return TelvoriaProtocol::buildDiscover(clock.wallClockUs()); }

// Counts the answers a call did not take, and says so once when it ends.
class IgnoredAnswers {
public:
    explicit IgnoredAnswers(const char* call) : call_(call) {}
    // Silent when nothing was ignored; otherwise one line per call, naming only the first ignored
    // sender.
    ~IgnoredAnswers() {
        if (count_ == 0) return;
        Log::line(std::string("Telvoria discovery: ") + call_ + " ignored " + std::to_string(count_) +
                  " answer(s) from another port or from outside the local networks (first from " + first_ + ")");
    }
    void note(const std::string& from, uint16_t fromPort) {
        // The post-increment compares the old count, so only the first ignored sender is recorded.
        if (count_++ == 0) first_ = from + ":" + std::to_string(fromPort);
    }

private:
    const char* call_;
    size_t count_ = 0;
    std::string first_;
};

// Runs `body` on a worker queue of its own, then `completion` with its result
// on the main queue. The task holds its queue until the body is done and then
// releases it from the queue's own thread (which hands the thread to the
// joiner) before the completion is posted: whoever learns the result can end
// the program without a thread of ours left unaccounted for.
template <typename Result>
void onWorker(const Environment& env, std::function<Result()> body, std::function<void(Result)> completion) {
    // A new queue for each call, so concurrent scans do not wait on one another.
    TaskQueuePtr worker = env.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".discovery");
    worker->post([worker, main = env.mainQueue, body = std::move(body), completion = std::move(completion)]() mutable {
        Result result = body();
        // Released before the completion is posted, as the comment above the function requires.
        worker.reset();
        main->post([result = std::move(result), completion = std::move(completion)]() mutable {
            if (completion) completion(std::move(result));
        });
    });
}

}  // namespace

// The extra probe address from the settings, trimmed; an unset key gives an empty string, which
// scanTargets skips.
std::string extraProbeAddress(const SettingsStore& settings) {
    return trimmed(settings.stringOr(kProbeAddressKey, ""));
}

std::vector<std::string> localBroadcastAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        // Only interfaces that are up, can broadcast and are not loopback contribute a broadcast
        // address.
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK)) continue;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!entry->ifa_broadaddr || entry->ifa_broadaddr->sa_family != AF_INET) continue;
        const std::string text = dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr);
        if (!text.empty()) out.push_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

// Unlike localBroadcastAddresses, this keeps loopback and non-broadcast interfaces; address and
// mask are converted to host byte order to match the host-order value answerCounts tests.
std::vector<LocalNetwork> localNetworks() {
    std::vector<LocalNetwork> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP)) continue;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!entry->ifa_netmask || entry->ifa_netmask->sa_family != AF_INET) continue;
        out.push_back({ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr),
                       ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr)});
    }
    ::freeifaddrs(list);
    return out;
}

bool answerCounts(const std::string& from, uint16_t fromPort, uint16_t port, const std::vector<LocalNetwork>& networks,
                  const std::vector<std::string>& asked, bool askedOnly) {
    if (fromPort != port) return false;
    const auto address = ipv4(from);
    if (!address) return false;
    if (std::find(asked.begin(), asked.end(), from) != asked.end()) return true;
    if (askedOnly) return false;
    const uint32_t hostOrder = ntohl(address->s_addr);
    return std::any_of(networks.begin(), networks.end(), [&](const LocalNetwork& n) { return n.contains(hostOrder); });
}

std::vector<std::string> scanTargets(const std::vector<std::string>& interfaceBroadcasts,
                                     const std::string& extraProbe) {
    // The limited broadcast address always comes first; add drops empty and repeated hosts and
    // keeps first-seen order.
    std::vector<std::string> targets{kLimitedBroadcast};
    auto add = [&](const std::string& host) {
        if (!host.empty() && std::find(targets.begin(), targets.end(), host) == targets.end()) targets.push_back(host);
    };
    for (const auto& b : interfaceBroadcasts) add(b);
    add(trimmed(extraProbe));
    return targets;
}

// Returns 0 on success and also when host is not IPv4 literal text, in which case nothing is sent;
// otherwise the errno of the failed sendto.
int sendto(int fd, ByteView data, const std::string& host, uint16_t port) {
    auto address = ipv4(host);
    if (!address) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = *address;
    to.sin_port = htons(port);
    const bool sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
    return sent ? 0 : errno;
}

DiscoveryResult scanBlocking(const Clock& clock, const SettingsStore& settings, Duration timeout, uint16_t port) {
    return scanTargetsBlocking(clock, scanTargets(localBroadcastAddresses(), extraProbeAddress(settings)), timeout,
                               port);
}

// Sends one probe to each distinct target, then gathers answers until the timeout and returns them
// one per host, sorted by host text.
DiscoveryResult scanTargetsBlocking(const Clock& clock, const std::vector<std::string>& targets, Duration timeout,
                                    uint16_t port) {
    DiscoveryResult result;
    DiscoverySocket socket(/*broadcast=*/true);
    if (!socket.usable()) {
        result.sendFailure = std::strerror(errno);
        return result;
    }
    const Bytes probe = discover(clock);
    std::vector<std::string> sent;
    int lastError = 0;
    bool anySent = false;
    for (const auto& target : targets) {
        // The list of hosts actually probed doubles as the exact-match list for answerCounts.
        if (std::find(sent.begin(), sent.end(), target) != sent.end()) continue;
        sent.push_back(target);
        const int error = sendto(socket.fd(), probe, target, port);
        anySent = anySent || error == 0;
        if (error) lastError = error;
    }
    // Also reached with no targets, in which case lastError is still 0.
    if (!anySent) {
        // Nothing can answer a scan that never left.
        result.sendFailure = std::strerror(lastError);
        return result;
    }
    const auto networks = localNetworks();
    IgnoredAnswers ignored("scan");
    std::map<std::string, DiscoveredReceiver> byHost;
    const MonoTime deadline = clock.now() + timeout;
    // The clock is read again after each wait, so the loop ends at the deadline even when replies
    // keep arriving.
    for (MonoTime now = clock.now(); now < deadline; now = clock.now()) {
        auto reply = socket.receiveAnnounce(std::min<Duration>(kScanReceiveWait, deadline - now));
        if (!reply) continue;
        if (!answerCounts(reply->from, reply->fromPort, port, networks, sent, false)) {
            ignored.note(reply->from, reply->fromPort);
            continue;
        }
        // At most kMaxReceivers distinct hosts are kept; a host already kept may still refresh its
        // entry.
        if (byHost.size() >= kMaxReceivers && !byHost.count(reply->from)) continue;
        // The first counted reply names the nearest host; answerOrder records each host once, in
        // order of first answer.
        if (!result.nearestHost) result.nearestHost = reply->from;
        if (!byHost.count(reply->from)) result.answerOrder.push_back(reply->from);
        // A later reply from the same host replaces the earlier one.
        byHost[reply->from] = DiscoveredReceiver{reply->from, reply->announce.name, reply->announce.deviceId};
    }
    // The map is ordered by host text: plain string comparison, as the list wants.
    for (auto& [host, receiver] : byHost) result.receivers.push_back(std::move(receiver));
    return result;
}

// Probes only the given hosts, without broadcast and ignoring send errors, and maps each answering
// host to its ANNOUNCE.
AnnounceMap probeNamesBlocking(const Clock& clock, const std::vector<std::string>& hosts, Duration timeout,
                               uint16_t port) {
    AnnounceMap replies;
    DiscoverySocket socket(/*broadcast=*/false);
    if (!socket.usable()) return replies;
    const Bytes probe = discover(clock);
    std::vector<std::string> sent;
    for (const auto& host : hosts) {
        if (std::find(sent.begin(), sent.end(), host) != sent.end()) continue;
        sent.push_back(host);
        sendto(socket.fd(), probe, host, port);
    }
    IgnoredAnswers ignored("name probe");
    const MonoTime deadline = clock.now() + timeout;
    for (MonoTime now = clock.now(); now < deadline; now = clock.now()) {
        auto reply = socket.receiveAnnounce(std::min<Duration>(kProbeReceiveWait, deadline - now));
        if (!reply) continue;
        // askedOnly with no networks: only a reply whose dotted source equals a probed host text
        // counts.
        if (!answerCounts(reply->from, reply->fromPort, port, {}, sent, true)) {
            ignored.note(reply->from, reply->fromPort);
            continue;
        }
        // Same cap as the scan; a repeated reply from a kept host replaces its entry.
        if (replies.size() >= kMaxReceivers && !replies.count(reply->from)) continue;
        replies[reply->from] = std::move(reply->announce);
    }
    return replies;
}

// Without a settings store the scan uses only the interface broadcasts and no extra probe address.
void scan(const Environment& env, Duration timeout, uint16_t port, std::function<void(DiscoveryResult)> completion) {
    auto clock = env.clock;
    auto settings = env.settings;
    onWorker<DiscoveryResult>(
        env,
        [clock, settings, timeout, port] {
            return settings ? scanBlocking(*clock, *settings, timeout, port)
                            : scanTargetsBlocking(*clock, scanTargets(localBroadcastAddresses(), ""), timeout, port);
        },
        std::move(completion));
}

// Blank hosts are trimmed away before probing.
void probeNames(const Environment& env, std::vector<std::string> hosts, Duration timeout, uint16_t port,
                std::function<void(AnnounceMap)> completion) {
    std::vector<std::string> kept;
    for (const auto& h : hosts) {
        std::string t = trimmed(h);
        if (!t.empty()) kept.push_back(std::move(t));
    }
    // With nothing to probe, the empty result is still posted on the main queue, so the completion
    // never runs inside this call.
    if (kept.empty()) {
        env.mainQueue->post([completion = std::move(completion)] {
            if (completion) completion({});
        });
        return;
    }
    auto clock = env.clock;
    onWorker<AnnounceMap>(
        env, [clock, kept = std::move(kept), timeout, port] { return probeNamesBlocking(*clock, kept, timeout, port); },
        std::move(completion));
}

}  // namespace telvoria::ReceiverDiscovery
