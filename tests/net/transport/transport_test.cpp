#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "core/SimulatedTime.h"
#include "net/UdpTransport.h"
#include "support/LogCapture.h"
#include "support/UdpPeer.h"

using namespace telvoria;
using telvoria::test::LogCapture;

namespace {

// A plain UDP socket on 127.0.0.1 playing the receiver.
class Peer {
public:
    explicit Peer(uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Peer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    std::optional<Bytes> receive() {
        Bytes buf(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        lastFrom_ = from;
        buf.resize(size_t(n));
        return buf;
    }
    void replyToLast(const Bytes& b) {
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&lastFrom_), sizeof lastFrom_);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    sockaddr_in lastFrom_{};
};

// A port on 127.0.0.1 with nothing listening (it was free a moment ago).
uint16_t closedPort() {
    Peer p;
    return p.port();
}

Bytes numbered(uint32_t i) {
    Bytes b(8, 0);
    putLE32(b.data(), i);
    return b;
}

struct TransportFixture : ::testing::Test {
    std::shared_ptr<SimulatedTime> sim = SimulatedTime::create();
    std::shared_ptr<UdpTransport> transport = UdpTransport::create(9400, *sim, sim);
    std::atomic<int> readyCount{0};
    LogCapture log;

    void SetUp() override {
        transport->setOnReady([this] { readyCount++; });
    }
    bool waitFor(const std::function<bool()>& done) { return sim->runUntil(done, std::chrono::seconds(10)); }
    // Returns once the transport's queue has run everything posted to it so
    // far: a reconnection that simulated time made due has happened by then.
    void drainQueue() { transport->queue()->sync([] {}); }
    // Drives the transport into the failed state with a refused datagram.
    void failAgainstClosedPort(uint16_t port) {
        transport->connect("127.0.0.1", port);
        ASSERT_TRUE(waitFor([&] { return readyCount.load() >= 1; }));
        transport->send(numbered(0));
        ASSERT_TRUE(waitFor([&] { return log.contains("Telvoria UDP failed: Connection refused"); }));
        // The failure logs before it arms the reconnection: let it finish, so
        // that the test's clock counts from the arming.
        drainQueue();
    }
};

}  // namespace

TEST_F(TransportFixture, DeliversStraightAwayOnceReadyAndReceivesReplies) {
    Peer peer;
    std::vector<Bytes> received;
    std::mutex m;
    std::string endpoint;
    transport->setOnDatagram([&](ByteView b, const std::string& from) {
        std::lock_guard lock(m);
        received.emplace_back(b.begin(), b.end());
        endpoint = from;
    });
    transport->connect("127.0.0.1", peer.port());
    EXPECT_EQ(transport->remoteHost(), "127.0.0.1");
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 1; }));
    EXPECT_TRUE(transport->isReady());
    EXPECT_TRUE(log.contains("Telvoria UDP ready — flushing 0 queued datagrams"));

    transport->send(numbered(7));
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, numbered(7));

    peer.replyToLast({});  // empty datagrams are skipped and the loop goes on
    peer.replyToLast({1, 2, 3});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return !received.empty();
    }));
    std::lock_guard lock(m);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(endpoint, "127.0.0.1:" + std::to_string(peer.port()));
}

// The socket is connected to its receiver: whatever another address, or the
// receiver's address from another port, sends to it never reaches the
// session (a forged GOODBYE or panel size included).
TEST_F(TransportFixture, OnlyItsReceiverIsHeard) {
    using test::UdpPeer;
    UdpPeer receiver("127.0.0.2");
    UdpPeer otherAddress("127.0.0.3", receiver.port());
    UdpPeer otherPort("127.0.0.2");
    ASSERT_TRUE(receiver.bound() && otherAddress.bound() && otherPort.bound());
    std::vector<Bytes> heard;
    std::mutex m;
    transport->setOnDatagram([&](ByteView b, const std::string&) {
        std::lock_guard lock(m);
        heard.emplace_back(b.begin(), b.end());
    });
    transport->connect("127.0.0.2", receiver.port());
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 1; }));
    transport->send(numbered(1));
    ASSERT_TRUE(receiver.receive());
    const std::string address = receiver.lastSenderAddress();
    const uint16_t port = receiver.lastSenderPort();

    for (UdpPeer* forger : {&otherAddress, &otherPort}) ASSERT_TRUE(forger->sendTo(address, port, numbered(66)));
    ASSERT_TRUE(receiver.replyToLast(numbered(2)));  // behind the forgeries
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return !heard.empty();
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(heard, std::vector<Bytes>{numbered(2)});
}

TEST_F(TransportFixture, RefusedPortFailsAndReconnectsAfter350ms) {
    const uint16_t port = closedPort();
    failAgainstClosedPort(port);
    EXPECT_FALSE(transport->isReady());

    sim->advance(349ms);
    drainQueue();
    EXPECT_FALSE(log.contains("Telvoria UDP reconnect"));
    sim->advance(1ms);
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 2; })) << "onReady fires again after each reconnection";
    EXPECT_TRUE(log.contains("Telvoria UDP reconnect (failed) → 127.0.0.1"));

    // And again: every failure is followed by one reconnection, but the
    // lines come once per 5 s, then with how many were held back.
    for (int cycle = 0; cycle < 14; ++cycle) {
        const int readies = readyCount.load();
        transport->send(numbered(1));
        ASSERT_TRUE(waitFor([&] { return !transport->isReady(); })) << "cycle " << cycle;
        drainQueue();
        sim->advance(350ms);
        ASSERT_TRUE(waitFor([&] { return readyCount.load() == readies + 1; })) << "cycle " << cycle;
    }
    EXPECT_EQ(log.count("Telvoria UDP failed"), 1u);
    EXPECT_EQ(log.count("Telvoria UDP reconnect"), 1u);
    transport->send(numbered(1));  // over 5 s after the first: due again
    ASSERT_TRUE(waitFor([&] { return log.count("Telvoria UDP failed") == 2; }));
    EXPECT_TRUE(log.contains("Telvoria UDP failed: Connection refused (14 more like it in the last 5."));
}

TEST_F(TransportFixture, PendingDatagramsFlushInOrderUpTo512) {
    const uint16_t port = closedPort();
    failAgainstClosedPort(port);
    Peer peer(port);
    ASSERT_TRUE(peer.bound());

    // Hold the queue so the reconnection and the 600 sends line up behind it;
    // the reopened flow becomes ready only after all of them.
    std::promise<void> release;
    auto released = release.get_future().share();
    transport->queue()->post([released] { released.wait(); });
    sim->advance(UdpTransport::kStateLogPeriod);  // the reconnection, and the ready line due again
    for (uint32_t i = 1; i <= 600; ++i) transport->send(numbered(i));
    release.set_value();

    for (uint32_t i = 1; i <= 512; ++i) {
        auto got = peer.receive();
        ASSERT_TRUE(got) << "datagram " << i;
        ASSERT_EQ(*got, numbered(i));
    }
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 2; }));
    EXPECT_TRUE(log.contains("Telvoria UDP ready — flushing 512 queued datagrams"));
    EXPECT_EQ(log.count("Telvoria UDP pending full — dropping (socket not ready)"), 1u);
}

TEST_F(TransportFixture, FailureDropsPendingAndStopCancelsTheReconnection) {
    const uint16_t port = closedPort();
    failAgainstClosedPort(port);
    for (uint32_t i = 0; i < 100; ++i) transport->send(numbered(i));  // queue on the failed flow
    transport->stop();
    sim->advance(5s);
    drainQueue();
    EXPECT_FALSE(log.contains("Telvoria UDP reconnect"));
    EXPECT_FALSE(transport->isReady());
    EXPECT_EQ(readyCount.load(), 1);

    // A connect after stop starts over with an empty queue.
    Peer peer;
    transport->connect("127.0.0.1", peer.port());
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 2; }));
    EXPECT_EQ(log.count("Telvoria UDP ready — flushing 0 queued datagrams"), 2u);
}

// A frame goes out up to each pause at once; the rest follows 1 ms later on
// the transport's timer, and a datagram sent meanwhile waits behind it.
TEST_F(TransportFixture, PacedFramePausesOnItsOwnTimerAndKeepsTheOrder) {
    Peer peer;
    ASSERT_TRUE(peer.bound());
    transport->connect("127.0.0.1", peer.port());
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 1; }));
    auto frame = std::make_shared<std::vector<Datagram>>();
    for (uint32_t i = 0; i < 100; ++i) frame->push_back(Datagram(numbered(i)));
    transport->sendFrame(frame, 48);
    transport->send(numbered(1000));
    drainQueue();
    // Datagrams 0..48 left at once; 49..96 wait for the first pause.
    for (uint32_t i = 0; i <= 48; ++i) ASSERT_EQ(peer.receive(), numbered(i)) << i;
    sim->advance(1ms);
    drainQueue();
    for (uint32_t i = 49; i <= 96; ++i) ASSERT_EQ(peer.receive(), numbered(i)) << i;
    sim->advance(1ms);
    drainQueue();
    for (uint32_t i = 97; i < 100; ++i) ASSERT_EQ(peer.receive(), numbered(i)) << i;
    EXPECT_EQ(peer.receive(), numbered(1000)) << "sent during the pauses: behind the frame";

    // An unpaced frame goes out whole, in order.
    transport->sendFrame(frame);
    drainQueue();
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(peer.receive(), numbered(i)) << i;
}

// For a receiver that reports loss, a frame goes out again after a pause,
// until the given time; then once again.
TEST_F(TransportFixture, FramesAreRepeatedUntilTheGivenTime) {
    Peer peer;
    ASSERT_TRUE(peer.bound());
    transport->connect("127.0.0.1", peer.port());
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 1; }));
    auto frame = std::make_shared<std::vector<Datagram>>();
    for (uint32_t i = 0; i < 3; ++i) frame->push_back(Datagram(numbered(i)));
    transport->repeatFramesUntil(3, sim->now() + 10ms);
    transport->sendFrame(frame);
    drainQueue();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(peer.receive(), numbered(i)) << i;
    for (int copy = 2; copy <= 3; ++copy) {
        sim->advance(1ms);
        drainQueue();
        for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(peer.receive(), numbered(i)) << "copy " << copy << " of " << i;
    }

    sim->advance(10ms);
    transport->sendFrame(frame);
    transport->send(numbered(1000));
    drainQueue();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(peer.receive(), numbered(i)) << i;
    EXPECT_EQ(peer.receive(), numbered(1000)) << "no copies once the time has passed";
}

TEST_F(TransportFixture, SendsBeforeConnectAndAfterStopAreDropped) {
    transport->send(numbered(1));
    Peer peer;
    transport->connect("127.0.0.1", peer.port());
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 1; }));
    transport->stop();
    transport->send(numbered(2));
    transport->connect("127.0.0.1", peer.port());
    ASSERT_TRUE(waitFor([&] { return readyCount.load() == 2; }));
    transport->send(numbered(3));
    auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, numbered(3));
}

TEST(UdpTransport, ReleasedWhileTrafficArrivesWithoutCrashing) {
    auto sim = SimulatedTime::create();
    Peer peer;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto transport = UdpTransport::create(9400, *sim, sim);
        // Held by the callback itself: a callback in flight may outlive this scope.
        auto got = std::make_shared<std::atomic<int>>(0);
        transport->setOnDatagram([got](ByteView, const std::string&) { (*got)++; });
        transport->connect("127.0.0.1", peer.port());
        transport->send(numbered(uint32_t(round)));
        auto sent = peer.receive();
        ASSERT_TRUE(sent);
        EXPECT_EQ(*sent, numbered(uint32_t(round)));
        for (int i = 0; i < 50; ++i) peer.replyToLast(numbered(uint32_t(i)));
        const std::weak_ptr<UdpTransport> released = transport;
        const std::weak_ptr<std::atomic<int>> callback = got;
        got.reset();
        transport.reset();  // callbacks still in flight must do nothing
        // Nothing keeps the transport or its callback alive once the last
        // datagram in flight has been dropped.
        ASSERT_TRUE(sim->runUntil([&] { return released.expired() && callback.expired(); }, std::chrono::seconds(5)));
    }
}
