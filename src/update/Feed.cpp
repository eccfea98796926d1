/*
 * Checks an RSS update feed and picks the update to offer. parse loads the XML with pugixml and
 * runs each <item> of <rss><channel> through parseItem. parseItem keeps the <enclosure> downloads
 * that pass parseDownload and drops items that fail or keep none. newestUpdate picks the highest
 * version above the running one that offers the wanted format and whose minimum version is met.
 */
#include "update/Feed.h"

#include <pugixml.hpp>

#include "core/Log.h"
#include "update/Version.h"

namespace telvoria {

namespace {

// Limits in bytes of the trimmed text; a longer value makes the enclosure or item unusable.
constexpr size_t kMaxUrlChars = 2048;
constexpr size_t kMaxSignatureChars = 128;
constexpr size_t kMaxVersionChars = 64;

// Strips ASCII whitespace from both ends; text of only whitespace, or none, gives an empty string.
std::string trimmed(std::string_view text) {
    const char* space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

std::optional<uint64_t> parseLength(const std::string& text) {
    // At most 19 digits keeps value below 10^19, so it cannot overflow 64 bits; leading zeros
    // pass, while a sign or a 20th digit fails.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    return value;
}

bool isSha256Hex(const std::string& text) {
    // Only lowercase hex passes; an uppercase digest fails.
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Shown and signed as one line of text.
bool isPlainLine(const std::string& text) {
    // Control bytes fail, tab included. Bytes from 0x80 up pass, so UTF-8 text is allowed, and
    // empty text passes.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::optional<FeedDownload> parseDownload(const pugi::xml_node& node) {
    FeedDownload d;
    // An enclosure without a format counts as portable; an unknown format drops only this
    // enclosure.
    const std::string format = node.attribute("format").as_string("portable");
    if (format == "portable") {
        d.format = PackageFormat::portable;
    } else if (format == "deb") {
        d.format = PackageFormat::deb;
    } else {
        return std::nullopt;
    }
    d.url = trimmed(node.attribute("url").as_string());
    d.releaseSignatureBase64 = trimmed(node.attribute("releaseSignature").as_string());
    d.sha256Hex = trimmed(node.attribute("sha256").as_string());
    const auto length = parseLength(trimmed(node.attribute("length").as_string()));
    // Every field is required: a zero length, a length above kMaxDownloadBytes or an unparsable
    // length all drop the enclosure.
    if (d.url.empty() || d.url.size() > kMaxUrlChars || d.releaseSignatureBase64.empty() ||
        d.releaseSignatureBase64.size() > kMaxSignatureChars || !isSha256Hex(d.sha256Hex) || !length || *length == 0 ||
        *length > Feed::kMaxDownloadBytes) {
        return std::nullopt;
    }
    d.lengthBytes = *length;
    return d;
}

std::optional<FeedItem> parseItem(const pugi::xml_node& node) {
    FeedItem item;
    item.version = trimmed(node.child_value("version"));
    item.displayVersion = trimmed(node.child_value("displayVersion"));
    item.minimumVersion = trimmed(node.child_value("minimumVersion"));
    // Critical when a <critical> child is present, whatever it contains.
    item.critical = bool(node.child("critical"));
    // The version must parse. An empty displayVersion or minimumVersion is allowed, but a present
    // minimumVersion must parse too.
    if (item.version.size() > kMaxVersionChars || item.displayVersion.size() > kMaxVersionChars ||
        !isPlainLine(item.displayVersion) ||
        !Version::parse(item.version) || (!item.minimumVersion.empty() && !Version::parse(item.minimumVersion))) {
        return std::nullopt;
    }
    // Bad enclosures are dropped one by one; the item survives if any is left.
    for (auto enclosure : node.children("enclosure")) {
        if (auto d = parseDownload(enclosure)) item.downloads.push_back(std::move(*d));
    }
    if (item.downloads.empty()) return std::nullopt;
    return item;
}

}  // namespace

// The first download of that format in feed order, or null when there is none.
const FeedDownload* FeedItem::download(PackageFormat format) const {
    for (const auto& d : downloads) {
        if (d.format == format) return &d;
    }
    return nullptr;
}

namespace Feed {

std::variant<std::vector<FeedItem>, UpdateError> parse(std::string_view xml) {
    // Checked before parsing, so an oversized feed is never loaded.
    if (xml.size() > kMaxFeedBytes) {
        return UpdateError{UpdateError::Kind::tooLarge, "feed of " + std::to_string(xml.size()) + " bytes"};
    }
    pugi::xml_document doc;
    // pugixml never loads external entities; a DOCTYPE is skipped unread.
    const auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!result) {
        return UpdateError{UpdateError::Kind::badFeed,
                           std::string("not XML: ") + result.description() + " at byte " + std::to_string(result.offset)};
    }
    const auto channel = doc.child("rss").child("channel");
    if (!channel) return UpdateError{UpdateError::Kind::badFeed, "no <rss><channel> element"};
    std::vector<FeedItem> items;
    size_t skipped = 0;
    for (auto node : channel.children("item")) {
        // Accepted and skipped items both count toward kMaxItems; items past it are ignored and
        // not reported.
        if (items.size() + skipped == kMaxItems) break;
        if (auto item = parseItem(node)) {
            items.push_back(std::move(*item));
        } else {
            ++skipped;
        }
    }
    if (skipped > 0) Log::line("Telvoria update: skipped " + std::to_string(skipped) + " unusable feed item(s)");
    return items;
}

std::optional<FeedItem> newestUpdate(const std::vector<FeedItem>& items, const std::string& runningVersion,
                                     PackageFormat format) {
    const auto running = Version::parse(runningVersion);
    if (!running) return std::nullopt;
    const FeedItem* best = nullptr;
    std::vector<unsigned> bestVersion;
    for (const auto& item : items) {
        const auto version = Version::parse(item.version);
        if (!version || Version::compare(*version, *running) <= 0 || !item.download(format)) continue;
        // Dereferenced without a check: relies on parseItem having rejected any unparsable
        // minimumVersion.
        if (!item.minimumVersion.empty() && Version::compare(*running, *Version::parse(item.minimumVersion)) < 0) {
            continue;
        }
        // Strictly greater, so among equal versions the first in feed order stays.
        if (!best || Version::compare(*version, bestVersion) > 0) {
            best = &item;
            bestVersion = *version;
        }
    }
    if (!best) return std::nullopt;
    FeedItem chosen = *best;
    // Any critical item above the running version and up to the chosen one marks the choice
    // critical, even without this format. For example, running 1.0 with critical 1.1 and plain 1.2
    // yields 1.2 marked critical.
    for (const auto& item : items) {
        const auto version = Version::parse(item.version);
        if (item.critical && version && Version::compare(*version, *running) > 0 &&
            Version::compare(*version, bestVersion) <= 0) {
            chosen.critical = true;
        }
    }
    return chosen;
}

}  // namespace Feed

// A value outside the listed kinds falls through to unknown.
const char* kindName(UpdateError::Kind kind) {
    switch (kind) {
    case UpdateError::Kind::insecureUrl: return "insecure address";
    case UpdateError::Kind::network: return "network";
    case UpdateError::Kind::timeout: return "time-out";
    case UpdateError::Kind::tooLarge: return "too large";
    case UpdateError::Kind::badFeed: return "malformed feed";
    case UpdateError::Kind::badLength: return "wrong length";
    case UpdateError::Kind::badSignature: return "bad signature";
    case UpdateError::Kind::badKey: return "bad public key";
    case UpdateError::Kind::install: return "installation";
    }
    return "unknown";
}

}  // namespace telvoria
