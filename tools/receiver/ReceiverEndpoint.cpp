/*
 * Drives a ReceiverCore from asio on one io_context. open() binds the main UDP socket, adds a
 * listener for each broadcast address, and starts three loops: a receive on the main socket, a
 * receive on each broadcast listener, and a 100 ms tick. Each arrival or tick is stamped with the
 * clock in microseconds and handed to the core. The replies all leave through the main socket,
 * after the core's log lines have been written to Log. The afterInput hook runs after main-socket
 * datagrams and ticks, not after broadcasts. close() cancels the timer and closes the sockets, and
 * the pending handlers then stop re-arming.
 */
#include "ReceiverEndpoint.h"

#include "BroadcastAddresses.h"
#include "core/Log.h"

namespace telvoria::receiver {

using asio::ip::udp;

namespace {
// The reply address is built as "address:port"; send() splits it at the last colon, so an IPv6
// address's own colons stay in the address part.
std::string text(const udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }
}  // namespace

ReceiverEndpoint::ReceiverEndpoint(asio::io_context& io, ReceiverCore& core, const ReceiverOptions& options)
    : io_(io), core_(core), options_(options), socket_(io), tickTimer_(io) {}

std::optional<std::string> ReceiverEndpoint::open() {
    std::error_code ec;
    // The listen address must be a literal IP address; no name is resolved here.
    const auto address = asio::ip::make_address(options_.bindAddress, ec);
    if (ec) return "bad listen address " + options_.bindAddress;
    const udp::endpoint local(address, options_.port);
    // Each later step runs only while ec is clear, so the single message below reports the first
    // step that failed.
    socket_.open(local.protocol(), ec);
    // Room for a burst of video while a snapshot is being written or a
    // picture decoded (the kernel caps it at net.core.rmem_max).
    if (!ec) socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
    if (!ec) socket_.bind(local, ec);
    if (ec) return "cannot listen on " + options_.bindAddress + ":" + std::to_string(options_.port) + ": " + ec.message();
    Log::line("receiver: listening on " + options_.bindAddress + ":" + std::to_string(options_.port));
    // Broadcast listeners that fail only log a warning; open() still succeeds without them.
    listenForBroadcasts();
    receive();
    // The first tick runs at once, then re-arms itself every 100 ms.
    tick();
    return std::nullopt;
}

void ReceiverEndpoint::close() {
    std::error_code ignored;
    tickTimer_.cancel();
    socket_.close(ignored);
    for (auto& b : broadcasts_) b->socket.close(ignored);
}

void ReceiverEndpoint::receive() {
    // buffer_ and from_ are shared by every receive. That holds because the next receive is armed
    // only inside this handler, after the core is done with the bytes.
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const std::error_code& ec, size_t n) {
        // operation_aborted means close() ran, so the loop ends. Any other error skips the
        // datagram and keeps listening.
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            const uint64_t now = wireMicros(clock_.now());
            send(core_.handle(ByteView(buffer_.data(), n), text(from_), now));
            handled(now);
        }
        receive();
    });
}

// Scans reach a receiver bound to its own address through these; the
// ANNOUNCE still leaves from that address. Several receivers on one
// interface share them (address reuse).
void ReceiverEndpoint::listenForBroadcasts() {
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
        // The unique_ptr keeps each BroadcastSocket at a fixed address while the vector grows,
        // since its receive handler holds a reference to it.
        broadcasts_.push_back(std::move(listener));
    }
}

void ReceiverEndpoint::receiveBroadcast(BroadcastSocket& b) {
    b.socket.async_receive_from(asio::buffer(b.buffer), b.from, [this, &b](const std::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted) return;
        // The replies go out through socket_, not the broadcast listener, so an ANNOUNCE leaves
        // from the bound address.
        if (!ec) send(core_.handleBroadcast(ByteView(b.buffer.data(), n), text(b.from), wireMicros(clock_.now())));
        receiveBroadcast(b);
    });
}

void ReceiverEndpoint::tick() {
    const uint64_t now = wireMicros(clock_.now());
    send(core_.tick(now));
    handled(now);
    // The wait starts after the work is done, so ticks come 100 ms plus the handling time apart.
    tickTimer_.expires_after(std::chrono::milliseconds(100));
    tickTimer_.async_wait([this](const std::error_code& ec) {
        if (!ec) tick();
    });
}

void ReceiverEndpoint::handled(uint64_t nowUs) {
    if (afterInput_) afterInput_(nowUs);
}

void ReceiverEndpoint::send(const std::vector<Reply>& replies) {
    // Log lines are written even when there are no replies, so core notes from a tick with nothing
    // to send still appear.
    for (const auto& line : core_.logLines()) Log::line(line);
    core_.clearLog();
    for (const auto& r : replies) {
        // A reply whose target has no colon, or whose address does not parse, is skipped.
        const auto colon = r.to.rfind(':');
        if (colon == std::string::npos) continue;
        std::error_code ec;
        const auto address = asio::ip::make_address(r.to.substr(0, colon), ec);
        if (ec) continue;
        const udp::endpoint to(address, uint16_t(std::stoi(r.to.substr(colon + 1))));
        socket_.send_to(asio::buffer(r.bytes), to, 0, ec);
    }
}

}  // namespace telvoria::receiver
