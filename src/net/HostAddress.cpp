/*
 * Sorts typed host text into an IPv4 literal, an IPv6 literal (optionally in brackets, with an
 * optional zone after '%'), a DNS host name, or invalid, and separately asks the resolver whether
 * a name has an IPv4 address. classify tries the three checks in that order, so text that parses
 * as an address is never judged as a name.
 */
#include "net/HostAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>

namespace telvoria::HostAddress {

namespace {

constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLabelCharacter(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool isIpv6(const std::string& text) {
    const std::string address = text.substr(0, text.find('%'));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// A name of at most 253 characters (after one trailing dot is removed) made of dot-separated
// labels of 1 to 63 letters, digits or hyphens, with no hyphen at either end of a label.
bool isHostName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();  // a fully qualified name
    if (name.empty() || name.size() > kMaxNameLength) return false;
    size_t start = 0;
    std::string last;
    // Runs while start <= size so the label after the last dot is checked too; "a..b" or a leading
    // dot fails on its empty label.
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

}  // namespace

std::string withoutBrackets(const std::string& text) {
    // Needs more than two characters, so "[]" is returned unchanged.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
    return text;
}

Kind classify(const std::string& typed) {
    const std::string text = withoutBrackets(typed);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return Kind::ipv4;
    if (isIpv6(text)) return Kind::ipv6;
    if (isHostName(text)) return Kind::hostName;
    return Kind::invalid;
}

bool resolvesToIpv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    // The list is freed only when getaddrinfo filled it; success alone decides the answer.
    if (found) ::freeaddrinfo(found);
    return status == 0;
}

}  // namespace telvoria::HostAddress
