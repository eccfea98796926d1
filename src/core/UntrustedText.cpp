/*
 * Turns outside text into a single-line display string. Invalid UTF-8 becomes U+FFFD, and control,
 * separator and bidirectional formatting code points are removed. Leading and trailing spaces are
 * trimmed, and overlong text is cut to maxChars code points ending in an ellipsis. isCleanText
 * reports whether text holds no invalid sequence and no code point that would be removed.
 */
#include "core/UntrustedText.h"

#include "core/Bytes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace telvoria {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isDropped(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // C0, DEL, C1
    if (cp == 0x2028 || cp == 0x2029) return true;               // line and paragraph separators
    // Bidirectional marks, embeddings, overrides and isolates.
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;
    if (cp >= 0x202A && cp <= 0x202E) return true;
    if (cp >= 0x2066 && cp <= 0x2069) return true;
    return false;
}

bool isSpace(char32_t cp) { return cp == ' ' || cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200B); }

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string untrustedText(std::string_view raw, size_t maxChars) {
    std::vector<char32_t> kept;
    kept.reserve(std::min(raw.size(), maxChars + 1));
    // Decoding stops once the text is known to be too long: a 64 KiB name
    // costs no more than a short one.
    for (size_t i = 0; i < raw.size() && kept.size() <= maxChars + 1;) {
        // decodeUtf8At advances i on both the valid and the invalid path, so the loop always makes
        // progress.
        const char32_t cp = decodeUtf8At(raw, i).value_or(kReplacement);
        if (isDropped(cp)) continue;
        // Leading spaces are skipped before anything is kept; trailing ones are removed after the
        // cut.
        if (kept.empty() && isSpace(cp)) continue;
        kept.push_back(cp);
    }
    bool cut = false;
    if (kept.size() > maxChars) {
        // Leaves room for the ellipsis: with maxChars 5 and nine kept code points, four remain
        // plus "…", five in all. maxChars 0 yields an empty string.
        kept.resize(maxChars > 0 ? maxChars - 1 : 0);
        cut = true;
    }
    while (!kept.empty() && isSpace(kept.back())) kept.pop_back();
    if (cut && maxChars > 0) kept.push_back(U'…');
    std::string out;
    // This is only a lower bound, since multi-byte code points grow the string further.
    out.reserve(kept.size());
    for (char32_t cp : kept) appendUtf8(out, cp);
    return out;
}

bool isCleanText(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto cp = decodeUtf8At(text, i);
        if (!cp || isDropped(*cp)) return false;
    }
    return true;
}

}  // namespace telvoria
