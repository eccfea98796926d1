/*
 * Wraps one loopback UDP socket for tests: it is bound when constructed, and with port 0 the
 * kernel picks a port that getsockname reads back into port_. reopen() binds again to that same
 * port after close(). receive() records each datagram's sender in lastFrom_, which
 * lastSenderAddress(), lastSenderPort() and replyToLast() then use. reopen() clears that sender,
 * so a reply waits for the next datagram.
 */
#pragma once
// A plain UDP socket playing a receiver in tests, bound to a loopback address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/Bytes.h"

namespace telvoria::test {

class UdpPeer {
public:
    // A bind failure throws nothing; bound() reports it instead.
    explicit UdpPeer(const std::string& address = "127.0.0.1", uint16_t port = 0) : address_(address) { open(port); }
    ~UdpPeer() { close(); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Binds again to the same address and port after close(), as a receiver
    // that restarted does.
    bool reopen() {
        close();
        // A restarted receiver must not reply to a sender it heard before the restart.
        haveLast_ = false;
        // port_ holds the port actually bound, so a peer first made with port 0 gets the same
        // kernel-chosen port back.
        open(port_);
        return bound_;
    }
    bool bound() const { return bound_; }
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }

private:
    void open(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
        a.sin_port = htons(port);
        // False when the address does not parse or the port is still taken.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Asks for a 4 MiB receive buffer (4 << 20 = 4194304 bytes), so bursts are not dropped
        // before the test reads them.
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }

public:

    // The next datagram within the timeout (real time), or nothing.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on timeout and a negative value on error; both give nothing.
        if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
        // 65536 bytes is enough for any UDP payload; the buffer is then cut to the received
        // length.
        Bytes buf(65536);
        socklen_t len = sizeof lastFrom_;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&lastFrom_), &len);
        if (n < 0) return std::nullopt;
        haveLast_ = true;
        buf.resize(size_t(n));
        return buf;
    }
    bool sendTo(const std::string& address, uint16_t port, const Bytes& b) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
        return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    }
    // Where the last datagram came from (a session's transport, say).
    std::string lastSenderAddress() const {
        char text[INET_ADDRSTRLEN] = {};
        // Empty before any datagram has arrived, or when the address cannot be printed.
        return haveLast_ && ::inet_ntop(AF_INET, &lastFrom_.sin_addr, text, sizeof text) ? text : "";
    }
    uint16_t lastSenderPort() const { return haveLast_ ? ntohs(lastFrom_.sin_port) : 0; }
    bool replyToLast(const Bytes& b) {
        if (!haveLast_) return false;
        return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&lastFrom_), sizeof lastFrom_) >= 0;
    }

private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    bool haveLast_ = false;
    uint16_t port_ = 0;
    sockaddr_in lastFrom_{};
};

}  // namespace telvoria::test
