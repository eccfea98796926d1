/*
 * Keeps the pointer scale in settings under kKey and turns it into the protocol's percent. The
 * value is clamped to kMinScale..kMaxScale both when written and when read.
 */
#include "session/PointerScaleStore.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "protocol/ControlMessages.h"

namespace telvoria {

float PointerScaleStore::clamp(float scale) {
    // NaN and the infinities become the minimum, since std::clamp cannot order NaN.
    if (!std::isfinite(scale)) return kMinScale;
    return std::clamp(scale, kMinScale, kMaxScale);
}

uint8_t PointerScaleStore::percent(float scale) { return TelvoriaProtocol::cursorScalePercent(clamp(scale)); }

float PointerScaleStore::scale() const {
    const auto stored = settings_->getDouble(kKey);
    // With no stored value the scale is 1.0. An out-of-range stored value is clamped as it is
    // read.
    return stored ? clamp(float(*stored)) : 1.0f;
}

float PointerScaleStore::setScale(float scale) {
    const float kept = clamp(scale);
    // The shortest decimal that reads back as this float: 1.1 is stored as
    // 1.1, not as 1.100000023841858.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, kept);
    settings_->set(kKey, std::stod(std::string(text, written.ptr)));
    return kept;
}

}  // namespace telvoria
