#pragma once
// How the captured picture fills a receiver's frame: fit (whole picture,
// black bars), fill (zoom: covers the frame, edges cut) or stretch (covers
// the frame, aspect ratio not kept). The raw texts are what settings store.

#include <optional>
#include <string_view>

namespace telvoria {

enum class DisplayFitMode { fit, fill, stretch };

constexpr std::string_view rawValue(DisplayFitMode mode) {
    switch (mode) {
        case DisplayFitMode::fit: return "fit";
        case DisplayFitMode::fill: return "fill";
        case DisplayFitMode::stretch: return "stretch";
    }
    return "fit";
}

constexpr std::optional<DisplayFitMode> displayFitModeFromRaw(std::string_view raw) {
    if (raw == "fit") return DisplayFitMode::fit;
    if (raw == "fill") return DisplayFitMode::fill;
    if (raw == "stretch") return DisplayFitMode::stretch;
    return std::nullopt;
}

}  // namespace telvoria
