#pragma once
// Byte buffers shared across the frame and network paths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvoria {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// One datagram's bytes. The storage is shared and immutable, so the datagrams
// of one packetized frame can live in a single allocation and every destination
// sends the same bytes without copying them.
class Datagram {
public:
    Datagram() = default;
    explicit Datagram(Bytes bytes)
        : storage_(std::make_shared<const Bytes>(std::move(bytes))), offset_(0), size_(storage_->size()) {}
    Datagram(std::shared_ptr<const Bytes> storage, size_t offset, size_t size)
        : storage_(std::move(storage)), offset_(offset), size_(size) {}

    const uint8_t* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ByteView view() const { return {data(), size_}; }
    Bytes toBytes() const { return Bytes(data(), data() + size_); }

private:
    std::shared_ptr<const Bytes> storage_;
    size_t offset_ = 0;
    size_t size_ = 0;
};

inline void putLE16(uint8_t* out, uint16_t v) {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
}
inline void putLE32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}
inline void putLE64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}

// Appenders for builders that grow a buffer field by field.
inline void appendU8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void appendLE16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void appendLE64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void appendBytes(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Decodes the code point that starts at `i` and moves past it. An invalid
// sequence (an overlong form, a surrogate, above U+10FFFF, cut short) gives
// nothing and moves past its first byte only.
std::optional<char32_t> decodeUtf8At(std::string_view text, size_t& i);

// True when the bytes form valid UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool isValidUtf8(ByteView bytes);

// The first maxBytes bytes of text; a cut may split a multi-byte character.
inline std::string_view cutUtf8Bytes(std::string_view text, size_t maxBytes) {
    return text.substr(0, std::min(text.size(), maxBytes));
}

}  // namespace telvoria
