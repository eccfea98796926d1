#pragma once
// The UDP socket of a receiver that a benchmark plays on a loopback address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace telvoria::bench {

struct LoopbackSocket {
    int fd = -1;
    uint16_t port = 0;  // the bound port (the one asked for, or the kernel's pick for 0)
};

// Binds address:port (with SO_REUSEADDR, so a port left in use by an earlier
// run does not stop it), with a receive buffer of `receiveBufferBytes` and,
// when receiveTimeoutUs > 0, that receive timeout. fd is -1 when the bind fails.
inline LoopbackSocket bindLoopbackSocket(const std::string& address, uint16_t port, int receiveBufferBytes,
                                         long receiveTimeoutUs = 0) {
    LoopbackSocket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
    int reuse = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s.fd);
        s.fd = -1;
        return s;
    }
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    if (receiveTimeoutUs > 0) {
        timeval tv{receiveTimeoutUs / 1'000'000, receiveTimeoutUs % 1'000'000};
        ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return s;
}

}  // namespace telvoria::bench
