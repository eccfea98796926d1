// telvoria-receiver: the reference receiver (a television's side of the protocol).

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "ReceiverEndpoint.h"
#include "core/Log.h"

using namespace telvoria;
using namespace telvoria::receiver;

namespace {

// core_ is declared before endpoint_, so it is built first and exists when endpoint_ takes it.
class ReceiverApp {
public:
    ReceiverApp(asio::io_context& io, const ReceiverOptions& options) : core_(options), endpoint_(io, core_, options) {}

    // The error text when the endpoint cannot open, nothing on success.
    std::optional<std::string> open() { return endpoint_.open(); }
    void close() { endpoint_.close(); }
    const ReceiverCore& core() const { return core_; }
    void finish() { core_.finish(); }

private:
    ReceiverCore core_;
    ReceiverEndpoint endpoint_;
};

// Replaces the file at once (temporary file + rename), so a reader never
// sees half a summary.
void writeSummary(const ReceiverCore& core, const std::string& path) {
    const std::string text = core.summary().dump(2);
    // The path "-" prints the summary to standard output instead of writing a file.
    if (path == "-") {
        std::cout << text << std::endl;
        return;
    }
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary);
        out << text << "\n";
        // When the write fails, any earlier summary at path stays as it was.
        if (!out.flush()) return;
    }
    std::rename(temporary.c_str(), path.c_str());
}

// SIGUSR1 writes the summary so far and goes on (tests read it mid-run).
void writeSummaryOnRequest(asio::signal_set& request, const ReceiverApp& app, const std::string& path) {
    // Each handler arms the next wait, so every SIGUSR1 is answered; request and app are held by
    // reference and must outlive io.run, while path is copied. An error such as cancellation ends
    // the chain.
    request.async_wait([&request, &app, path](const std::error_code& ec, int) {
        if (ec) return;
        // With no summary path, a request only logs the line.
        if (!path.empty()) writeSummary(app.core(), path);
        Log::line("receiver: summary written");
        writeSummaryOnRequest(request, app, path);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The result holds either an error text or the options.
    auto parsed = parseReceiverOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "telvoria-receiver: " << *error << "\n" << receiverUsage();
        // Exit codes: 2 for bad arguments, 1 when the endpoint cannot open, 0 otherwise.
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
    // SIGINT and SIGTERM end io.run below; the code after it still closes, finishes and writes the
    // summary.
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) io.stop();
    });
    asio::signal_set summaryRequests(io, SIGUSR1);
    writeSummaryOnRequest(summaryRequests, app, options.summaryPath);
    asio::steady_timer durationTimer(io);
    if (options.durationSeconds) {
        // A fractional duration is kept: 2.5 becomes two and a half seconds on the steady clock.
        durationTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*options.durationSeconds)));
        durationTimer.async_wait([&](const std::error_code& ec) {
            if (!ec) io.stop();
        });
    }
    io.run();
    // Close comes before finish, and the summary is read only after both.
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
    // The final summary replaces any written mid-run on SIGUSR1.
    if (!options.summaryPath.empty()) writeSummary(app.core(), options.summaryPath);
    return 0;
}
