/*
 * Parses the impairment text into settings, and Impairment decides the fate of each datagram from
 * a seeded splitmix64 generator. route is the one call per datagram: it checks for a burst, then
 * random loss, then reordering and duplication, and each check draws from the same generator, so
 * the order of draws fixes every later result. The burst schedule, the generator state and the
 * counts persist between calls.
 */
#include "Impairment.h"

#include <charconv>
#include <sstream>

namespace telvoria::relay {

// A burst needs both a length and a period; either alone does nothing.
bool ImpairmentSettings::any() const {
    return lossPercent > 0 || (burstLength > 0 && burstEveryUs > 0) || reorderPercent > 0 || duplicatePercent > 0 ||
           delayUs > 0 || jitterUs > 0;
}

namespace {

// The whole text must be a number: "5ms" and "" fail, and so do negatives, NaN (which fails value
// >= 0) and anything above 1e9.
std::optional<double> number(const std::string& text) {
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !(value >= 0) || value > 1e9) return std::nullopt;
    return value;
}

std::optional<double> percent(const std::string& text) {
    auto value = number(text);
    if (!value || *value > 100) return std::nullopt;
    return value;
}

// Rounds to the nearest microsecond: 2.5 ms gives 2500, 0.0004 ms gives 0.
uint64_t msToUs(double ms) { return uint64_t(ms * 1000.0 + 0.5); }

}  // namespace

// Items are separated by commas, empty items are skipped and a later key overrides an earlier one;
// out is written only when every item is good.
std::optional<std::string> parseImpairment(const std::string& text, ImpairmentSettings& out) {
    ImpairmentSettings s;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos) return "expected key=value: " + item;
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        std::optional<double> v;
        if (key == "loss") {
            if ((v = percent(value))) s.lossPercent = *v;
        } else if (key == "reorder") {
            if ((v = percent(value))) s.reorderPercent = *v;
        } else if (key == "duplicate") {
            if ((v = percent(value))) s.duplicatePercent = *v;
        } else if (key == "reorder-ms") {
            if ((v = number(value))) s.reorderHoldUs = msToUs(*v);
        } else if (key == "delay") {
            if ((v = number(value))) s.delayUs = msToUs(*v);
        } else if (key == "jitter") {
            if ((v = number(value))) s.jitterUs = msToUs(*v);
        } else if (key == "burst") {
            // "20/2000" means 20 datagrams in a row every 2000 ms; a length of 2.7 becomes 2. v is
            // set only when both parts are good, so a missing slash or a zero period reaches the
            // error below.
            const auto slash = value.find('/');
            if (slash != std::string::npos) {
                const auto length = number(value.substr(0, slash));
                const auto every = number(value.substr(slash + 1));
                if (length && every && *every > 0 && *length <= 1e6) {
                    s.burstLength = int(*length);
                    s.burstEveryUs = msToUs(*every);
                    v = *length;
                }
            }
        } else {
            return "unknown impairment " + key;
        }
        if (!v) return "bad value for " + key + ": " + value;
    }
    out = s;
    return std::nullopt;
}

Impairment::Impairment(ImpairmentSettings settings, uint64_t seed) : settings_(settings), state_(seed) {}

// splitmix64: the same sequence on every platform and library, unlike the
// standard distributions.
uint64_t Impairment::next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

bool Impairment::chance(double percent) {
    // A zero chance draws nothing, so settings that are off do not shift the draws the others see.
    if (percent <= 0) return false;
    // The top 53 bits give a value in [0, 1); times 100 it is below 5 for about one draw in
    // twenty.
    return double(next() >> 11) * 0x1.0p-53 * 100.0 < percent;
}

uint64_t Impairment::departure(uint64_t arrivalUs) {
    uint64_t at = arrivalUs + settings_.delayUs;
    // Adds 0 to jitterUs inclusive: with 5000 µs, anything from 0 to 5000.
    if (settings_.jitterUs > 0) at += next() % (settings_.jitterUs + 1);
    return at;
}

std::vector<uint64_t> Impairment::route(uint64_t arrivalUs) {
    ++counts_.received;
    // The first arrival starts the burst schedule, so the first burst comes one period later.
    if (!firstUs_) {
        firstUs_ = arrivalUs;
        nextBurstUs_ = arrivalUs + settings_.burstEveryUs;
    }
    // Missed periods are skipped: every 2000 ms from 0, an arrival at 4500 ms starts a burst and
    // moves the next to 6000 ms.
    if (settings_.burstLength > 0 && settings_.burstEveryUs > 0 && arrivalUs >= nextBurstUs_) {
        burstLeft_ = settings_.burstLength;
        while (nextBurstUs_ <= arrivalUs) nextBurstUs_ += settings_.burstEveryUs;
    }
    // A burst drops the next burstLength datagrams, however much time they take to arrive.
    if (burstLeft_ > 0) {
        --burstLeft_;
        ++counts_.burstLost;
        return {};
    }
    if (chance(settings_.lossPercent)) {
        ++counts_.lost;
        return {};
    }
    // Only the first copy is held back for reordering; a duplicate gets its own delay and jitter
    // draw and no hold.
    std::vector<uint64_t> copies{departure(arrivalUs)};
    if (chance(settings_.reorderPercent)) {
        ++counts_.reordered;
        copies[0] += settings_.reorderHoldUs;
    }
    if (chance(settings_.duplicatePercent)) {
        ++counts_.duplicated;
        copies.push_back(departure(arrivalUs));
    }
    counts_.forwarded += copies.size();
    return copies;
}

}  // namespace telvoria::relay
