/*
 * Turns a TV's command line into receiver options. Only --window is handled here; the options a TV
 * has are passed to the reference receiver's parser. Defaults built from the host name are then
 * filled in, the name and the panel size are checked, and oneSender is set. addressToShow picks an
 * IPv4 address to display when the TV listens on every interface.
 */
#include "TvOptions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "core/Bytes.h"
#include "protocol/TelvoriaProtocol.h"

namespace telvoria::tv {

std::string tvUsage() {
    return "usage: telvoria-tv [options]\n"
           "  Shows what a Telvoria sender mirrors: the picture, the pointer and the sound.\n"
           "  --window                  start in a window, not in full screen (F switches)\n"
           "  --bind ADDR[:PORT]        listen address (default 0.0.0.0:9400)\n"
           "  --name NAME               the name scans list, up to 32 bytes (default: the host name)\n"
           "  --device-id ID            device id sent in CAPS and ANNOUNCE\n"
           "  --panel WxH               panel size announced to senders (default: the screen's size)\n"
           "  --duration SECONDS        close after that long\n"
           "  --summary-json PATH       write the reference receiver's JSON summary at exit\n"
           "  --help                    show this help\n"
           "  --version                 print the version\n"
           "  Keys: F full screen, Esc or Q to leave.\n";
}

std::variant<TvOptions, std::string> parseTvOptions(const std::vector<std::string>& args, const std::string& hostName) {
    // Options of the reference receiver that a TV has; the rest are tools for tests.
    static constexpr std::array<const char*, 6> kWithValue{"--bind", "--name", "--device-id", "--panel", "--duration",
                                                           "--summary-json"};
    TvOptions tv;
    std::vector<std::string> forwarded;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The only option not passed on, and it takes no value.
        if (a == "--window") {
            tv.windowed = true;
        } else if (a == "--help" || a == "-h" || a == "--version") {
            // Passed on unchanged, for the receiver parser to act on.
            forwarded.push_back(a);
        } else if (std::find(kWithValue.begin(), kWithValue.end(), a) != kWithValue.end()) {
            // Each of these needs a value after it, and the option and its value are passed on as
            // a pair.
            if (i + 1 >= args.size()) return a + " needs a value";
            // Recorded so that the size check below applies only to a panel given here.
            if (a == "--panel") tv.panelGiven = true;
            forwarded.push_back(a);
            forwarded.push_back(args[++i]);
        } else {
            return "unknown option " + a;
        }
    }
    receiver::ReceiverOptions defaults;
    // Built from the host name and used only for options that were not given; with no host name,
    // fixed texts are used. For example, host "den" gives the name "den" and the id
    // "telvoria-tv-den".
    defaults.name = hostName.empty() ? "Telvoria TV" : hostName.substr(0, TelvoriaProtocol::kMaxAnnounceNameBytes);
    defaults.deviceId = "telvoria-tv-" + (hostName.empty() ? std::string("local") : hostName);
    auto parsed = receiver::parseReceiverOptions(forwarded);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    tv.receiver = std::get<receiver::ReceiverOptions>(parsed);
    // Searched in the forwarded list, where options and their values alternate.
    const bool nameGiven = std::find(forwarded.begin(), forwarded.end(), "--name") != forwarded.end();
    const bool idGiven = std::find(forwarded.begin(), forwarded.end(), "--device-id") != forwarded.end();
    if (!nameGiven) tv.receiver.name = defaults.name;
    if (!idGiven) tv.receiver.deviceId = defaults.deviceId;
    // Scans carry at most this much of a name; a longer one would be cut there.
    if (tv.receiver.name.empty() || tv.receiver.name.size() > TelvoriaProtocol::kMaxAnnounceNameBytes ||
        !isValidUtf8(ByteView(reinterpret_cast<const uint8_t*>(tv.receiver.name.data()), tv.receiver.name.size())))
        return "--name needs 1 to " + std::to_string(TelvoriaProtocol::kMaxAnnounceNameBytes) + " bytes of UTF-8";
    if (tv.panelGiven && (tv.receiver.panelWidth < 320 || tv.receiver.panelHeight < 180))
        return std::string("--panel needs at least 320x180");
    // Set whatever options were given.
    tv.receiver.oneSender = true;
    return tv;
}

std::string addressToShow(const std::string& bindAddress) {
    if (bindAddress != "0.0.0.0" && !bindAddress.empty()) return bindAddress;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    // The loop ends as soon as an address is found, and the list is freed once getifaddrs has
    // succeeded.
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace telvoria::tv
