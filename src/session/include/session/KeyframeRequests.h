#pragma once
// Keyframe requests per receiver, and what they say about its network. A
// receiver asks for a keyframe only when it lost video, so its requests are
// its loss report. A receiver that asked within kLossyFor is "lossy": its
// frames go out twice until it has been quiet that long, three times once
// it asks again within that spell (its requests keep coming). While another
// receiver is clean, a lossy receiver's requests are honoured at a bounded
// rate (kFirstSpacing apart, doubling up to kMaxSpacing while they keep
// coming), since every keyframe goes to every receiver: one bad network
// must not multiply the bytes of the others. A receiver alone, or among
// lossy ones only, has every request honoured.
//
// A plain value, used on the control queue only (by the run's control).

#include <map>
#include <set>
#include <string>

#include "core/Time.h"

namespace telvoria {

class KeyframeRequests {
public:
    static constexpr Duration kLossyFor = 30s;
    static constexpr Duration kFirstSpacing = 4s;
    static constexpr Duration kMaxSpacing = 16s;

    struct Decision {
        bool honour = true;        // force a keyframe for it
        MonoTime lossyUntil;  // its frames go out `copies` times until then
        int copies = 2;
        bool becameLossy = false;  // it was clean before this request
    };

    // A request from `host` at `now`; `receivers` are the session's enabled hosts.
    Decision onRequest(const std::string& host, MonoTime now, const std::set<std::string>& receivers);
    bool isLossy(const std::string& host, MonoTime now) const;
    // Whether some receiver asked again within its lossy spell and is still in it.
    bool requestsKeepComing(MonoTime now) const;
    // A new run starts with every receiver clean.
    void reset();

private:
    struct Receiver {
        MonoTime lossyUntil;
        MonoTime honoured;
        Duration spacing = kFirstSpacing;
        int copies = 2;
    };
    static bool lossy(const Receiver& r, MonoTime now) { return now < r.lossyUntil; }

    std::map<std::string, Receiver> receivers_;
};

}  // namespace telvoria
