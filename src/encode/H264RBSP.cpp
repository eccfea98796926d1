/*
 * Converts between raw RBSP bytes and NAL payloads by adding or removing the 03
 * emulation-prevention byte after 00 00.
 */
#include "encode/H264RBSP.h"

namespace telvoria::H264RBSP {

Bytes escape(ByteView rbsp) {
    Bytes out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        // After two zeros, a byte of 0 to 3 gets a 03 first: 00 00 01 becomes 00 00 03 01, and the
        // zero count restarts.
        if (zeros == 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes unescape(ByteView payload) {
    Bytes out;
    out.reserve(payload.size());
    size_t i = 0;
    while (i < payload.size()) {
        if (i + 2 < payload.size() && payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 3) {
            out.push_back(0);
            out.push_back(0);
            i += 3;
        } else {
            out.push_back(payload[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace telvoria::H264RBSP
