#include "session/KeyframeRequests.h"

#include <algorithm>

namespace telvoria {

KeyframeRequests::Decision KeyframeRequests::onRequest(const std::string& host, uint64_t nowUs,
                                                       const std::set<std::string>& receivers) {
    Receiver& r = receivers_[host];
    Decision d;
    d.becameLossy = !lossy(r, nowUs);
    const bool othersClean = std::any_of(receivers.begin(), receivers.end(), [&](const std::string& other) {
        if (other == host) return false;
        const auto it = receivers_.find(other);
        return it == receivers_.end() || !lossy(it->second, nowUs);
    });
    if (d.becameLossy) {
        // A receiver that was clean has its first request honoured at once.
        r.spacingUs = kFirstSpacingUs;
        r.copies = 2;
        d.honour = true;
    } else {
        r.copies = 3;
        d.honour = !othersClean || nowUs - r.honouredUs >= r.spacingUs;
        if (d.honour && othersClean) r.spacingUs = std::min(r.spacingUs * 2, kMaxSpacingUs);
    }
    if (d.honour) r.honouredUs = nowUs;
    r.lossyUntilUs = nowUs + kLossyForUs;
    d.lossyUntilUs = r.lossyUntilUs;
    d.copies = r.copies;
    return d;
}

bool KeyframeRequests::isLossy(const std::string& host, uint64_t nowUs) const {
    const auto it = receivers_.find(host);
    return it != receivers_.end() && lossy(it->second, nowUs);
}

bool KeyframeRequests::requestsKeepComing(uint64_t nowUs) const {
    return std::any_of(receivers_.begin(), receivers_.end(),
                       [&](const auto& entry) { return lossy(entry.second, nowUs) && entry.second.copies > 2; });
}

void KeyframeRequests::reset() {
    receivers_.clear();
}

}  // namespace telvoria
