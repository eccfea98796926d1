#pragma once
// A receiver's sockets: the UDP socket on its listen address, the broadcast
// listeners that let scans reach it, and the 100 ms tick. It hands what
// arrives to a ReceiverCore and sends the replies.
//
// Thread: everything here, and the core it drives, belongs to the thread
// that runs the io_context; the owner closes it there (or after that thread
// stopped).

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ReceiverCore.h"
#include "core/Clock.h"

namespace telvoria::receiver {

class ReceiverEndpoint {
public:
    ReceiverEndpoint(asio::io_context& io, ReceiverCore& core, const ReceiverOptions& options);
    ReceiverEndpoint(const ReceiverEndpoint&) = delete;
    ReceiverEndpoint& operator=(const ReceiverEndpoint&) = delete;

    // Binds and starts receiving; the reason when it cannot listen.
    std::optional<std::string> open();
    void close();
    // Sends replies (and writes the core's log lines first).
    void send(const std::vector<Reply>& replies);
    // Called after each datagram and each tick has been handled, with the
    // time they were handled at.
    void setAfterInput(std::function<void(uint64_t nowUs)> afterInput) { afterInput_ = std::move(afterInput); }
    uint64_t nowUs() const { return wireMicros(clock_.now()); }

private:
    static constexpr int kReceiveBufferBytes = 4 << 20;
    struct BroadcastSocket {
        explicit BroadcastSocket(asio::io_context& io) : socket(io) {}
        asio::ip::udp::socket socket;
        std::array<uint8_t, 1500> buffer{};
        asio::ip::udp::endpoint from;
    };

    void receive();
    void listenForBroadcasts();
    void receiveBroadcast(BroadcastSocket& b);
    void tick();
    void handled(uint64_t nowUs);

    asio::io_context& io_;
    ReceiverCore& core_;
    const ReceiverOptions options_;
    asio::ip::udp::socket socket_;
    asio::steady_timer tickTimer_;
    SystemClock clock_;
    std::array<uint8_t, 65536> buffer_{};
    asio::ip::udp::endpoint from_;
    std::vector<std::unique_ptr<BroadcastSocket>> broadcasts_;
    std::function<void(uint64_t)> afterInput_;
};

}  // namespace telvoria::receiver
