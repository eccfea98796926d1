/*
 * Exercises SessionRouter on its own, with no session around it, over FakeTransport objects that
 * record what they were sent and whether they were stopped. The helpers build one fake per host,
 * convert them to the router's transport pointer type, and read hosts back in router order. The
 * tests cover pruning of transports whose host is not enabled, which sends reach which hosts
 * (broadcast, direct, held video and sound), the scale targets, and the rule that after stopAll
 * the router takes no further adds or enables.
 */
#include <gtest/gtest.h>

#include "session/SessionRouter.h"
#include "session/support/FakeTransport.h"

using namespace telvoria;
using test::FakeTransport;

namespace {
// Keeps the given order, so index i of the result is the fake for hosts[i] in the assertions
// below.
std::vector<std::shared_ptr<FakeTransport>> fakes(const std::vector<std::string>& hosts) {
    std::vector<std::shared_ptr<FakeTransport>> out;
    for (const auto& h : hosts) out.push_back(std::make_shared<FakeTransport>(h));
    return out;
}
// The range constructor converts each element, so the router holds the same objects the test keeps
// and later inspects through four[1] and ab[0].
std::vector<SessionRouter::TransportPtr> asTransports(const std::vector<std::shared_ptr<FakeTransport>>& ts) {
    return {ts.begin(), ts.end()};
}
// Follows the router's order, so comparing against a vector checks order as well as membership.
std::vector<std::string> hostsOf(const std::vector<SessionRouter::TransportPtr>& ts) {
    std::vector<std::string> hosts;
    for (const auto& t : ts) hosts.push_back(t->remoteHost());
    return hosts;
}
}  // namespace

// With a limit of 2 and one enabled host the bound is 3: four transports exceed it, so the three
// disabled ones are both removed and stopped, while three transports do not and all are kept.
TEST(SessionRouter, HousekeepingPrunesDisabledTransportsOnlyWhenTooMany) {
    const auto four = fakes({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
    SessionRouter router(asTransports(four), {"127.0.0.2"});
    router.pruneDisabled(2);  // 4 > max(2, 1) + 1
    EXPECT_EQ(hostsOf(router.transports()), (std::vector<std::string>{"127.0.0.2"}));
    EXPECT_TRUE(four[1]->stopped() && four[2]->stopped() && four[3]->stopped());

    SessionRouter three(asTransports(fakes({"127.0.0.2", "127.0.0.3", "127.0.0.4"})), {"127.0.0.2"});
    three.pruneDisabled(2);  // 3 is not above 3
    EXPECT_EQ(three.transports().size(), 3u);
}

// sendAll reaches only the enabled .2, but sendTo reaches .3 although it is not enabled, and
// returns false for a host that has no transport, so each fake ends with exactly one datagram.
TEST(SessionRouter, BroadcastGoesToEnabledHostsAndDirectSendIgnoresTheSet) {
    const auto ab = fakes({"127.0.0.2", "127.0.0.3"});
    SessionRouter router(asTransports(ab), {"127.0.0.2"});
    router.sendAll(Datagram(Bytes{1}));
    EXPECT_TRUE(router.sendTo("127.0.0.3", Datagram(Bytes{2})));
    EXPECT_FALSE(router.sendTo("127.0.0.9", Datagram(Bytes{3})));
    ASSERT_EQ(ab[0]->sent().size(), 1u);
    EXPECT_EQ(ab[0]->sent()[0].view()[0], 1);
    ASSERT_EQ(ab[1]->sent().size(), 1u) << "the broadcast skipped the host that is not enabled";
    EXPECT_EQ(ab[1]->sent()[0].view()[0], 2);

    // Video and sound held back from a quiet receiver; other datagrams still go.
    router.setVideoHeld("127.0.0.2", true);
    // While .2 is held, the frame batch and the sound datagram skip it, yet sendAll's datagram 5
    // arrives, so its sent list grows from 1 to 2 with no sound between.
    router.sendFrameToAll(std::make_shared<const std::vector<Datagram>>(1, Datagram(Bytes{4})), 0);
    router.sendSoundToAll(Datagram(Bytes{7}));
    router.sendAll(Datagram(Bytes{5}));
    EXPECT_TRUE(ab[0]->frames().empty());
    ASSERT_EQ(ab[0]->sent().size(), 2u);
    EXPECT_EQ(ab[0]->sent()[1].view()[0], 5) << "no sound";
    router.setVideoHeld("127.0.0.2", false);
    // After release, frames reach .2 again and the second argument arrives unchanged as the fake's
    // pauseEvery.
    router.sendFrameToAll(std::make_shared<const std::vector<Datagram>>(1, Datagram(Bytes{6})), 16);
    ASSERT_EQ(ab[0]->frames().size(), 1u);
    EXPECT_EQ(ab[0]->frames()[0].pauseEvery, 16u);
}

// With no enabled host the targets fall back to every transport, in router order.
TEST(SessionRouter, ScaleTargetsAreTheEnabledHostsOrEveryTransportWhenNoneIs) {
    SessionRouter some(asTransports(fakes({"127.0.0.2", "127.0.0.3"})), {"127.0.0.3"});
    EXPECT_EQ(hostsOf(some.enabledOrAll()), (std::vector<std::string>{"127.0.0.3"}));
    SessionRouter none(asTransports(fakes({"127.0.0.2", "127.0.0.3"})), {});
    EXPECT_EQ(hostsOf(none.enabledOrAll()), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

// A change of destinations reads the route, then adds and enables: once the
// run is over, nothing of it is applied.
TEST(SessionRouter, ChangesApplyOnlyWhileTheRunLasts) {
    SessionRouter router(asTransports(fakes({"127.0.0.61"})), {"127.0.0.61"});
    auto run = router.snapshot();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->hostsWithTransport, (std::set<std::string>{"127.0.0.61"}));
    ASSERT_TRUE(router.add(std::make_shared<FakeTransport>("127.0.0.62")));
    // enable replaces the enabled set instead of adding to it: afterwards .62 is enabled and .61
    // is not, and the returned transports are those of the hosts just named.
    auto enabled = router.enable({"127.0.0.62"});
    ASSERT_TRUE(enabled);
    EXPECT_EQ(hostsOf(*enabled), (std::vector<std::string>{"127.0.0.62"}));
    EXPECT_TRUE(router.isEnabled("127.0.0.62"));
    EXPECT_FALSE(router.isEnabled("127.0.0.61"));

    // After stopAll the router is emptied and refuses both add and enable, so a transport offered
    // late is never kept.
    router.stopAll();
    EXPECT_FALSE(router.snapshot()) << "the run is over";
    auto late = std::make_shared<FakeTransport>("127.0.0.63");
    EXPECT_FALSE(router.add(late));
    EXPECT_FALSE(router.enable({"127.0.0.63"}));
    EXPECT_TRUE(router.transports().empty());
}
