#pragma once
// Ed25519 signatures (libsodium) of whole release files, checked against the
// project's public key before a download is unpacked, run or moved.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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

namespace SignatureCheck {

// Checks that the file `path` holds exactly what `signatureBase64` (64 bytes
// in Base64) signs under `key`.
std::optional<UpdateError> verifyFile(const std::string& path, const std::string& signatureBase64, const PublicKey& key);

}  // namespace SignatureCheck

}  // namespace telvoria
