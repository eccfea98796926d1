#include "update/SignatureCheck.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace telvoria {

namespace {

std::optional<std::vector<uint8_t>> decodeBase64(const std::string& text, size_t maxBytes) {
    std::vector<uint8_t> bytes(maxBytes + 1);
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::variant<PublicKey, UpdateError> PublicKey::fromBase64(const std::string& text) {
    if (!sodiumReady()) return UpdateError{UpdateError::Kind::badKey, "libsodium could not start"};
    const auto bytes = decodeBase64(text, crypto_sign_PUBLICKEYBYTES);
    if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) {
        return UpdateError{UpdateError::Kind::badKey,
                           "the public key is not 32 bytes of Base64 (" + std::to_string(text.size()) + " characters)"};
    }
    PublicKey key;
    std::memcpy(key.bytes_.data(), bytes->data(), key.bytes_.size());
    return key;
}

namespace SignatureCheck {

std::optional<UpdateError> verifyFile(const std::string& path, const std::string& signatureBase64,
                                      const PublicKey& key) {
    if (!sodiumReady()) return UpdateError{UpdateError::Kind::badSignature, "libsodium could not start"};
    const auto signature = decodeBase64(signatureBase64, crypto_sign_BYTES);
    if (!signature || signature->size() != crypto_sign_BYTES) {
        return UpdateError{UpdateError::Kind::badSignature, path + ": the signature is not 64 bytes of Base64"};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return UpdateError{UpdateError::Kind::badSignature, path + ": " + std::strerror(errno)};
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return UpdateError{UpdateError::Kind::badSignature, path + ": not a regular file"};
    }
    const size_t size = size_t(info.st_size);
    // An empty file cannot be mapped; it is checked as an empty message.
    const uint8_t* data = reinterpret_cast<const uint8_t*>("");
    void* mapped = MAP_FAILED;
    if (size > 0) {
        mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            return UpdateError{UpdateError::Kind::badSignature, path + ": cannot be read: " + std::strerror(errno)};
        }
        data = static_cast<const uint8_t*>(mapped);
    }
    const bool valid = crypto_sign_verify_detached(signature->data(), data, size, key.bytes().data()) == 0;
    if (mapped != MAP_FAILED) ::munmap(mapped, size);
    ::close(fd);
    if (!valid) return UpdateError{UpdateError::Kind::badSignature, path + ": the signature does not match the file"};
    return std::nullopt;
}

}  // namespace SignatureCheck

}  // namespace telvoria
