#include <gtest/gtest.h>

#include "session/KeyframeRequests.h"

using namespace telvoria;

namespace {
// `ms` milliseconds after the clock's origin.
MonoTime at(int64_t ms) { return MonoTime(std::chrono::milliseconds(ms)); }
}  // namespace

// A lossy receiver among clean ones: its first request at once, then at
// most one per two seconds, four, eight; the clean receiver is never held back.
TEST(KeyframeRequests, ALossyReceiverAmongCleanOnesIsHonouredAtABackedOffRate) {
    KeyframeRequests requests;
    const std::set<std::string> hosts{"a", "b", "c"};
    std::vector<int64_t> honoured;
    for (int64_t ms = 0; ms <= 12'000; ms += 500) {
        const auto d = requests.onRequest("c", at(ms), hosts);
        EXPECT_EQ(d.becameLossy, ms == 0);
        EXPECT_EQ(d.lossyUntil, at(ms) + KeyframeRequests::kLossyFor);
        EXPECT_EQ(d.copies, ms == 0 ? 2 : 3) << "twice at first, three times once requests keep coming";
        EXPECT_EQ(requests.requestsKeepComing(at(ms)), ms > 0);
        if (d.honour) honoured.push_back(ms);
    }
    EXPECT_EQ(honoured, (std::vector<int64_t>{0, 4000, 12000}));
    EXPECT_TRUE(requests.isLossy("c", at(12'000)));
    EXPECT_FALSE(requests.isLossy("a", at(12'000)));
    EXPECT_TRUE(requests.onRequest("a", at(12'100), hosts).honour) << "a clean receiver's request";

    // Quiet for the lossy spell: clean again, and the backoff starts over.
    const MonoTime later = at(12'000) + KeyframeRequests::kLossyFor;
    EXPECT_FALSE(requests.isLossy("c", later));
    EXPECT_FALSE(requests.requestsKeepComing(later));
    const auto again = requests.onRequest("c", later, hosts);
    EXPECT_TRUE(again.becameLossy);
    EXPECT_EQ(again.copies, 2);
    EXPECT_FALSE(requests.onRequest("c", later + 2s, hosts).honour);
    EXPECT_TRUE(requests.onRequest("c", later + 4s, hosts).honour);
}

// With no clean receiver to protect, every request counts.
TEST(KeyframeRequests, AloneOrAmongLossyOnesEveryRequestIsHonoured) {
    KeyframeRequests requests;
    for (int64_t ms = 0; ms < 3000; ms += 500) EXPECT_TRUE(requests.onRequest("a", at(ms), {"a"}).honour) << ms;
    requests.reset();
    const std::set<std::string> two{"a", "b"};
    requests.onRequest("a", at(0), two);
    requests.onRequest("b", at(0), two);
    for (int64_t ms = 500; ms < 3000; ms += 500) {
        EXPECT_TRUE(requests.onRequest("a", at(ms), two).honour) << ms;
    }
}
