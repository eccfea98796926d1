#pragma once
// The panel size each receiver reported, and the encode size they call for:
// the largest of the enabled receivers' panels, scaled down with its aspect
// kept to fit the run's requested size (receivers decode that size whatever
// their panel, and scale down what they get). A receiver that has not
// reported a panel counts as one of the requested size, so one small panel
// never lowers the picture of the others. Panels are kept per receiver: a
// receiver switched off and on again keeps its own.
//
// Belongs to the control queue (RunControl).

#include <map>
#include <set>
#include <string>

#include "frame/ContentLayout.h"

namespace telvoria {

class ReceiverPanels {
public:
    // Receivers with a panel kept at once; a run has a handful.
    static constexpr size_t kMaxKept = 16;

    explicit ReceiverPanels(PixelSize requested) : requested_(requested) {}

    void report(const std::string& host, PixelSize panel);
    // The encode size for these receivers; the requested size when none is
    // enabled.
    PixelSize encodeSizeFor(const std::set<std::string>& enabledHosts) const;

    // A panel scaled down (never up) to fit `bound`, aspect kept, sides even
    // and at least 2.
    static PixelSize fitWithin(PixelSize panel, PixelSize bound);

private:
    const PixelSize requested_;
    std::map<std::string, PixelSize> panels_;
};

}  // namespace telvoria
