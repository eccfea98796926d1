#pragma once
// What makes a release trusted: an Ed25519 signature (libsodium), under the
// project's public key, of the release statement — a short text naming the
// file's SHA-256 together with every feed field the updater acts on — and
// then a file whose SHA-256 is the signed one. Checked before a download is
// unpacked, run or moved, and the statement before anything in the item
// (its version, its critical flag) is acted on.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "update/Feed.h"
#include "update/UpdateError.h"

namespace telvoria {

class PublicKey {
public:
    // A key written in Base64 (44 characters for 32 bytes); anything that
    // does not decode to exactly 32 bytes is refused.
    static std::variant<PublicKey, UpdateError> fromBase64(const std::string& text);
    const std::array<uint8_t, 32>& bytes() const { return bytes_; }

private:
    std::array<uint8_t, 32> bytes_{};
};

namespace ReleaseStatement {

// The signed text, one field a line, in this order (scripts/release-sign
// writes the same):
//   telvoria release
//   version <version>
//   display <display version, may be empty>
//   critical <0|1>
//   minimum <minimum version, may be empty>
//   format <portable|deb>
//   length <bytes>
//   sha256 <64 lower-case hex digits>
std::string text(const FeedItem& item, const FeedDownload& download);

// Checks `download.releaseSignatureBase64` against the statement of `item`
// and `download` under `key`.
std::optional<UpdateError> verify(const FeedItem& item, const FeedDownload& download, const PublicKey& key);

}  // namespace ReleaseStatement

namespace SignatureCheck {

// The SHA-256 of what the open descriptor `fd` reads to its end, in hex.
std::variant<std::string, UpdateError> sha256Of(int fd);

// Checks that the file `path` is a regular file whose SHA-256 is `sha256Hex`.
std::optional<UpdateError> verifyFile(const std::string& path, const std::string& sha256Hex);

}  // namespace SignatureCheck

}  // namespace telvoria
