// telvoria-receiver: the reference receiver (a television's side of the protocol).

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "BroadcastAddresses.h"
#include "ReceiverCore.h"
#include "core/Clock.h"
#include "core/Log.h"

using namespace telvoria;
using namespace telvoria::receiver;
using asio::ip::udp;

namespace {

class ReceiverApp {
public:
    ReceiverApp(asio::io_context& io, ReceiverOptions options)
        : io_(io), socket_(io), tickTimer_(io), options_(options), core_(options) {}

    std::optional<std::string> open() {
        std::error_code ec;
        const auto address = asio::ip::make_address(options_.bindAddress, ec);
        if (ec) return "bad listen address " + options_.bindAddress;
        const udp::endpoint local(address, options_.port);
        socket_.open(local.protocol(), ec);
        // Room for a burst of video while a snapshot is being written (the
        // kernel caps it at net.core.rmem_max).
        if (!ec) socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
        if (!ec) socket_.bind(local, ec);
        if (ec) return "cannot listen on " + options_.bindAddress + ":" + std::to_string(options_.port) + ": " + ec.message();
        Log::line("receiver: listening on " + options_.bindAddress + ":" + std::to_string(options_.port));
        listenForBroadcasts();
        receive();
        tick();
        return std::nullopt;
    }

    void close() {
        std::error_code ignored;
        tickTimer_.cancel();
        socket_.close(ignored);
        for (auto& b : broadcasts_) b->socket.close(ignored);
    }

    const ReceiverCore& core() const { return core_; }
    void finish() { core_.finish(); }

private:
    static constexpr int kReceiveBufferBytes = 4 << 20;

    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const std::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                const std::string from = from_.address().to_string() + ":" + std::to_string(from_.port());
                send(core_.handle(ByteView(buffer_.data(), n), from, wireMicros(clock_.now())));
            }
            receive();
        });
    }

    // Scans reach a receiver bound to its own address through these; the
    // ANNOUNCE still leaves from that address. Several receivers on one
    // interface share them (address reuse).
    void listenForBroadcasts() {
        for (const auto& address : broadcastAddressesFor(options_.bindAddress)) {
            auto listener = std::make_unique<BroadcastSocket>(io_);
            std::error_code ec;
            const udp::endpoint local(asio::ip::make_address(address, ec), options_.port);
            if (!ec) listener->socket.open(local.protocol(), ec);
            if (!ec) listener->socket.set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) listener->socket.bind(local, ec);
            if (ec) {
                Log::line("receiver: WARN cannot hear broadcasts on " + address + ": " + ec.message());
                continue;
            }
            Log::line("receiver: hearing scans on " + address + ":" + std::to_string(options_.port));
            receiveBroadcast(*listener);
            broadcasts_.push_back(std::move(listener));
        }
    }

    struct BroadcastSocket {
        explicit BroadcastSocket(asio::io_context& io) : socket(io) {}
        udp::socket socket;
        std::array<uint8_t, 1500> buffer{};
        udp::endpoint from;
    };

    void receiveBroadcast(BroadcastSocket& b) {
        b.socket.async_receive_from(asio::buffer(b.buffer), b.from, [this, &b](const std::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                const std::string from = b.from.address().to_string() + ":" + std::to_string(b.from.port());
                send(core_.handleBroadcast(ByteView(b.buffer.data(), n), from, wireMicros(clock_.now())));
            }
            receiveBroadcast(b);
        });
    }

    void tick() {
        send(core_.tick(wireMicros(clock_.now())));
        tickTimer_.expires_after(std::chrono::milliseconds(100));
        tickTimer_.async_wait([this](const std::error_code& ec) {
            if (!ec) tick();
        });
    }

    void send(const std::vector<Reply>& replies) {
        for (const auto& line : core_.logLines()) Log::line(line);
        core_.clearLog();
        for (const auto& r : replies) {
            const auto colon = r.to.rfind(':');
            std::error_code ec;
            const udp::endpoint to(asio::ip::make_address(r.to.substr(0, colon), ec),
                                   uint16_t(std::stoi(r.to.substr(colon + 1))));
            if (!ec) socket_.send_to(asio::buffer(r.bytes), to, 0, ec);
        }
    }

    asio::io_context& io_;
    udp::socket socket_;
    asio::steady_timer tickTimer_;
    ReceiverOptions options_;
    ReceiverCore core_;
    SystemClock clock_;
    std::array<uint8_t, 65536> buffer_{};
    udp::endpoint from_;
    std::vector<std::unique_ptr<BroadcastSocket>> broadcasts_;
};

// Replaces the file at once (temporary file + rename), so a reader never
// sees half a summary.
void writeSummary(const ReceiverCore& core, const std::string& path) {
    const std::string text = core.summary().dump(2);
    if (path == "-") {
        std::cout << text << std::endl;
        return;
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary);
        out << text << "\n";
        if (!out.flush()) return;
    }
    std::rename(temporary.c_str(), path.c_str());
}

// SIGUSR1 writes the summary so far and goes on (tests read it mid-run).
void writeSummaryOnRequest(asio::signal_set& request, const ReceiverApp& app, const std::string& path) {
    request.async_wait([&request, &app, path](const std::error_code& ec, int) {
        if (ec) return;
        if (!path.empty()) writeSummary(app.core(), path);
        Log::line("receiver: summary written");
        writeSummaryOnRequest(request, app, path);
    });
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseReceiverOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "telvoria-receiver: " << *error << "\n" << receiverUsage();
        return 2;
    }
    const auto options = std::get<ReceiverOptions>(parsed);
    if (options.help) {
        std::cout << receiverUsage();
        return 0;
    }
    if (options.version) {
        std::cout << receiverVersion();
        return 0;
    }
    asio::io_context io;
    ReceiverApp app(io, options);
    if (auto error = app.open()) {
        std::cerr << "telvoria-receiver: " << *error << "\n";
        return 1;
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) io.stop();
    });
    asio::signal_set summaryRequests(io, SIGUSR1);
    writeSummaryOnRequest(summaryRequests, app, options.summaryPath);
    asio::steady_timer durationTimer(io);
    if (options.durationSeconds) {
        durationTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*options.durationSeconds)));
        durationTimer.async_wait([&](const std::error_code& ec) {
            if (!ec) io.stop();
        });
    }
    io.run();
    app.close();
    app.finish();
    const auto summary = app.core().summary();
    const auto& v = summary["video"];
    Log::line("receiver: decoded " + std::to_string(v["frames"].get<int>()) + " frames (" +
              std::to_string(v["keyframes"].get<int>()) + " keyframes) " + std::to_string(v["width"].get<int>()) + "×" +
              std::to_string(v["height"].get<int>()) + " " + v["codec"].get<std::string>() + ", lost " +
              std::to_string(v["lostFrames"].get<int>()) + ", decode errors " + std::to_string(v["decodeErrors"].get<int>()) +
              ", send→receive median " + oneDecimal(v["sendToReceiveMsMedian"].get<double>()) + " ms");
    const auto& c = summary["cursor"];
    Log::line("receiver: pointer " + std::to_string(c["positions"].get<int>()) + " positions, shapes " +
              c["shapeIds"].dump() + ", position→receive median " +
              std::to_string(c["positionToReceiveMsMedian"].get<double>()) + " ms");
    for (const auto& path : v["snapshots"]) Log::line("receiver: snapshot " + path.get<std::string>());
    const auto& a = summary["audio"];
    Log::line("receiver: sound " + std::to_string(a["packets"].get<int>()) + " packets, lost " +
              std::to_string(a["lost"].get<uint64_t>()) + " in " + std::to_string(a["gaps"].get<int>()) +
              " gaps, late " + std::to_string(a["late"].get<int>()) + ", send→receive median " +
              oneDecimal(a["sendToReceiveMsMedian"].get<double>()) + " ms" +
              (a["wav"].get<std::string>().empty() ? std::string() : ", wav " + a["wav"].get<std::string>()));
    if (!options.summaryPath.empty()) writeSummary(app.core(), options.summaryPath);
    return 0;
}
