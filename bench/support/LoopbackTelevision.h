#pragma once
// A television that a benchmark plays on a loopback address: its own thread
// reads the socket, answers HELLO with HELLO and CAPS as a receiver does,
// and hands every media datagram (video, pointer, sound) to `onDatagram`,
// with its arrival time (on that thread).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ControlMessages.h"

namespace telvoria::bench {

class LoopbackTelevision {
public:
    using OnDatagram = std::function<void(std::chrono::steady_clock::time_point arrivedAt,
                                          const TelvoriaProtocol::Header& header, ByteView bytes)>;

    // Binds address:port (0: the kernel picks) with SO_REUSEADDR, so a port
    // left in use by an earlier run does not stop it. The receive timeout
    // bounds how long the destructor waits for the thread. Throws when the
    // bind fails.
    LoopbackTelevision(const std::string& address, uint16_t port, int receiveBufferBytes, long receiveTimeoutUs,
                       OnDatagram onDatagram)
        : onDatagram_(std::move(onDatagram)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(port);
        int reuse = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind " + address);
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        timeval tv{receiveTimeoutUs / 1'000'000, receiveTimeoutUs % 1'000'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackTelevision() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackTelevision(const LoopbackTelevision&) = delete;
    LoopbackTelevision& operator=(const LoopbackTelevision&) = delete;

    uint16_t port() const { return port_; }

private:
    void run() {
        namespace P = TelvoriaProtocol;
        std::vector<uint8_t> buf(65536);
        while (!stopping_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const auto now = std::chrono::steady_clock::now();
            const ByteView bytes(buf.data(), size_t(n));
            const auto header = P::readHeader(bytes);
            if (!header) continue;
            if (header->type != uint8_t(P::DatagramType::control)) {
                onDatagram_(now, *header, bytes);
            } else if (auto msg = P::acceptFromSender(bytes); msg && msg->subtype == P::ControlSubtype::hello) {
                for (const Bytes& reply : {P::buildHelloReply(0), P::buildCaps("bench", 0)}) {
                    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
        }
    }

    OnDatagram onDatagram_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace telvoria::bench
