#pragma once
// "Telvoria cursor layout: display ...": the line the session logs once the
// layout of a run is known (display size in logical pixels, desktop scale,
// capture and encode sizes, fit mode).

#include <string>

#include "frame/ContentLayout.h"
#include "frame/DisplayFitMode.h"

namespace telvoria {

std::string layoutLogLine(int displayLogicalWidth, int displayLogicalHeight, double backingScale,
                          const LayoutPlan& plan, DisplayFitMode mode);

}  // namespace telvoria
