#include <gtest/gtest.h>

#include "session/KeyframeRequests.h"

using namespace telvoria;

namespace {
constexpr uint64_t kMs = 1000;
}  // namespace

// A lossy receiver among clean ones: its first request at once, then at
// most one per two seconds, four, eight; the clean receiver is never held back.
TEST(KeyframeRequests, ALossyReceiverAmongCleanOnesIsHonouredAtABackedOffRate) {
    KeyframeRequests requests;
    const std::set<std::string> hosts{"a", "b", "c"};
    std::vector<uint64_t> honoured;
    for (uint64_t t = 0; t <= 12'000 * kMs; t += 500 * kMs) {
        const auto d = requests.onRequest("c", t, hosts);
        EXPECT_EQ(d.becameLossy, t == 0);
        EXPECT_EQ(d.lossyUntilUs, t + KeyframeRequests::kLossyForUs);
        EXPECT_EQ(d.copies, t == 0 ? 2 : 3) << "twice at first, three times once requests keep coming";
        EXPECT_EQ(requests.requestsKeepComing(t), t > 0);
        if (d.honour) honoured.push_back(t / kMs);
    }
    EXPECT_EQ(honoured, (std::vector<uint64_t>{0, 4000, 12000}));
    EXPECT_TRUE(requests.isLossy("c", 12'000 * kMs));
    EXPECT_FALSE(requests.isLossy("a", 12'000 * kMs));
    EXPECT_TRUE(requests.onRequest("a", 12'100 * kMs, hosts).honour) << "a clean receiver's request";

    // Quiet for the lossy spell: clean again, and the backoff starts over.
    const uint64_t later = 12'000 * kMs + KeyframeRequests::kLossyForUs;
    EXPECT_FALSE(requests.isLossy("c", later));
    EXPECT_FALSE(requests.requestsKeepComing(later));
    const auto again = requests.onRequest("c", later, hosts);
    EXPECT_TRUE(again.becameLossy);
    EXPECT_EQ(again.copies, 2);
    EXPECT_FALSE(requests.onRequest("c", later + 2000 * kMs, hosts).honour);
    EXPECT_TRUE(requests.onRequest("c", later + 4000 * kMs, hosts).honour);
}

// With no clean receiver to protect, every request counts.
TEST(KeyframeRequests, AloneOrAmongLossyOnesEveryRequestIsHonoured) {
    KeyframeRequests requests;
    for (uint64_t t = 0; t < 3000 * kMs; t += 500 * kMs) EXPECT_TRUE(requests.onRequest("a", t, {"a"}).honour) << t;
    requests.reset();
    const std::set<std::string> two{"a", "b"};
    requests.onRequest("a", 0, two);
    requests.onRequest("b", 0, two);
    for (uint64_t t = 500 * kMs; t < 3000 * kMs; t += 500 * kMs) {
        EXPECT_TRUE(requests.onRequest("a", t, two).honour) << t;
    }
}
