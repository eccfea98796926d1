/*
 * Tests the relay's impairment model. parseImpairment turns a comma-separated spec into
 * ImpairmentSettings, returning nothing on success or an error. Impairment, built from settings
 * and a seed, decides through route(arrival time) when each datagram leaves. route returns an
 * empty list for a dropped datagram, one departure time normally and two when duplicated, while
 * counts() tallies the outcomes.
 */
#include <gtest/gtest.h>

#include "Impairment.h"

using namespace telvoria::relay;

namespace {

// Fails the test, naming the text, if parseImpairment returns an error.
ImpairmentSettings parsed(const std::string& text) {
    ImpairmentSettings s;
    EXPECT_EQ(parseImpairment(text, s), std::nullopt) << text;
    return s;
}

// The departures of n datagrams arriving 1 ms apart, one list per datagram.
std::vector<std::vector<uint64_t>> run(Impairment& impairment, int n) {
    std::vector<std::vector<uint64_t>> out;
    for (int i = 0; i < n; ++i) out.push_back(impairment.route(uint64_t(i) * 1000));
    return out;
}

}  // namespace

TEST(Impairment, RandomLossIsSeededAndNearItsRate) {
    Impairment a(parsed("loss=5"), 7), b(parsed("loss=5"), 7), c(parsed("loss=5"), 8);
    // The same seed gives the same fates; another seed gives different fates.
    const auto fatesA = run(a, 20'000);
    EXPECT_EQ(fatesA, run(b, 20'000));
    EXPECT_NE(fatesA, run(c, 20'000));
    // 5 % of 20 000 is 1000, with ±100 allowed.
    EXPECT_NEAR(double(a.counts().lost), 1000.0, 100.0);
    EXPECT_EQ(a.counts().lost + a.counts().forwarded, 20'000u);
    for (size_t i = 0; i < fatesA.size(); ++i) {
        if (!fatesA[i].empty()) {
            // With only loss set, a forwarded datagram leaves at its arrival time.
            EXPECT_EQ(fatesA[i], std::vector<uint64_t>{i * 1000});
        }
    }
}

TEST(Impairment, BurstsDropConsecutiveDatagramsOncePerPeriod) {
    Impairment impairment(parsed("burst=20/2000"), 1);
    // With datagrams 1 ms apart, bursts start at indices 2000, 4000, 6000 and 8000 and take 20
    // each: 80 in all, none at time 0.
    const auto fates = run(impairment, 10'000);  // 10 s: bursts at 2, 4, 6 and 8 s
    EXPECT_EQ(impairment.counts().burstLost, 80u);
    EXPECT_EQ(impairment.counts().lost, 0u);
    for (int start : {2000, 4000, 6000, 8000}) {
        // The datagrams just before and just after each burst get through.
        EXPECT_FALSE(fates[size_t(start - 1)].empty());
        for (int i = start; i < start + 20; ++i) EXPECT_TRUE(fates[size_t(i)].empty()) << i;
        EXPECT_FALSE(fates[size_t(start + 20)].empty());
    }
}

TEST(Impairment, ReorderDuplicateDelayAndJitterShapeTheDepartures) {
    {
        Impairment held(parsed("reorder=10,reorder-ms=5"), 3);
        const auto fates = run(held, 10'000);
        uint64_t overtaken = 0;
        for (size_t i = 0; i < fates.size(); ++i) {
            ASSERT_EQ(fates[i].size(), 1u);
            const uint64_t extra = fates[i][0] - i * 1000;
            // A datagram is either forwarded at once or held exactly reorder-ms = 5 ms.
            EXPECT_TRUE(extra == 0 || extra == 5000) << extra;
            overtaken += extra > 0;
        }
        EXPECT_EQ(overtaken, held.counts().reordered);
        // 10 % of 10 000 is about 1000.
        EXPECT_NEAR(double(overtaken), 1000.0, 120.0);
    }
    {
        Impairment shaped(parsed("duplicate=100,delay=20,jitter=5"), 3);
        const auto fates = run(shaped, 1000);
        EXPECT_EQ(shaped.counts().duplicated, 1000u);
        EXPECT_EQ(shaped.counts().forwarded, 2000u);
        bool jittered = false;
        for (size_t i = 0; i < fates.size(); ++i) {
            ASSERT_EQ(fates[i].size(), 2u);
            for (uint64_t at : fates[i]) {
                // delay=20 and jitter=5 keep every copy between 20 and 25 ms after arrival.
                EXPECT_GE(at, i * 1000 + 20'000);
                EXPECT_LE(at, i * 1000 + 25'000);
                jittered |= at != i * 1000 + 20'000;
            }
        }
        EXPECT_TRUE(jittered);
    }
}

TEST(Impairment, ParsesSpecsAndNamesWhatIsWrong) {
    const auto s = parsed("loss=1.5,burst=20/2000,reorder=5,reorder-ms=8,duplicate=2,delay=30,jitter=4");
    EXPECT_EQ(s.lossPercent, 1.5);
    EXPECT_EQ(s.burstLength, 20);
    // Times given in ms are stored in µs, so 2000 ms becomes 2 000 000.
    EXPECT_EQ(s.burstEveryUs, 2'000'000u);
    EXPECT_EQ(s.reorderPercent, 5);
    EXPECT_EQ(s.reorderHoldUs, 8000u);
    EXPECT_EQ(s.duplicatePercent, 2);
    EXPECT_EQ(s.delayUs, 30'000u);
    EXPECT_EQ(s.jitterUs, 4000u);
    EXPECT_FALSE(parsed("").any());
    // Rejected: loss above 100 or negative, non-numeric loss, a burst without a period, a zero
    // period, an unknown key, and a key without a value.
    for (const char* bad : {"loss=101", "loss=-1", "loss=x", "burst=20", "burst=20/0", "drop=5", "loss"}) {
        ImpairmentSettings out;
        EXPECT_TRUE(parseImpairment(bad, out).has_value()) << bad;
    }
}
