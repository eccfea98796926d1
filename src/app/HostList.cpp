/*
 * Holds the receivers listed in the panel: an ordered address list, the set of selected addresses,
 * and per-address maps of display name, device id, last-answer time and waiting state. Names from
 * the network are sanitised and dropped when they are placeholders or bare IPv4 addresses. click,
 * remove and prune avoid leaving the selection empty while not streaming and the list has hosts.
 * remove and prune also clear the per-address data of hosts that leave the list. selectedOrder
 * gives the selection in list order.
 */
#include "app/HostList.h"

#include <algorithm>
#include <cctype>

#include "core/UntrustedText.h"
#include "session/StreamSession.h"

namespace telvoria {

namespace {

// The six ASCII whitespace characters are matched by value, so no byte of multi-byte UTF-8 text
// counts as blank.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string HostList::trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // All-blank input gives an empty string, since begin reaches end.
    return text.substr(begin, end - begin);
}

namespace {

// ASCII case folding is enough: the placeholders are ASCII or the
// localised word, which is compared exactly after folding its ASCII letters.
std::string folded(std::string text) {
    // Casts through unsigned char because tolower on a negative char is undefined.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool looksLikeAddress(const std::string& text) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return false;
    }
    int parts = 0;
    bool inPart = false;
    for (char c : text) {
        if (c == '.') {
            inPart = false;
        } else if (!inPart) {
            inPart = true;
            ++parts;
        }
    }
    return parts == 4;
}

// Cuts at a character boundary: a name may hold any UTF-8 text, and the
// limit counts characters, not bytes.
std::string firstCharacters(const std::string& text, size_t count) {
    size_t at = 0;
    for (size_t n = 0; n < count && at < text.size(); ++n) {
        // Steps over one lead byte, then over its continuation bytes, so a cut never splits a
        // character. A count of 2 on "aé!" stops after both bytes of é.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

size_t characterCount(const std::string& text) {
    // Counts each byte that is not a continuation byte, which is one per UTF-8 character.
    return size_t(std::count_if(text.begin(), text.end(),
                                [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::string> HostList::displayName(const std::optional<std::string>& raw,
                                                 const std::string& localisedDevice) {
    if (!raw) return std::nullopt;
    // Names come from the network: nothing in them may steer the display.
    const std::string name = untrustedText(*raw, 4 * kMaxNameLength);
    if (name.empty()) return std::nullopt;
    const std::string key = folded(name);
    // Generic names in any ASCII case, such as "TV" or "Device", give no name.
    for (const std::string placeholder : {"tv", "appareil", "device", "unknown"}) {
        if (key == placeholder) return std::nullopt;
    }
    // The localised word for a device counts as a placeholder too and is compared after the same
    // folding.
    if (!localisedDevice.empty() && key == folded(localisedDevice)) return std::nullopt;
    if (looksLikeAddress(name)) return std::nullopt;
    // Longer names are cut to kMaxNameLength characters, not bytes.
    if (characterCount(name) > kMaxNameLength) return firstCharacters(name, kMaxNameLength);
    return name;
}

HostList::AddResult HostList::add(const std::string& rawAddress, const std::optional<std::string>& name,
                                  const std::string& deviceId, bool autoSelect, const std::string& localisedDevice) {
    const std::string address = trimmed(rawAddress);
    if (address.empty()) return AddResult::ignored;
    // A host that is already listed can still be refreshed when the list is full.
    const bool listed = std::find(targets_.begin(), targets_.end(), address) != targets_.end();
    if (!listed && targets_.size() >= kMaxHosts) return AddResult::full;
    // New and refreshed hosts both store their name and id. A name that sanitises to nothing
    // leaves any earlier name in place.
    if (auto shown = displayName(name, localisedDevice)) names_[address] = *shown;
    if (!deviceId.empty()) deviceIds_[address] = deviceId;
    if (listed) return AddResult::refreshed;
    targets_.push_back(address);
    if (autoSelect) {
        // The new selection keeps only the selected hosts that are still listed, then adds the new
        // address.
        std::set<std::string> stillListed;
        for (const auto& host : selected_) {
            if (std::find(targets_.begin(), targets_.end(), host) != targets_.end()) stillListed.insert(host);
        }
        // Added by the user: streamed to beside the TVs already chosen.
        stillListed.insert(address);
        selected_ = stillListed;
    }
    return AddResult::added;
}

bool HostList::isComplete(const std::string& address) const {
    return names_.count(address) != 0 && deviceIds_.count(address) != 0;
}

bool HostList::click(size_t index, bool running) {
    if (index >= targets_.size()) return false;
    const std::string& host = targets_[index];
    if (selected_.count(host) != 0) {
        // While not streaming, the last selected host cannot be deselected. During a stream it
        // can, which leaves nothing selected.
        if (running || selected_.size() > 1) selected_.erase(host);
    } else {
        selected_.insert(host);
    }
    return true;
}

bool HostList::remove(size_t index, bool running) {
    if (index >= targets_.size()) return false;
    // Copied rather than referenced, because the erase below removes the element a reference would
    // point to.
    const std::string host = targets_[index];
    targets_.erase(targets_.begin() + std::ptrdiff_t(index));
    names_.erase(host);
    deviceIds_.erase(host);
    lastSeen_.erase(host);
    waiting_.erase(host);
    selected_.erase(host);
    // Falls back to the first listed host, so an idle, non-empty list always keeps a selection.
    if (!running && selected_.empty() && !targets_.empty()) selected_.insert(targets_.front());
    return true;
}

void HostList::prune(bool running) {
    // Drops from every map and set each address that is no longer in targets_.
    const std::set<std::string> listed(targets_.begin(), targets_.end());
    std::erase_if(selected_, [&](const std::string& h) { return listed.count(h) == 0; });
    std::erase_if(names_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
    std::erase_if(deviceIds_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
    std::erase_if(lastSeen_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
    std::erase_if(waiting_, [&](const std::string& h) { return listed.count(h) == 0; });
    if (selected_.empty() && !running && !targets_.empty()) selected_.insert(targets_.front());
}

void HostList::selectOnly(const std::optional<std::string>& host) {
    // An unknown or absent host selects the first listed one, and an empty list leaves the
    // selection as it was.
    if (host && std::find(targets_.begin(), targets_.end(), *host) != targets_.end()) {
        selected_ = {*host};
    } else if (!targets_.empty()) {
        selected_ = {targets_.front()};
    }
}

std::vector<std::string> HostList::selectedOrder() const {
    std::vector<std::string> inOrder;
    for (const auto& host : targets_) {
        if (selected_.count(host) != 0) inOrder.push_back(host);
    }
    return StreamSession::normalizeHosts(inOrder);
}

std::optional<std::string> HostList::name(const std::string& host) const {
    auto it = names_.find(host);
    return it == names_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> HostList::deviceId(const std::string& host) const {
    auto it = deviceIds_.find(host);
    return it == deviceIds_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool HostList::setName(const std::string& host, const std::string& name) {
    // operator[] makes an entry even for an unlisted host. Returns true only when the stored name
    // changes.
    auto& slot = names_[host];
    if (slot == name) return false;
    slot = name;
    return true;
}

void HostList::answered(const std::string& host, int64_t wallSeconds) {
    waiting_.erase(host);
    // An answer ends the waiting state and records when it came.
    lastSeen_[host] = wallSeconds;
}

int64_t HostList::lastSeen(const std::string& host) const {
    auto it = lastSeen_.find(host);
    // A host never heard from reads as 0.
    return it == lastSeen_.end() ? 0 : it->second;
}

bool HostList::setDeviceId(const std::string& host, const std::string& deviceId) {
    // Same rule as setName: an entry is created if missing, and true is returned only on a change.
    auto& slot = deviceIds_[host];
    if (slot == deviceId) return false;
    slot = deviceId;
    return true;
}

}  // namespace telvoria
