/*
 * Turns receiver discovery into command-line output. runScanCommand scans, prints a report, and
 * runs the main loop until the scan's callback quits it. findNearestReceiver scans and hands the
 * first answerer's address, or nothing, to its caller. Both print receiver text through
 * printableText, so control bytes in a name reach the terminal as '?'.
 */
#include "cli/ScanCommand.h"

#include <iomanip>
#include <iostream>
#include <sstream>

#include "core/AsioQueues.h"

namespace telvoria {

namespace {

Duration secondsToDuration(double seconds) {
    // duration_cast truncates any fraction of a Duration tick toward zero.
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::string secondsText(double seconds) {
    std::ostringstream out;
    // This sets three significant digits, not three decimals: 1.4 prints as 1.4 and 12.345 as
    // 12.3.
    out << std::setprecision(3) << seconds;
    return out.str();
}

const DiscoveredReceiver* find(const DiscoveryResult& result, const std::string& host) {
    // The first receiver with that host wins; the result is null when none matches.
    for (const auto& r : result.receivers) {
        if (r.host == host) return &r;
    }
    return nullptr;
}

}  // namespace

std::string printableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // ASCII control bytes and DEL each become '?', so "A\tB" prints as A?B.
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += '?';  // U+0080..U+009F: terminals may take them as control sequences
            ++i;
        } else {
            // Every other byte is copied as it is, so multibyte UTF-8 names pass through
            // unchanged.
            out += char(c);
        }
    }
    return out;
}

std::string scanReport(const DiscoveryResult& result, double seconds) {
    std::ostringstream out;
    // A failed send is reported alone, before any check of receivers.
    if (result.sendFailure) {
        out << "The scan could not be sent (" << *result.sendFailure
            << "): this computer has no usable network.\n";
        return out.str();
    }
    if (result.receivers.empty()) {
        out << "No receiver answered within " << secondsText(seconds) << " s.\n";
        return out.str();
    }
    out << result.receivers.size() << (result.receivers.size() == 1 ? " receiver" : " receivers")
        << " answered within " << secondsText(seconds) << " s:\n";
    for (const auto& r : result.receivers) {
        // Hosts are padded to 15 columns, the length of the longest dotted IPv4 address; longer
        // hosts push the rest of the line to the right.
        out << "  " << std::left << std::setw(15) << r.host << "  \"" << printableText(r.name) << "\"  device-id "
            << (r.deviceId.empty() ? std::string("(none)") : printableText(r.deviceId));
        if (result.nearestHost && *result.nearestHost == r.host) out << "  (answered first)";
        out << "\n";
    }
    return out.str();
}

int runScanCommand(const ReceiverDiscovery::Environment& env, double seconds, uint16_t port) {
    auto mainLoop = std::dynamic_pointer_cast<MainLoop>(env.mainQueue);
    std::cout << "Scanning for receivers on UDP port " << port << " (" << secondsText(seconds) << " s)…" << std::endl;
    int status = 0;
    // The callback sets status and quits the main loop that run below is driving; only a send
    // failure gives 1, and an empty scan still gives 0.
    ReceiverDiscovery::scan(env, secondsToDuration(seconds), port, [mainLoop, seconds, &status](DiscoveryResult result) {
        (result.sendFailure ? std::cerr : std::cout) << scanReport(result, seconds) << std::flush;
        if (result.sendFailure) status = 1;
        mainLoop->quit();
    });
    mainLoop->run();
    return status;
}

void findNearestReceiver(const ReceiverDiscovery::Environment& env, double seconds, uint16_t port,
                         std::function<void(std::optional<std::string> host)> found) {
    std::cout << "Scanning for receivers on UDP port " << port << " (" << secondsText(seconds) << " s)…" << std::endl;
    // Nothing runs the main loop here: found is called later from the scan's callback, exactly
    // once on each of its three paths.
    ReceiverDiscovery::scan(env, secondsToDuration(seconds), port,
                            [seconds, found = std::move(found)](DiscoveryResult result) {
                                if (result.sendFailure) {
                                    std::cerr << "telvoria-send: " << scanReport(result, seconds) << std::flush;
                                    found(std::nullopt);
                                    return;
                                }
                                if (!result.nearestHost) {
                                    std::cerr << "telvoria-send: no receiver answered a scan of " << secondsText(seconds)
                                              << " s; give the receiver's address instead" << std::endl;
                                    found(std::nullopt);
                                    return;
                                }
                                const DiscoveredReceiver* nearest = find(result, *result.nearestHost);
                                // nearest is null when nearestHost matches no listed receiver, and
                                // an empty name is printed then.
                                std::cout << "Nearest receiver: " << *result.nearestHost << " \""
                                          << printableText(nearest ? nearest->name : std::string()) << "\" answered first ("
                                          << result.receivers.size() << " answered) — mirroring to it" << std::endl;
                                found(result.nearestHost);
                            });
}

}  // namespace telvoria
