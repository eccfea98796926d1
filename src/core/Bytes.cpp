/*
 * Decodes UTF-8 one code point at a time, and checks whole buffers with that decoder. It moves the
 * caller's index past a valid sequence, or by exactly one byte on any error, so a scan always
 * moves forward.
 */
#include "core/Bytes.h"

namespace telvoria {

std::optional<char32_t> decodeUtf8At(std::string_view s, size_t& i) {
    const auto c = uint8_t(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t len;
    char32_t cp;
    // The lead byte gives the length and its payload bits: 110xxxxx means two bytes, 1110xxxx
    // three, 11110xxx four. Lone continuation bytes and 0xF8 and up fail.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto cc = uint8_t(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are refused; e.g. C0 80 decodes to 0,
    // below the two-byte minimum 0x80, so it fails.
    static constexpr char32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

bool isValidUtf8(ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (size_t i = 0; i < text.size();) {
        if (!decodeUtf8At(text, i)) return false;
    }
    return true;
}

}  // namespace telvoria
