// Discovery's scan and name probe against plain sockets playing receivers on
// 127.0.0.69-72 (unicast targets only: broadcasts are tested inside network
// namespaces of their own, in broadcast_netns_test).

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "core/AsioQueues.h"
#include "net/ReceiverDiscovery.h"
#include "protocol/ControlMessages.h"
#include "support/LogCapture.h"
#include "support/UdpPeer.h"

using namespace telvoria;
using namespace telvoria::test;
namespace P = telvoria::TelvoriaProtocol;
namespace D = telvoria::ReceiverDiscovery;

namespace {

// One wall clock serves both the scans under test and expectDiscover, which compares each
// DISCOVER's header timestamp against it.
const std::shared_ptr<SystemClock> clock_ = SystemClock::shared();

// The DISCOVER a peer received: 25 bytes, stamped with the wall clock.
void expectDiscover(UdpPeer& peer, const char* who) {
    SCOPED_TRACE(who);
    // Waits up to 3 s for a scan running on another thread to send. A failed ASSERT returns from
    // this helper only, so the calling test goes on.
    auto bytes = peer.receive(std::chrono::seconds(3));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 25u);
    auto msg = P::acceptFromSender(*bytes);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->subtype, P::ControlSubtype::discover);
    // The difference is signed, so a stamp either ahead of or behind the clock is caught. For
    // example, a stamp of 1 000 000 µs read at 1 300 000 µs gives -300 000, whose magnitude passes
    // the 5 s bound.
    const int64_t skewUs = int64_t(msg->headerTimestampUs) - int64_t(clock_->wallClockUs());
    EXPECT_LT(std::llabs(skewUs), 5'000'000) << "DISCOVER carries wall-clock time, not monotonic";
}

// Takes b by value, so each corrupted variant leaves the valid ANNOUNCE it came from untouched; at
// must lie inside b.
Bytes withByte(Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

// Cuts b to size bytes; used to end an ANNOUNCE partway through its name.
Bytes truncated(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

}  // namespace

// Four peers share one port because a scan sends to every target on the same receiver port. The
// replies cover a plain answer, a receiver answering twice, a sender of only malformed answers and
// an odd name.
TEST(ReceiverDiscovery, ScanListsEachReceiverOnceSortedAsTextWithTheFirstToAnswerAsNearest) {
    UdpPeer first("127.0.0.69");
    UdpPeer second("127.0.0.100", first.port());
    UdpPeer foreign("127.0.0.70", first.port());
    UdpPeer oddName("127.0.0.71", first.port());
    ASSERT_TRUE(second.bound() && foreign.bound() && oddName.bound());
    const std::vector<std::string> targets{"127.0.0.69", "127.0.0.100", "127.0.0.70", "127.0.0.71",
                                           "127.0.0.69", "tv.local"};
    // Runs on another thread because scanTargetsBlocking returns only after its 800 ms window,
    // while this thread must play the receivers within it.
    auto scan = std::async(std::launch::async,
                           [&] { return D::scanTargetsBlocking(*clock_, targets, 800ms, first.port()); });

    // Each peer must first receive its DISCOVER: replyToLast answers whatever last wrote to it,
    // which is the scan's socket.
    expectDiscover(first, "first");
    expectDiscover(second, "second");
    expectDiscover(foreign, "foreign");
    expectDiscover(oddName, "odd name");
    first.replyToLast(P::buildAnnounce("Salon", "tv-69", 1));
    second.replyToLast(P::buildAnnounce("Old name", "tv-100", 1));
    // The result holds "Cuisine" with an empty id, so the second ANNOUNCE replaces the first
    // instead of being dropped.
    second.replyToLast(P::buildAnnounce("Cuisine", "", 1));  // answers twice: the later reply counts
    const Bytes good = P::buildAnnounce("Garage", "tv-70", 1);
    for (const Bytes& bad : {withByte(good, 25, 0),               // no name
                             truncated(good, 30),                 // name cut short
                             withByte(good, 0, 'X'),              // foreign magic
                             withByte(good, 24, 1),               // not an ANNOUNCE
                             P::buildHelloReply(1)}) {
        foreign.replyToLast(bad);
    }
    // These name bytes come back as "Telvoria" in the result, while the id tv-71 is kept.
    oddName.replyToLast(P::buildAnnounce("\xff\xfe", "tv-71", 1));

    const DiscoveryResult result = scan.get();
    EXPECT_EQ(result.receivers, (std::vector<DiscoveredReceiver>{{"127.0.0.100", "Cuisine", ""},
                                                                 {"127.0.0.69", "Salon", "tv-69"},
                                                                 {"127.0.0.71", "Telvoria", "tv-71"}}));
    EXPECT_EQ(result.nearestHost, "127.0.0.69");
    EXPECT_FALSE(first.receive(100ms)) << "a target listed twice gets one DISCOVER";
}

// answerCounts is checked as a pure function. The receiver port is 9400, networks are address and
// mask pairs, and asked lists addresses probed directly.
TEST(ReceiverDiscovery, AnAnswerCountsOnlyFromTheReceiversPortAndALocalNetworkOrAnAskedAddress) {
    const std::vector<D::LocalNetwork> networks{{0xC0A80114, 0xFFFFFF00},   // 192.168.1.20/24
                                                {0x7F000001, 0xFF000000}};  // 127.0.0.1/8
    const std::vector<std::string> asked{"203.0.113.7"};
    const struct {
        const char* from;
        uint16_t fromPort;
        bool askedOnly;
        bool counts;
    } cases[] = {
        {"192.168.1.40", 9400, false, true},   {"192.168.1.40", 9401, false, false},  // another port
        {"192.168.2.40", 9400, false, false},                                          // another network
        {"127.0.0.9", 9400, false, true},      {"203.0.113.7", 9400, false, true},    // the probe address
        {"203.0.113.7", 53, false, false},     {"192.168.1.40", 9400, true, false},   // a name probe: asked only
        {"203.0.113.7", 9400, true, true},     {"tv.local", 9400, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(D::answerCounts(c.from, c.fromPort, 9400, networks, asked, c.askedOnly), c.counts)
            << c.from << ":" << c.fromPort << (c.askedOnly ? " (name probe)" : "");
    }
}

TEST(ReceiverDiscovery, AnswersFromAnotherPortAreIgnoredEvenWhenTheyComeFirst) {
    UdpPeer tv("127.0.0.69");
    // Binds the receiver's own address on a different port. It answers the scan's socket twice
    // before the real receiver does, so only the port tells the two apart.
    UdpPeer impostor("127.0.0.69");  // the receiver's address, another port
    ASSERT_TRUE(impostor.bound());
    LogCapture log;
    auto scan = std::async(std::launch::async,
                           [&] { return D::scanTargetsBlocking(*clock_, {"127.0.0.69"}, 600ms, tv.port()); });
    expectDiscover(tv, "tv");
    for (int i = 0; i < 2; ++i) {
        // Two sends make the logged count 2, and the log names the first ignored sender with its
        // port.
        ASSERT_TRUE(impostor.sendTo(tv.lastSenderAddress(), tv.lastSenderPort(), P::buildAnnounce("Fake", "x", 1)));
    }
    tv.replyToLast(P::buildAnnounce("Salon", "tv-69", 1));
    const DiscoveryResult result = scan.get();
    EXPECT_EQ(result.receivers, (std::vector<DiscoveredReceiver>{{"127.0.0.69", "Salon", "tv-69"}}));
    EXPECT_EQ(result.nearestHost, "127.0.0.69");
    // Exactly one summary line is logged for the scan, not one per ignored answer.
    EXPECT_EQ(log.count("Telvoria discovery: scan ignored 2 answer(s) from another port or from outside the local "
                        "networks (first from 127.0.0.69:" + std::to_string(impostor.port()) + ")"),
              1u);
}

// With no answer the scan lasts its full 400 ms; the 700 ms ceiling shows it does not wait much
// longer.
TEST(ReceiverDiscovery, ScanWithoutAnswerWaitsTheWholeTimeoutAndFindsNone) {
    UdpPeer silent("127.0.0.72");
    const auto before = std::chrono::steady_clock::now();
    const DiscoveryResult result = D::scanTargetsBlocking(*clock_, {"127.0.0.72"}, 400ms, silent.port());
    const auto elapsed = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(result.receivers.empty());
    EXPECT_FALSE(result.nearestHost);
    EXPECT_GE(elapsed, 400ms);
    EXPECT_LT(elapsed, 700ms);
    EXPECT_TRUE(silent.receive(0ms)) << "the DISCOVER went out all the same";
}

// Per the expectations, the limited broadcast comes first, then the interface broadcasts in order
// without repeats. The trimmed extra address is added last, unless it is empty or already listed.
TEST(ReceiverDiscovery, TargetsAreTheLimitedBroadcastTheInterfacesAndTheExtraProbeAddressOnce) {
    EXPECT_EQ(D::scanTargets({"192.168.1.255", "10.0.0.255", "192.168.1.255"}, " 192.168.1.40\n"),
              (std::vector<std::string>{"255.255.255.255", "192.168.1.255", "10.0.0.255", "192.168.1.40"}));
    EXPECT_EQ(D::scanTargets({}, ""), (std::vector<std::string>{"255.255.255.255"}));
    EXPECT_EQ(D::scanTargets({"10.0.0.255"}, "10.0.0.255"), (std::vector<std::string>{"255.255.255.255", "10.0.0.255"}));

    // The process id and a random number name the directory, so concurrent runs do not share a
    // settings file.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("telvoria-discovery-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    {
        SettingsStore settings(dir / "settings.json");
        EXPECT_EQ(D::extraProbeAddress(settings), "") << "none by default";
        // Stored with its surrounding spaces; extraProbeAddress returns it trimmed.
        settings.set(D::kProbeAddressKey, " 127.0.0.60 ");
        EXPECT_EQ(D::extraProbeAddress(settings), "127.0.0.60");
    }
    // Removed only after the block has ended and settings has been destroyed.
    std::filesystem::remove_all(dir);
}

TEST(ReceiverDiscovery, ProbeAsksEachAddressOnceSkipsNamesAndKeysRepliesByAddress) {
    UdpPeer tv("127.0.0.69");
    UdpPeer other("127.0.0.100", tv.port());
    auto probe = std::async(std::launch::async, [&] {
        return D::probeNamesBlocking(*clock_, {"127.0.0.69", "tv.local", "127.0.0.69", "127.0.0.100"}, 500ms, tv.port());
    });
    expectDiscover(tv, "tv");
    expectDiscover(other, "other");
    tv.replyToLast(P::buildAnnounce("Salon", "tv-69", 1));
    other.replyToLast(withByte(P::buildAnnounce("Cuisine", "x", 1), 25, 0));  // dropped
    EXPECT_EQ(probe.get(), (AnnounceMap{{"127.0.0.69", AnnounceInfo{"Salon", "tv-69"}}}));
    EXPECT_FALSE(tv.receive(100ms)) << "one DISCOVER per distinct address";
}

// The asynchronous forms run off the main queue and complete on it.
TEST(ReceiverDiscovery, AsynchronousProbeCompletesOnTheMainQueue) {
    auto mainLoop = std::make_shared<AsioMainLoop>();
    // The loop runs on its own thread, so isCurrent() inside a callback shows whether completion
    // was posted to the main queue.
    std::thread mainThread([&] { mainLoop->run(); });
    const D::Environment env{clock_, nullptr, std::make_shared<AsioQueueFactory>(), mainLoop};
    UdpPeer tv("127.0.0.69");

    std::promise<std::pair<AnnounceMap, bool>> blank;
    // Only blank entries: with nothing to ask, the callback must fire long before the 5 s timeout.
    D::probeNames(env, {" ", "", "\n"}, 5s, tv.port(), [&](AnnounceMap m) {
        blank.set_value({std::move(m), mainLoop->isCurrent()});
    });
    auto blankFuture = blank.get_future();
    ASSERT_EQ(blankFuture.wait_for(1s), std::future_status::ready) << "nothing to ask: completes at once";
    auto [none, blankOnMain] = blankFuture.get();
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(blankOnMain);
    // The blank entries caused no DISCOVER.
    EXPECT_FALSE(tv.receive(100ms));

    std::promise<std::pair<AnnounceMap, bool>> named;
    D::probeNames(env, {" 127.0.0.69\n"}, 300ms, tv.port(),
                  [&](AnnounceMap m) { named.set_value({std::move(m), mainLoop->isCurrent()}); });
    expectDiscover(tv, "trimmed host");
    tv.replyToLast(P::buildAnnounce("Salon", "", 1));
    auto [replies, onMain] = named.get_future().get();
    EXPECT_EQ(replies, (AnnounceMap{{"127.0.0.69", AnnounceInfo{"Salon", ""}}}));
    EXPECT_TRUE(onMain);

    // quit lets run() return so the join can finish; both promises are already fulfilled by then.
    mainLoop->quit();
    mainThread.join();
}
