/*
 * Computes the panel height from a base, plus the update hint, and one row per host (counted from
 * 1 to 64 with spacing), capped at kMaxHeight.
 */
#include <algorithm>

#include "app/PanelState.h"

namespace telvoria::PanelMetrics {

int panelHeight(size_t hostCount, bool audioEnabled, bool updateHintVisible) {
    const int base = updateHintVisible ? kBaseHeight + kUpdateHintHeight : kBaseHeight;
    const int row = audioEnabled ? kRowHeightAudio : kRowHeight;
    const int rows = int(std::max<size_t>(std::min<size_t>(hostCount, 64), 1));
    const int height = base + rows * row + (rows - 1) * kRowSpacing;
    return std::min(std::max(height, kBaseHeight + row), kMaxHeight);
}

}  // namespace telvoria::PanelMetrics
