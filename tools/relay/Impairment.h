#pragma once
// What a network does to the datagrams going one way: loss at random and in
// bursts, reordering, duplication, delay and jitter. Pure and seeded: the
// same seed and the same arrival times give the same fate for every
// datagram, so a run through the relay can be repeated exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvoria::relay {

struct ImpairmentSettings {
    double lossPercent = 0;        // each datagram lost with this chance
    int burstLength = 0;           // this many datagrams in a row lost ...
    uint64_t burstEveryUs = 0;     // ... once per this long (the first burst after one period)
    double reorderPercent = 0;     // each datagram held back with this chance ...
    uint64_t reorderHoldUs = 10'000;  // ... for this long, so that later ones overtake it
    double duplicatePercent = 0;   // each datagram sent twice with this chance
    uint64_t delayUs = 0;          // added to every datagram
    uint64_t jitterUs = 0;         // plus 0...jitterUs, uniformly (jitter alone reorders too)

    bool any() const;
};

// "loss=5,burst=20/2000,reorder=5,reorder-ms=10,duplicate=1,delay=20,jitter=5"
// (percent and milliseconds); "" is no impairment. An error names the bad item.
std::optional<std::string> parseImpairment(const std::string& text, ImpairmentSettings& out);

struct ImpairmentCounts {
    uint64_t received = 0;
    uint64_t lost = 0;        // at random
    uint64_t burstLost = 0;   // in a burst
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t forwarded = 0;   // copies sent on, duplicates included
};

class Impairment {
public:
    Impairment(ImpairmentSettings settings, uint64_t seed);

    // The fate of the datagram that arrived at arrivalUs (times never go
    // back): the times at which its copies leave, none when it is lost.
    std::vector<uint64_t> route(uint64_t arrivalUs);

    const ImpairmentCounts& counts() const { return counts_; }
    const ImpairmentSettings& settings() const { return settings_; }

private:
    uint64_t next();
    bool chance(double percent);
    uint64_t departure(uint64_t arrivalUs);

    ImpairmentSettings settings_;
    uint64_t state_;
    std::optional<uint64_t> firstUs_;
    uint64_t nextBurstUs_ = 0;
    int burstLeft_ = 0;
    ImpairmentCounts counts_;
};

}  // namespace telvoria::relay
