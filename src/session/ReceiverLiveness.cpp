/*
 * Tracks when each watched receiver was last heard from. sweep sets which hosts are watched and
 * reports each one that has been quiet for kSilentAfter, once per silence. heard clears the
 * silence and tells the caller whether the host had been silent.
 */
#include "session/ReceiverLiveness.h"

namespace telvoria {

bool ReceiverLiveness::heard(const std::string& host, MonoTime now) {
    auto it = entries_.find(host);
    // Not watched (yet, or any more): the next sweep starts from now anyway.
    if (it == entries_.end()) return false;
    it->second.lastHeard = now;
    const bool wasSilent = it->second.silent;
    it->second.silent = false;
    return wasSilent;
}

std::vector<std::string> ReceiverLiveness::sweep(const std::set<std::string>& hosts, MonoTime now) {
    std::vector<std::string> quiet;
    // Hosts left out of the set stop being watched. A new host starts as heard now, so it cannot
    // be reported on its first sweep.
    std::erase_if(entries_, [&](const auto& entry) { return hosts.count(entry.first) == 0; });
    for (const auto& host : hosts) {
        auto [it, added] = entries_.try_emplace(host, Entry{now, false});
        Entry& entry = it->second;
        if (added || entry.silent || now - entry.lastHeard < kSilentAfter) continue;
        entry.silent = true;
        quiet.push_back(host);
    }
    return quiet;
}

std::set<std::string> ReceiverLiveness::silentHosts() const {
    std::set<std::string> silent;
    for (const auto& [host, entry] : entries_) {
        if (entry.silent) silent.insert(host);
    }
    return silent;
}

size_t ReceiverLiveness::watchedCount() const {
    return entries_.size();
}

void ReceiverLiveness::reset() {
    entries_.clear();
}

}  // namespace telvoria
