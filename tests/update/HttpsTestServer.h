/*
 * Runs the Python server as a child process and waits for it to write its four port numbers to a
 * file named ports in the given directory. It then waits again until the valid-certificate port
 * accepts TCP connections, and throws if either wait fails. Each URL helper joins the host with
 * one of those ports, so the port alone decides which certificate case a request meets.
 */
#pragma once
// The updater tests' HTTPS server (https_server.py) on a loopback address:
// its own certificate authority (ca.pem, for the client's CA option), a
// valid, an expired and a wrong-host certificate, and plain HTTP. Files put
// under www() are served. Started by the constructor once listening,
// killed by the destructor.

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/ChildProcess.h"

namespace telvoria::test {

class HttpsTestServer {
public:
    HttpsTestServer(const std::filesystem::path& dir, std::string host)
        : dir_(made(dir)), host_(std::move(host)),
          process_("/usr/bin/python3", {TELVORIA_HTTPS_SERVER, "--dir", dir.string(), "--host", host_},
                   (dir / "server.log").string()) {
        // The wait also ends once process_.wait with a zero timeout gives a non-negative result,
        // so a script that ends early fails at once; that second way out is why the ports file is
        // checked again afterwards.
        if (!process_.started() ||
            !waitUntil([&] { return std::filesystem::exists(dir_ / "ports") || process_.wait(std::chrono::milliseconds(0)) >= 0; },
                       std::chrono::seconds(30)) ||
            !std::filesystem::exists(dir_ / "ports")) {
            throw std::runtime_error("the HTTPS test server did not start: " + process_.output() + readErr());
        }
        std::ifstream in(dir_ / "ports");
        in >> good_ >> expired_ >> wrongHost_ >> http_;
        // The ports file alone does not show that the sockets accept, so a plain TCP connect to
        // the valid port is retried for up to ten seconds.
        if (!waitUntil([&] { return accepts(good_); }, std::chrono::seconds(10))) {
            throw std::runtime_error("the HTTPS test server does not accept connections");
        }
    }

    std::filesystem::path www() const { return dir_ / "www"; }
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    std::string url(const std::string& path) const { return base("https", good_) + path; }
    std::string expiredUrl(const std::string& path) const { return base("https", expired_) + path; }
    std::string wrongHostUrl(const std::string& path) const { return base("https", wrongHost_) + path; }
    std::string httpUrl(const std::string& path) const { return base("http", http_) + path; }

    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream out(www() / name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

private:
    std::string readErr() const {
        std::ifstream in(dir_ / "server.log.err");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::filesystem::path made(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::string base(const char* scheme, int port) const {
        return std::string(scheme) + "://" + host_ + ":" + std::to_string(port) + "/";
    }
    bool accepts(int port) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
        // Only the TCP connection is tried, with no TLS handshake; if socket fails, fd is −1,
        // connect fails, and the answer is false.
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // Declared before process_, so made has created the directory before the child is started with
    // it.
    std::filesystem::path dir_;
    std::string host_;
    ChildProcess process_;
    int good_ = 0, expired_ = 0, wrongHost_ = 0, http_ = 0;
};

}  // namespace telvoria::test
