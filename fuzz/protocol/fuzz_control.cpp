// Received control datagrams and discovery answers: whatever arrives, parsing
// never reads out of bounds, and what it accepts respects the field bounds;
// every text it accepts is valid UTF-8 without control or bidi characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/UntrustedText.h"
#include "protocol/ControlMessages.h"

using namespace telvoria;
namespace P = telvoria::TelvoriaProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView bytes(data, size);
    if (auto msg = P::acceptFromReceiver(bytes)) {
        if (msg->deviceId) {
            if (msg->deviceId->empty() || msg->deviceId->size() > P::kMaxDeviceIdBytes) std::abort();
            if (!isValidUtf8(ByteView(reinterpret_cast<const uint8_t*>(msg->deviceId->data()), msg->deviceId->size())))
                std::abort();
        }
        if (msg->deviceId && !isCleanText(*msg->deviceId)) std::abort();
        if (msg->subtype == P::ControlSubtype::peerHello && msg->peerHello.appVersion.size() > P::kMaxAppVersionBytes)
            std::abort();
        if (!isCleanText(msg->peerHello.appVersion)) std::abort();
    }
    if (auto announce = P::parseAnnounce(bytes)) {
        if (announce->name.empty() || announce->name.size() > P::kMaxAnnounceNameBytes) std::abort();
        if (announce->deviceId.size() > P::kMaxDeviceIdBytes) std::abort();
        if (!isCleanText(announce->name) || !isCleanText(announce->deviceId)) std::abort();
    }
    (void)P::acceptFromSender(bytes);
    (void)P::readHeader(bytes);
    return 0;
}
