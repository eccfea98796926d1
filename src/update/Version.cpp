/*
 * Parses dotted decimal versions and compares them part by part, padding the shorter with zeros.
 */
#include "update/Version.h"

namespace telvoria::Version {

std::optional<std::vector<unsigned>> parse(const std::string& text) {
    std::vector<unsigned> parts;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // At most 9 digits per part, so the value never overflows a 32-bit unsigned. Empty
            // parts, stray characters and more than 8 parts are rejected.
            if (++digits > 9) return std::nullopt;
            value = value * 10 + unsigned(text[i] - '0');
            ++i;
        }
        if (digits == 0 || parts.size() == 8) return std::nullopt;
        parts.push_back(value);
        if (i == text.size()) return parts;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
}

int compare(const std::vector<unsigned>& a, const std::vector<unsigned>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // Missing parts count as 0, so "1.2" equals "1.2.0".
        const unsigned x = i < a.size() ? a[i] : 0;
        const unsigned y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace telvoria::Version
