#include "session/LayoutLogLine.h"

#include <charconv>
#include <cmath>

namespace telvoria {

namespace {

// The shortest text that reads back as the same double, with ".0" on whole
// numbers: 2 -> "2.0", 1.5 -> "1.5".
std::string decimalText(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string layoutLogLine(int displayLogicalWidth, int displayLogicalHeight, double backingScale,
                          const LayoutPlan& plan, DisplayFitMode mode) {
    const ContentLayout& l = plan.layout;
    return "Telvoria cursor layout: display " + std::to_string(displayLogicalWidth) + "×" +
           std::to_string(displayLogicalHeight) + " logical ×" + decimalText(backingScale) + " → " +
           std::to_string(l.sourceWidth) + "×" + std::to_string(l.sourceHeight) + "px → capture " +
           std::to_string(plan.capture.width) + "×" + std::to_string(plan.capture.height) + " encode " +
           std::to_string(l.outputWidth) + "×" + std::to_string(l.outputHeight) + " fit=" +
           std::string(rawValue(mode)) + " extend=false";
}

}  // namespace telvoria
