#pragma once
// The picture fit the user chose, stored under "telvoria.displayFit" as its
// raw text; absent or unknown text reads as fit.

#include <memory>

#include "core/SettingsStore.h"
#include "frame/DisplayFitMode.h"

namespace telvoria {

class DisplayFitStore {
public:
    static constexpr const char* kKey = "telvoria.displayFit";

    explicit DisplayFitStore(std::shared_ptr<SettingsStore> settings) : settings_(std::move(settings)) {}

    DisplayFitMode mode() const {
        return displayFitModeFromRaw(settings_->stringOr(kKey, "fit")).value_or(DisplayFitMode::fit);
    }
    void setMode(DisplayFitMode mode) { settings_->set(kKey, std::string(rawValue(mode))); }

private:
    std::shared_ptr<SettingsStore> settings_;
};

}  // namespace telvoria
