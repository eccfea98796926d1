#pragma once
// Keyframe requests per receiver, and what they say about its network. A
// receiver asks for a keyframe only when it lost video, so its requests are
// its loss report. A receiver that asked within kLossyForUs is "lossy": its
// frames go out twice until it has been quiet that long, three times once
// it asks again within that spell (its requests keep coming). While another
// receiver is clean, a lossy receiver's requests are honoured at a bounded
// rate (kFirstSpacingUs apart, doubling up to kMaxSpacingUs while they keep
// coming), since every keyframe goes to every receiver: one bad network
// must not multiply the bytes of the others. A receiver alone, or among
// lossy ones only, has every request honoured.
//
// A plain value, used on the control queue only (by the run's control).

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace telvoria {

class KeyframeRequests {
public:
    static constexpr uint64_t kLossyForUs = 30'000'000;
    static constexpr uint64_t kFirstSpacingUs = 4'000'000;
    static constexpr uint64_t kMaxSpacingUs = 16'000'000;

    struct Decision {
        bool honour = true;        // force a keyframe for it
        uint64_t lossyUntilUs = 0;  // its frames go out `copies` times until then
        int copies = 2;
        bool becameLossy = false;  // it was clean before this request
    };

    // A request from `host` at nowUs; `receivers` are the session's enabled hosts.
    Decision onRequest(const std::string& host, uint64_t nowUs, const std::set<std::string>& receivers);
    bool isLossy(const std::string& host, uint64_t nowUs) const;
    // Whether some receiver asked again within its lossy spell and is still in it.
    bool requestsKeepComing(uint64_t nowUs) const;
    // A new run starts with every receiver clean.
    void reset();

private:
    struct Receiver {
        uint64_t lossyUntilUs = 0;
        uint64_t honouredUs = 0;
        uint64_t spacingUs = kFirstSpacingUs;
        int copies = 2;
    };
    static bool lossy(const Receiver& r, uint64_t nowUs) { return nowUs < r.lossyUntilUs; }

    std::map<std::string, Receiver> receivers_;
};

}  // namespace telvoria
