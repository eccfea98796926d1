#pragma once
// Emulation prevention between an H.264 NAL unit payload and its raw byte
// sequence payload (RBSP): inside a NAL unit, 00 00 may never be followed by
// 00, 01, 02 or 03, so an 03 byte is inserted there.

#include "core/Bytes.h"

namespace telvoria::H264RBSP {

// Inserts 03 after every 00 00 that is followed by a byte of 0 to 3. Nothing
// is added after a trailing 00 00.
Bytes escape(ByteView rbsp);

// Turns every 00 00 03 back into 00 00; the byte after the 03 is kept as is.
Bytes unescape(ByteView payload);

}  // namespace telvoria::H264RBSP
