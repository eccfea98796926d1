/*
 * Paces keyframe requests per receiver host. Each request keeps its host lossy until kLossyFor
 * after it and returns whether to honour it, how many copies to send and when the lossiness ends.
 * While some other receiver is still clean, repeat requests from a lossy host are honoured only at
 * a spacing that doubles each time. isLossy and requestsKeepComing read the same per-host state,
 * and reset forgets it.
 */
#include "session/KeyframeRequests.h"

#include <algorithm>

namespace telvoria {

KeyframeRequests::Decision KeyframeRequests::onRequest(const std::string& host, MonoTime now,
                                                       const std::set<std::string>& receivers) {
    Receiver& r = receivers_[host];
    Decision d;
    d.becameLossy = !lossy(r, now);
    const bool othersClean = std::any_of(receivers.begin(), receivers.end(), [&](const std::string& other) {
        if (other == host) return false;
        const auto it = receivers_.find(other);
        return it == receivers_.end() || !lossy(it->second, now);
    });
    if (d.becameLossy) {
        // A receiver that was clean has its first request honoured at once.
        r.spacing = kFirstSpacing;
        r.copies = 2;
        d.honour = true;
    } else {
        r.copies = 3;
        // When no clean receiver is left, every request is honoured. Otherwise the spacing S grows
        // to 2S, 4S and so on, capped at kMaxSpacing.
        d.honour = !othersClean || now - r.honoured >= r.spacing;
        if (d.honour && othersClean) r.spacing = std::min(r.spacing * 2, kMaxSpacing);
    }
    if (d.honour) r.honoured = now;
    r.lossyUntil = now + kLossyFor;
    d.lossyUntil = r.lossyUntil;
    d.copies = r.copies;
    return d;
}

bool KeyframeRequests::isLossy(const std::string& host, MonoTime now) const {
    const auto it = receivers_.find(host);
    return it != receivers_.end() && lossy(it->second, now);
}

bool KeyframeRequests::requestsKeepComing(MonoTime now) const {
    // True once any lossy host has sent a repeat request, because a repeat request sets its copies
    // to 3.
    return std::any_of(receivers_.begin(), receivers_.end(),
                       [&](const auto& entry) { return lossy(entry.second, now) && entry.second.copies > 2; });
}

void KeyframeRequests::reset() {
    receivers_.clear();
}

}  // namespace telvoria
