#pragma once
// "Telvoria cursor layout: display ...": the line the session logs once the
// layout of a run is known (display size in pixels, capture and encode
// sizes, fit mode).

#include <string>

#include "frame/ContentLayout.h"
#include "frame/DisplayFitMode.h"

namespace telvoria {

std::string layoutLogLine(PixelSize display, const LayoutPlan& plan, DisplayFitMode mode);

}  // namespace telvoria
