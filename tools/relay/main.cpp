// telvoria-relay: a network of our own between a sender and one receiver on
// loopback. The sender talks to --listen as if it were the receiver; the
// relay passes each datagram on to --to (and the answers back), impaired as
// --down (sender to receiver) and --up (receiver to sender) say. Seeded, so a
// run can be repeated; the counts of each direction are printed at exit.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "Impairment.h"

using namespace telvoria::relay;
using asio::ip::udp;

namespace {

// Filled by parse from the command line; listen and to have no defaults and must both be given,
// while the rest keep these values when their option is absent.
struct Options {
    udp::endpoint listen;
    udp::endpoint to;
    ImpairmentSettings down;
    ImpairmentSettings up;
    uint64_t seed = 1;
    // Zero or less means the relay runs until SIGINT or SIGTERM.
    double durationSeconds = 0;
    std::string summaryPath;
};

const char* kUsage =
    "usage: telvoria-relay --listen IP:PORT --to IP:PORT [--down SPEC] [--up SPEC] [--seed N]\n"
    "                      [--duration SECONDS] [--summary-json PATH]\n"
    "  SPEC: comma-separated loss=PCT, burst=COUNT/MS, reorder=PCT, reorder-ms=MS,\n"
    "        duplicate=PCT, delay=MS, jitter=MS (e.g. loss=5,delay=20,jitter=5)\n"
    "  --down applies to datagrams from the sender to the receiver, --up to the answers.\n";

// Splits at the last colon, so the port is whatever follows it; an address that does not parse, a
// missing or non-numeric port, or a port outside 0 to 65535 gives nothing instead of throwing.
std::optional<udp::endpoint> endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::error_code ec;
    const auto address = asio::ip::make_address(text.substr(0, colon), ec);
    if (ec) return std::nullopt;
    try {
        const int port = std::stoi(text.substr(colon + 1));
        if (port < 0 || port > 65535) return std::nullopt;
        return udp::endpoint(address, uint16_t(port));
    } catch (...) {
        return std::nullopt;
    }
}

// Returns the first problem as text, or nothing once both --listen and --to were seen. Every
// option takes a value, which is why a lone --help is handled in main before this runs.
// std::stoull and std::stod can throw on bad numbers, and main turns that into "bad number". A
// repeated option overwrites the earlier value.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
    bool haveListen = false, haveTo = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return "missing value after " + arg;
        const std::string value = argv[++i];
        if (arg == "--listen" || arg == "--to") {
            auto e = endpoint(value);
            if (!e) return "bad address " + value;
            (arg == "--listen" ? o.listen : o.to) = *e;
            (arg == "--listen" ? haveListen : haveTo) = true;
        } else if (arg == "--down" || arg == "--up") {
            // The spec is parsed into that direction's settings, and any message it returns is
            // passed up unchanged.
            if (auto error = parseImpairment(value, arg == "--down" ? o.down : o.up)) return *error;
        } else if (arg == "--seed") {
            o.seed = std::stoull(value);
        } else if (arg == "--duration") {
            o.durationSeconds = std::stod(value);
        } else if (arg == "--summary-json") {
            o.summaryPath = value;
        } else {
            return "unknown option " + arg;
        }
    }
    if (!haveListen || !haveTo) return "--listen and --to are required";
    return std::nullopt;
}

// Uses the steady clock, so the times route returns and the timer's waits share one monotonic base
// that clock changes do not move.
uint64_t nowUs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// main reads these keys back to print the exit counts, so a key renamed here must be renamed there
// too.
nlohmann::json countsJson(const ImpairmentCounts& c) {
    return {{"received", c.received},     {"lost", c.lost},           {"burstLost", c.burstLost},
            {"reordered", c.reordered},   {"duplicated", c.duplicated}, {"forwarded", c.forwarded}};
}

class Relay {
public:
    // The up direction's seed comes from --seed by XOR with a constant. The two directions
    // therefore start from different seeds, and a given --seed still repeats the whole run.
    Relay(asio::io_context& io, const Options& o)
        : senderSide_(io), receiverSide_(io), timer_(io), options_(o), down_(o.down, o.seed),
          up_(o.up, o.seed ^ 0x5a5a5a5a5a5a5a5aULL) {}

    // Opens and binds both sockets, then starts one receive on each. Any open or bind error is
    // returned as text, and in that case the relay must not be run.
    std::optional<std::string> open() {
        std::error_code ec;
        senderSide_.open(options_.listen.protocol(), ec);
        if (!ec) senderSide_.bind(options_.listen, ec);
        if (ec) return "cannot listen on " + describe(options_.listen) + ": " + ec.message();
        // The receiver sees the relay at the listening address, another port.
        receiverSide_.open(options_.to.protocol(), ec);
        // Port 0 lets the system pick a free port.
        if (!ec) receiverSide_.bind(udp::endpoint(options_.listen.address(), 0), ec);
        if (ec) return "cannot open the receiver side: " + ec.message();
        // Asks for 4 MiB receive buffers on both sockets. The error code is not checked
        // afterwards, so a system that refuses this size keeps running with its default.
        const int bufferBytes = 4 << 20;
        senderSide_.set_option(asio::socket_base::receive_buffer_size(bufferBytes), ec);
        receiverSide_.set_option(asio::socket_base::receive_buffer_size(bufferBytes), ec);
        receiveFromSender();
        receiveFromReceiver();
        std::cout << "relay: listening on " << describe(options_.listen) << " → " << describe(options_.to) << std::endl;
        return std::nullopt;
    }

    // Reads the counts each Impairment keeps; main calls this after io.run returns.
    nlohmann::json summary() const {
        return {{"seed", options_.seed}, {"down", countsJson(down_.counts())}, {"up", countsJson(up_.counts())}};
    }

private:
    enum class Way { down, up };
    // One copy of a datagram waiting for its send time; its direction decides which socket and
    // destination transmit uses.
    struct Pending {
        Way way;
        std::vector<uint8_t> bytes;
    };

    static std::string describe(const udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

    void receiveFromSender() {
        // Any datagram on the listening socket counts as coming from the sender. The last address
        // seen there is where answers go, so a sender that changes port takes the answers over.
        // Errors other than cancellation only re-arm the receive.
        senderSide_.async_receive_from(asio::buffer(buffer_), from_, [this](const std::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                sender_ = from_;
                pass(Way::down, n);
            }
            receiveFromSender();
        });
    }

    void receiveFromReceiver() {
        receiverSide_.async_receive_from(asio::buffer(buffer_), from_, [this](const std::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted) return;
            // Datagrams on the receiver side from any address other than --to are ignored, and the
            // receive is still re-armed.
            if (!ec && from_ == options_.to) pass(Way::up, n);
            receiveFromReceiver();
        });
    }

    // Runs as soon as a receive completes, so the n bytes in buffer_ are copied here before the
    // next receive starts and can overwrite them.
    void pass(Way way, size_t n) {
        const uint64_t now = nowUs();
        // route gives one send time per copy to forward. An empty result drops the datagram, and
        // two or more times send duplicates, each at its own time.
        for (uint64_t at : (way == Way::down ? down_ : up_).route(now)) {
            Pending p{way, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + long(n))};
            // A copy is sent at once only when nothing is queued, which keeps datagrams in
            // send-time order. A copy that is due but sits behind queued ones waits in the map,
            // and the timer armed below fires for it with no delay.
            if (at <= now && queue_.empty()) {
                transmit(p);
            } else {
                queue_.emplace(at, std::move(p));  // equal times keep their order
            }
        }
        arm();
    }

    // Keeps one timer wait, set for the earliest queued time. If the wait is already set for that
    // time, nothing changes. Otherwise expires_after cancels the pending wait, whose handler sees
    // an error and returns, and a new wait is set.
    void arm() {
        if (queue_.empty()) return;
        const uint64_t first = queue_.begin()->first;
        if (armedFor_ && *armedFor_ == first) return;
        armedFor_ = first;
        const uint64_t now = nowUs();
        // A time already past becomes a zero wait instead of an underflowing unsigned difference.
        timer_.expires_after(std::chrono::microseconds(first > now ? first - now : 0));
        timer_.async_wait([this](const std::error_code& ec) {
            if (ec) return;
            armedFor_.reset();
            const uint64_t t = nowUs();
            // Sends every entry due by now in key order, then re-arms for whatever remains.
            while (!queue_.empty() && queue_.begin()->first <= t) {
                transmit(queue_.begin()->second);
                queue_.erase(queue_.begin());
            }
            arm();
        });
    }

    // Send errors are ignored.
    void transmit(const Pending& p) {
        std::error_code ec;
        if (p.way == Way::down) {
            receiverSide_.send_to(asio::buffer(p.bytes), options_.to, 0, ec);
        } else if (sender_) {
            senderSide_.send_to(asio::buffer(p.bytes), *sender_, 0, ec);
        }
    }

    udp::socket senderSide_;
    udp::socket receiverSide_;
    asio::steady_timer timer_;
    Options options_;
    Impairment down_;
    Impairment up_;
    std::optional<udp::endpoint> sender_;
    // Keyed by send time, in nowUs microseconds.
    std::multimap<uint64_t, Pending> queue_;
    // The queue time the timer wait is set for; empty while no wait is pending.
    std::optional<uint64_t> armedFor_;
    std::array<uint8_t, 65536> buffer_{};
    udp::endpoint from_;
};

}  // namespace

// Exit status is 0 after a normal run, 2 for bad arguments (printed with the usage) and 1 when the
// sockets cannot be opened.
int main(int argc, char** argv) {
    Options options;
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::cout << kUsage;
        return 0;
    }
    std::optional<std::string> error;
    try {
        error = parse(argc, argv, options);
    } catch (const std::exception&) {
        error = "bad number";
    }
    if (error) {
        std::cerr << "telvoria-relay: " << *error << "\n" << kUsage;
        return 2;
    }
    asio::io_context io;
    Relay relay(io, options);
    if (auto failure = relay.open()) {
        std::cerr << "telvoria-relay: " << *failure << "\n";
        return 1;
    }
    // Either a signal or the duration timer stops io; after that the counts are printed and the
    // summary file is written.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) io.stop();
    });
    asio::steady_timer durationTimer(io);
    if (options.durationSeconds > 0) {
        // Seconds become whole milliseconds, truncated, so 2.5 gives 2500 ms.
        durationTimer.expires_after(std::chrono::milliseconds(int64_t(options.durationSeconds * 1000)));
        durationTimer.async_wait([&](const std::error_code& ec) {
            if (!ec) io.stop();
        });
    }
    io.run();
    const auto summary = relay.summary();
    for (const char* way : {"down", "up"}) {
        const auto& c = summary[way];
        std::cout << "relay: " << way << " received " << c["received"] << ", lost " << c["lost"] << " + "
                  << c["burstLost"] << " in bursts, reordered " << c["reordered"] << ", duplicated " << c["duplicated"]
                  << ", forwarded " << c["forwarded"] << std::endl;
    }
    // Written only when --summary-json was given; it holds the same object whose counts were just
    // printed, indented by two.
    if (!options.summaryPath.empty()) {
        std::ofstream out(options.summaryPath);
        out << summary.dump(2) << "\n";
    }
    return 0;
}
