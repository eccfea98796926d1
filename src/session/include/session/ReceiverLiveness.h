#pragma once
// Which receivers have gone quiet: a receiver that has sent nothing the
// session accepts for kSilentAfter is not answering until its next datagram.
// Belongs to the control plane and is used on its queue only. Only the hosts
// the last sweep watched (the run's enabled destinations) are kept, so the
// table stays that small.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/TaskQueue.h"

namespace telvoria {

class ReceiverLiveness {
public:
    static constexpr Duration kSilentAfter = 5s;

    // A datagram from `host` now; true when the host was not answering until now.
    bool heard(const std::string& host, MonoTime now);
    // Watches `hosts` (a host seen for the first time counts as heard now,
    // others are forgotten) and returns those that have just gone quiet.
    std::vector<std::string> sweep(const std::set<std::string>& hosts, MonoTime now);
    std::set<std::string> silentHosts() const;
    size_t watchedCount() const;
    void reset();

private:
    struct Entry {
        MonoTime lastHeard;
        bool silent = false;
    };
    std::map<std::string, Entry> entries_;
};

}  // namespace telvoria
