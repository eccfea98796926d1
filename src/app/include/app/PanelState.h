#pragma once
// Everything the panel shows, decided by the controller in one place and
// drawn by the panel widgets. Colours are named by role (Tint) and resolved
// against the desktop's palette, so light and dark themes both work.

#include <cstdint>
#include <string>
#include <vector>

#include "frame/DisplayFitMode.h"

namespace telvoria {

enum class Tint { accent, orange, red, green, label, secondary, tertiary, quaternary };

struct ControlState {
    bool enabled = true;
    Tint tint = Tint::secondary;
    // Why the control is disabled, shown as its tooltip; empty: its own tooltip.
    std::string tip;
    friend bool operator==(const ControlState&, const ControlState&) = default;
};

struct HostRowState {
    size_t index = 0;
    std::string host;
    std::string name;  // shown; the address replaces it while hovered
    bool selected = false;
    bool active = false;  // selected and streaming
    bool waiting = false;  // listed from the settings, not answering yet
    int heightPt = 46;
    std::string tip;
    // The right-hand button: active mark, or remove.
    std::string actionSymbol;
    std::string actionText;  // accessibility text
    std::string actionTip;
    Tint actionTint = Tint::tertiary;
    double actionAlpha = 1.0;
    // The volume line, only while sound is on.
    bool showVolume = false;
    int gain = 100;
    bool muted = false;
    std::string muteTip;
    friend bool operator==(const HostRowState&, const HostRowState&) = default;
};

struct PanelState {
    std::string status;
    std::string startTitle;
    ControlState start;
    bool updateHintVisible = false;
    std::string updateHintTitle;

    DisplayFitMode fitMode = DisplayFitMode::fit;
    ControlState fit, zoom, stretch;  // tints follow the chosen mode
    ControlState pointer;
    std::string pointerTip;
    ControlState audio;
    bool audioEnabled = true;
    std::string audioTip;

    ControlState addHost;
    ControlState scan;
    // Rows are rebuilt only when the generation changes, never patched.
    std::vector<HostRowState> rows;
    uint64_t rowsGeneration = 0;

    int heightPt = 0;
    friend bool operator==(const PanelState&, const PanelState&) = default;
};

// Panel sizes in points (pixels at scale 1).
namespace PanelMetrics {
inline constexpr int kWidth = 320;
inline constexpr int kBaseHeight = 348;
inline constexpr int kUpdateHintHeight = 22;
inline constexpr int kRowHeight = 46;
inline constexpr int kRowHeightAudio = 78;
inline constexpr int kRowSpacing = 6;
inline constexpr int kMaxHeight = 620;

// The panel's height for `hostCount` rows: an empty list still reserves one
// row; never more than kMaxHeight.
int panelHeight(size_t hostCount, bool audioEnabled, bool updateHintVisible);
}  // namespace PanelMetrics

}  // namespace telvoria
