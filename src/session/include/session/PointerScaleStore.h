#pragma once
// The pointer scale the user chose: how much larger than on the computer the
// receivers draw the pointer. Stored under "telvoria.cursorScale"; absent or
// unreadable reads as 1.0, and every value is kept between 1.0 and 2.5.
// Safe from any thread (the settings store locks).

#include <memory>

#include "core/SettingsStore.h"

namespace telvoria {

class PointerScaleStore {
public:
    static constexpr const char* kKey = "telvoria.cursorScale";
    static constexpr float kMinScale = 1.0f;
    static constexpr float kMaxScale = 2.5f;

    explicit PointerScaleStore(std::shared_ptr<SettingsStore> settings) : settings_(std::move(settings)) {}

    float scale() const;
    // Stores the scale clamped into range and returns what was stored.
    float setScale(float scale);

    static float clamp(float scale);
    // The SET_CURSOR_SCALE byte: the scale in percent, 100 to 250.
    static uint8_t percent(float scale);

private:
    std::shared_ptr<SettingsStore> settings_;
};

}  // namespace telvoria
