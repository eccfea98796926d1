/*
 * Works out the encode size from the panel sizes that receivers report and the requested size.
 */
#include "session/ReceiverPanels.h"

#include <algorithm>
#include <cmath>

#include "frame/Rounding.h"

namespace telvoria {

PixelSize ReceiverPanels::fitWithin(PixelSize panel, PixelSize bound) {
    const int pw = std::max(panel.width, 1);
    const int ph = std::max(panel.height, 1);
    // s never exceeds 1, so panels are only shrunk. A 3840×2160 panel in a 1920×1080 bound gives s
    // = 0.5 and 1920×1080; a 1000×1000 panel in the same bound keeps s = 1.
    const double s = std::min({double(bound.width) / pw, double(bound.height) / ph, 1.0});
    auto side = [](double v) { return std::max(evenDown(int(std::floor(v))), 2); };
    return {side(pw * s), side(ph * s)};
}

void ReceiverPanels::report(const std::string& host, PixelSize panel) {
    // Hosts are the run's own destinations, so this only trips if that ever
    // changes: a forgotten panel counts as the requested size.
    if (panels_.size() >= kMaxKept && !panels_.count(host)) panels_.clear();
    panels_[host] = panel;
}

PixelSize ReceiverPanels::encodeSizeFor(const std::set<std::string>& enabledHosts) const {
    const PixelSize whole = fitWithin(requested_, requested_);
    std::optional<PixelSize> largest;
    for (const auto& host : enabledHosts) {
        auto it = panels_.find(host);
        // If any enabled host has no known panel, the whole requested size wins. An empty set
        // gives the requested size too.
        if (it == panels_.end()) return whole;
        const PixelSize size = fitWithin(it->second, requested_);
        // Picks the largest panel by area, computed in 64 bits so width×height cannot overflow
        // int.
        if (!largest || int64_t(size.width) * size.height > int64_t(largest->width) * largest->height) largest = size;
    }
    return largest.value_or(whole);
}

}  // namespace telvoria
