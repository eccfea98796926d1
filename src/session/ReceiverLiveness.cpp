#include "session/ReceiverLiveness.h"

namespace telvoria {

bool ReceiverLiveness::heard(const std::string& host, uint64_t nowUs) {
    auto it = entries_.find(host);
    // Not watched (yet, or any more): the next sweep starts from now anyway.
    if (it == entries_.end()) return false;
    it->second.lastHeardUs = nowUs;
    const bool wasSilent = it->second.silent;
    it->second.silent = false;
    return wasSilent;
}

std::vector<std::string> ReceiverLiveness::sweep(const std::set<std::string>& hosts, uint64_t nowUs) {
    const auto silentAfterUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(kSilentAfter).count());
    std::vector<std::string> quiet;
    std::erase_if(entries_, [&](const auto& entry) { return hosts.count(entry.first) == 0; });
    for (const auto& host : hosts) {
        auto [it, added] = entries_.try_emplace(host, Entry{nowUs, false});
        Entry& entry = it->second;
        if (added || entry.silent || nowUs - entry.lastHeardUs < silentAfterUs) continue;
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
