#pragma once
// The panel's destinations: up to three receiver addresses in the order they
// were listed, which of them are selected, the names and device ids learnt
// for them, when each last answered and which have not answered since the
// list came back from the settings. Main thread only.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace telvoria {

class HostList {
public:
    static constexpr size_t kMaxHosts = 3;
    static constexpr size_t kMaxNameLength = 32;

    enum class AddResult {
        ignored,   // blank address
        refreshed, // already listed: name and id updated
        added,
        full,      // a fourth address was refused
    };

    // A receiver-supplied name worth showing: trimmed, not a placeholder
    // ("TV", "Device", "unknown", the localised word for a TV...), not a
    // dotted address, at most 32 characters. Nothing otherwise.
    static std::optional<std::string> displayName(const std::optional<std::string>& raw,
                                                  const std::string& localisedDevice);

    // Without surrounding whitespace and newlines.
    static std::string trimmed(const std::string& text);

    AddResult add(const std::string& address, const std::optional<std::string>& name, const std::string& deviceId,
                  bool autoSelect, const std::string& localisedDevice);
    // True when both a name and a device id are known for the address.
    bool isComplete(const std::string& address) const;

    // A click on a row: selects it, or deselects it (while idle only when
    // another row stays selected). False for an index outside the list.
    bool click(size_t index, bool running);
    // Forgets the destination; while idle the first one is selected when
    // nothing is. False for an index outside the list.
    bool remove(size_t index, bool running);
    // Keeps the selection, names and ids to listed addresses; while idle a
    // non-empty list always has a selection (the first entry).
    void prune(bool running);
    // Replaces the selection by exactly `host` when listed, else by the first
    // entry; an empty list keeps the selection as it is.
    void selectOnly(const std::optional<std::string>& host);

    // The selected addresses in list order, cleaned as the session cleans hosts.
    std::vector<std::string> selectedOrder() const;

    const std::vector<std::string>& targets() const { return targets_; }
    bool isSelected(const std::string& host) const { return selected_.count(host) != 0; }
    const std::set<std::string>& selected() const { return selected_; }
    const std::map<std::string, std::string>& names() const { return names_; }
    const std::map<std::string, std::string>& deviceIds() const { return deviceIds_; }
    std::optional<std::string> name(const std::string& host) const;
    std::optional<std::string> deviceId(const std::string& host) const;
    // Returns true when the stored value changed.
    bool setName(const std::string& host, const std::string& name);
    bool setDeviceId(const std::string& host, const std::string& deviceId);

    // A TV listed from the settings is waiting until it answers.
    void markWaiting(const std::string& host) { waiting_.insert(host); }
    bool isWaiting(const std::string& host) const { return waiting_.count(host) != 0; }
    // It answered at `wallSeconds` (seconds since the Unix epoch).
    void answered(const std::string& host, int64_t wallSeconds);
    void setLastSeen(const std::string& host, int64_t wallSeconds) { lastSeen_[host] = wallSeconds; }
    // 0 when it never answered.
    int64_t lastSeen(const std::string& host) const;

private:
    std::vector<std::string> targets_;
    std::set<std::string> selected_;
    std::map<std::string, std::string> names_;
    std::map<std::string, std::string> deviceIds_;
    std::map<std::string, int64_t> lastSeen_;
    std::set<std::string> waiting_;
};

}  // namespace telvoria
