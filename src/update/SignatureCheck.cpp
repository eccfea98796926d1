/*
 * Decodes Base64 keys and signatures with libsodium, checks an Ed25519 signature over a
 * line-by-line release statement built from a feed item and one of its downloads, and hashes files
 * with SHA-256 to compare them with the hex digest that statement signs. libsodium is started
 * once, lazily, by sodiumReady() before any key or signature is decoded. ReleaseStatement::verify
 * checks the metadata, and SignatureCheck::verifyFile then ties a file on disk to that metadata
 * through its hash.
 */
#include "update/SignatureCheck.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace telvoria {

namespace {

// Decodes standard Base64 (no whitespace is ignored) into at most maxBytes + 1 bytes. Input that
// decodes to exactly one byte too many still succeeds, so the caller's size check rejects it.
// Anything longer fails inside libsodium for lack of room.
std::optional<std::vector<uint8_t>> decodeBase64(const std::string& text, size_t maxBytes) {
    std::vector<uint8_t> bytes(maxBytes + 1);
    size_t length = 0;
    const char* end = nullptr;
    // The `end` comparison rejects text that libsodium stopped decoding before its end, for
    // example "AAAA!", which would otherwise pass as a shorter value.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

bool sodiumReady() {
    // The function-local static runs sodium_init once, even with several threads calling. A failed
    // start is remembered and reported by every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::variant<PublicKey, UpdateError> PublicKey::fromBase64(const std::string& text) {
    if (!sodiumReady()) return UpdateError{UpdateError::Kind::badKey, "libsodium could not start"};
    const auto bytes = decodeBase64(text, crypto_sign_PUBLICKEYBYTES);
    // An Ed25519 public key is exactly 32 bytes, so the valid input is 44 Base64 characters.
    if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) {
        return UpdateError{UpdateError::Kind::badKey,
                           "the public key is not 32 bytes of Base64 (" + std::to_string(text.size()) + " characters)"};
    }
    PublicKey key;
    std::memcpy(key.bytes_.data(), bytes->data(), key.bytes_.size());
    return key;
}

namespace ReleaseStatement {

// The signer must produce these exact bytes, so any change to the field order, labels, spacing or
// newlines invalidates every signature already published. Example: version 0.2.0, display 0.2, not
// critical, no minimum, deb, 100 bytes gives "telvoria release\nversion 0.2.0\ndisplay
// 0.2\ncritical 0\nminimum \nformat deb\nlength 100\nsha256 …\n".
std::string text(const FeedItem& item, const FeedDownload& download) {
    return "telvoria release\nversion " + item.version + "\ndisplay " + item.displayVersion + "\ncritical " +
           (item.critical ? "1" : "0") + "\nminimum " + item.minimumVersion + "\nformat " +
           (download.format == PackageFormat::deb ? "deb" : "portable") + "\nlength " +
           std::to_string(download.lengthBytes) + "\nsha256 " + download.sha256Hex + "\n";
}

// Returns nothing when the signature matches, otherwise a badSignature error naming the release.
std::optional<UpdateError> verify(const FeedItem& item, const FeedDownload& download, const PublicKey& key) {
    if (!sodiumReady()) return UpdateError{UpdateError::Kind::badSignature, "libsodium could not start"};
    const auto signature = decodeBase64(download.releaseSignatureBase64, crypto_sign_BYTES);
    if (!signature || signature->size() != crypto_sign_BYTES) {
        return UpdateError{UpdateError::Kind::badSignature,
                           "release " + item.version + ": the signature is not 64 bytes of Base64"};
    }
    const std::string statement = text(item, download);
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const uint8_t*>(statement.data()),
                                    statement.size(), key.bytes().data()) != 0) {
        return UpdateError{UpdateError::Kind::badSignature,
                           "release " + item.version + ": the signature does not match its version, flags and file"};
    }
    return std::nullopt;
}

}  // namespace ReleaseStatement

namespace SignatureCheck {

// Hashes from the descriptor's current offset to end of file in 64 KiB reads and returns
// lower-case hex. A read interrupted by a signal is retried. The descriptor is left open and
// positioned at its end.
std::variant<std::string, UpdateError> sha256Of(int fd) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<uint8_t> buffer(1 << 16);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return UpdateError{UpdateError::Kind::badSignature, std::string("cannot be read: ") + std::strerror(errno)};
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), size_t(n));
    }
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

std::optional<UpdateError> verifyFile(const std::string& path, const std::string& sha256Hex) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. Running fstat on the
    // already-open descriptor checks the very file that will be hashed, so a FIFO or device is
    // never read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return UpdateError{UpdateError::Kind::badSignature, path + ": " + std::strerror(errno)};
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return UpdateError{UpdateError::Kind::badSignature, path + ": not a regular file"};
    }
    auto digest = sha256Of(fd);
    ::close(fd);
    if (auto* error = std::get_if<UpdateError>(&digest)) {
        error->message = path + ": " + error->message;
        return *error;
    }
    // This is an exact string comparison, so the expected digest must be lower-case like
    // sodium_bin2hex's output.
    if (std::get<std::string>(digest) != sha256Hex) {
        return UpdateError{UpdateError::Kind::badSignature, path + ": the file is not the one the release statement signs"};
    }
    return std::nullopt;
}

}  // namespace SignatureCheck

}  // namespace telvoria
