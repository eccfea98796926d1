#include <gtest/gtest.h>

#include "core/SimulatedTime.h"
#include "net/UdpTransport.h"
#include "session/SessionRouter.h"
#include "support/UdpPeer.h"

using namespace telvoria;

namespace {
std::vector<SessionRouter::TransportPtr> transportsTo(SimulatedTime& sim, std::shared_ptr<SimulatedTime> clock,
                                                      const std::vector<std::string>& hosts, uint16_t port) {
    std::vector<SessionRouter::TransportPtr> out;
    for (const auto& h : hosts) {
        auto t = UdpTransport::create(9400, sim, clock);
        t->connect(h, port);
        out.push_back(t);
    }
    return out;
}
}  // namespace

TEST(SessionRouter, HousekeepingPrunesDisabledTransportsOnlyWhenTooMany) {
    auto sim = SimulatedTime::create();
    SessionRouter router;
    router.replace(transportsTo(*sim, sim, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 9), {"127.0.0.2"});
    router.pruneDisabled(2);  // 4 > max(2, 1) + 1
    ASSERT_EQ(router.transports().size(), 1u);
    EXPECT_EQ(router.transports()[0]->remoteHost(), "127.0.0.2");

    router.replace(transportsTo(*sim, sim, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 9), {"127.0.0.2"});
    router.pruneDisabled(2);  // 3 is not above 3
    EXPECT_EQ(router.transports().size(), 3u);
}

TEST(SessionRouter, BroadcastGoesToEnabledHostsAndDirectSendIgnoresTheSet) {
    auto sim = SimulatedTime::create();
    test::UdpPeer a("127.0.0.2");
    test::UdpPeer b("127.0.0.3", a.port());
    ASSERT_TRUE(b.bound());
    SessionRouter router;
    router.replace(transportsTo(*sim, sim, {"127.0.0.2", "127.0.0.3"}, a.port()), {"127.0.0.2"});
    ASSERT_TRUE(sim->runUntil([&] { return router.anyReady(); }));

    router.sendAll(Datagram(Bytes{1}));
    EXPECT_EQ(a.receive(), Bytes{1});
    // b's transport sends in order: had the broadcast gone to b, it would come first.
    EXPECT_TRUE(router.sendTo("127.0.0.3", Datagram(Bytes{2})));
    EXPECT_EQ(b.receive(), Bytes{2});
    EXPECT_FALSE(router.sendTo("127.0.0.9", Datagram(Bytes{3})));
}

TEST(SessionRouter, ScaleTargetsAreTheEnabledHostsOrEveryTransportWhenNoneIs) {
    auto sim = SimulatedTime::create();
    SessionRouter router;
    router.replace(transportsTo(*sim, sim, {"127.0.0.2", "127.0.0.3"}, 9), {"127.0.0.3"});
    auto hostsOf = [](const std::vector<SessionRouter::TransportPtr>& ts) {
        std::vector<std::string> hosts;
        for (const auto& t : ts) hosts.push_back(t->remoteHost());
        return hosts;
    };
    EXPECT_EQ(hostsOf(router.enabledOrAll()), (std::vector<std::string>{"127.0.0.3"}));
    router.replace(transportsTo(*sim, sim, {"127.0.0.2", "127.0.0.3"}, 9), {});
    EXPECT_EQ(hostsOf(router.enabledOrAll()), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

// A change of destinations reads the route, then adds and enables: what it
// read must still be the current run, or nothing of it is applied.
TEST(SessionRouter, ChangesApplyOnlyToTheRunTheyRead) {
    auto sim = SimulatedTime::create();
    SessionRouter router;
    EXPECT_FALSE(router.snapshot()) << "no run yet";
    router.replace(transportsTo(*sim, sim, {"127.0.0.61"}, 9), {"127.0.0.61"});
    auto run = router.snapshot();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->hostsWithTransport, (std::set<std::string>{"127.0.0.61"}));
    ASSERT_TRUE(router.add(run->epoch, transportsTo(*sim, sim, {"127.0.0.62"}, 9).front()));
    auto enabled = router.enable(run->epoch, {"127.0.0.62"});
    ASSERT_TRUE(enabled);
    ASSERT_EQ(enabled->size(), 1u);
    EXPECT_EQ(enabled->front()->remoteHost(), "127.0.0.62");
    EXPECT_TRUE(router.isEnabled("127.0.0.62"));
    EXPECT_FALSE(router.isEnabled("127.0.0.61"));

    router.stopAll();
    EXPECT_FALSE(router.snapshot()) << "the run is over";
    EXPECT_FALSE(router.add(run->epoch, transportsTo(*sim, sim, {"127.0.0.63"}, 9).front()));
    EXPECT_FALSE(router.enable(run->epoch, {"127.0.0.63"}));
    router.replace(transportsTo(*sim, sim, {"127.0.0.61"}, 9), {"127.0.0.61"});
    EXPECT_FALSE(router.add(run->epoch, transportsTo(*sim, sim, {"127.0.0.63"}, 9).front())) << "a later run";
    EXPECT_EQ(router.transports().size(), 1u);
    EXPECT_TRUE(router.isEnabled("127.0.0.61"));
}
