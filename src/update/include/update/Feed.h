#pragma once
// The update feed: an RSS-style XML document whose items each offer one
// release.
//
//   <rss version="2.0"><channel>
//     <item>
//       <version>0.2.0</version>                  machine version, dotted numbers
//       <displayVersion>0.2</displayVersion>      shown to the user (optional)
//       <critical/>                               optional: required update
//       <minimumVersion>0.1.0</minimumVersion>    optional: oldest version that may install it
//       <enclosure format="portable" url="https://…/telvoria-0.2.0-linux-x86_64.tar.gz"
//                  length="12345678" sha256="<hex SHA-256 of the file>"
//                  releaseSignature="<Base64 Ed25519 signature of the release statement>"
//                  signature="<Base64 Ed25519 signature of the file; read by older versions only>"/>
//       <enclosure format="deb" url="https://…/telvoria_0.2.0-1_amd64.deb" length="…" sha256="…"
//                  releaseSignature="…" signature="…"/>
//     </item>
//   </channel></rss>
//
// The release statement (SignatureCheck.h) binds the file's hash to
// everything the updater decides on — version, display version, critical
// flag, minimum version, format, length — so nothing in an item is trusted
// before its signature is checked. Items that lack a field, or whose fields
// are out of range, are skipped (one bad item does not hide the others); a
// document that is not XML or not an update feed is an error.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "update/UpdateError.h"

namespace telvoria {

enum class PackageFormat { portable, deb };

struct FeedDownload {
    PackageFormat format = PackageFormat::portable;
    std::string url;
    uint64_t lengthBytes = 0;
    std::string sha256Hex;  // 64 lower-case hex digits
    std::string releaseSignatureBase64;
};

struct FeedItem {
    std::string version;
    std::string displayVersion;  // trimmed; may be empty
    bool critical = false;
    std::string minimumVersion;  // empty: any running version
    std::vector<FeedDownload> downloads;

    const FeedDownload* download(PackageFormat format) const;
};

namespace Feed {

inline constexpr size_t kMaxFeedBytes = 1 << 20;
inline constexpr uint64_t kMaxDownloadBytes = uint64_t(1) << 30;
inline constexpr size_t kMaxItems = 1000;

std::variant<std::vector<FeedItem>, UpdateError> parse(std::string_view xml);

// The newest item that is newer than `runningVersion`, may be installed over
// it (minimum version) and offers `format`; nothing when none qualifies, so
// an older or equal version is never offered. The item returned is critical
// when any release after the running one up to it is: skipping over a
// critical release does not make it optional. Only verified items may be
// passed here.
std::optional<FeedItem> newestUpdate(const std::vector<FeedItem>& items, const std::string& runningVersion,
                                     PackageFormat format);

}  // namespace Feed

}  // namespace telvoria
