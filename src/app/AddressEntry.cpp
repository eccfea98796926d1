#include "app/AddressEntry.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>

#include "app/HostList.h"
#include "core/L10n.h"

namespace telvoria::AddressEntry {

namespace {

constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLabelCharacter(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::string withoutBrackets(const std::string& text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
    return text;
}

bool isIpv6(const std::string& text) {
    // A link-local address may name its interface after '%'.
    const std::string address = text.substr(0, text.find('%'));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Labels of letters, digits and hyphens, 1 to 63 long, not starting or ending
// with a hyphen; an all-digit last label is a mistyped IPv4 address, not a
// name ("300.1.2.3").
bool isHostName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > kMaxNameLength) return false;
    size_t start = 0;
    std::string last;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('.', start), name.size());
        const std::string label = name.substr(start, end - start);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), isLabelCharacter)) {
            return false;
        }
        last = label;
        start = end + 1;
    }
    return !std::all_of(last.begin(), last.end(), isDigit);
}

bool resolvesToIpv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    return status == 0;
}

}  // namespace

Kind classify(const std::string& typed) {
    const std::string text = withoutBrackets(HostList::trimmed(typed));
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return Kind::ipv4;
    if (isIpv6(text)) return Kind::ipv6;
    if (isHostName(text)) return Kind::hostName;
    return Kind::invalid;
}

Checked checkBlocking(const std::string& typed) {
    const std::string trimmed = HostList::trimmed(typed);
    Checked checked{withoutBrackets(trimmed), std::nullopt};
    switch (classify(trimmed)) {
        case Kind::ipv4:
        case Kind::ipv6:
            break;
        case Kind::hostName:
            if (!resolvesToIpv4(checked.host)) checked.error = L10n::format("address_unknown", {checked.host});
            break;
        case Kind::invalid:
            checked.error = L10n::tr("address_invalid");
            break;
    }
    return checked;
}

void check(const ReceiverDiscovery::Environment& env, std::string typed, std::function<void(Checked)> done) {
    TaskQueuePtr worker = env.queues->createQueue(TELVORIA_BUNDLE_PREFIX ".lookup");
    worker->post([worker, main = env.mainQueue, typed = std::move(typed), done = std::move(done)]() mutable {
        Checked checked = checkBlocking(typed);
        worker.reset();
        main->post([checked = std::move(checked), done = std::move(done)]() mutable { done(std::move(checked)); });
    });
}

}  // namespace telvoria::AddressEntry
