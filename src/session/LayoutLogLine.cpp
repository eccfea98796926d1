#include "session/LayoutLogLine.h"

namespace telvoria {

std::string layoutLogLine(PixelSize display, const LayoutPlan& plan, DisplayFitMode mode) {
    const ContentLayout& l = plan.layout;
    // "logical ×1.0": the line keeps the form readers know, from when the
    // display was measured in points; its size is in pixels, one to one.
    return "Telvoria cursor layout: display " + std::to_string(display.width) + "×" +
           std::to_string(display.height) + " logical ×1.0 → " + std::to_string(l.sourceWidth) + "×" +
           std::to_string(l.sourceHeight) + "px → capture " + std::to_string(plan.capture.width) + "×" +
           std::to_string(plan.capture.height) + " encode " + std::to_string(l.outputWidth) + "×" +
           std::to_string(l.outputHeight) + " fit=" + std::string(rawValue(mode)) + " extend=false";
}

}  // namespace telvoria
