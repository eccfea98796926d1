#include "pointer/x11/X11PointerTrackerFactory.h"

#include "X11PointerSource.h"
#include "core/Log.h"

namespace telvoria {

std::shared_ptr<PointerTracking> X11PointerTrackerFactory::make(const ContentLayout& layout,
                                                              std::optional<uint32_t> captureDisplayID) {
    auto opened = X11PointerSource::open(displayName_, clock_);
    if (auto* error = std::get_if<CaptureError>(&opened)) {
        // Without any desktop only the test pattern streams, which needs no
        // pointer: that is no problem to warn of.
        const bool noDesktop = error->kind == CaptureError::Kind::noDisplay;
        Log::line(std::string("Telvoria cursor ") + (noDesktop ? "" : "WARN: ") + error->message + " — pointer not sent");
        return nullptr;
    }
    auto& [source, loop] = std::get<X11PointerSource::Opened>(opened);
    if (!source->hasCursorImages()) Log::line("Telvoria cursor WARN: no XFixes on the X server — pointer images not sent");
    return PointerTracker::create({clock_, loop, source}, layout, captureDisplayID);
}

}  // namespace telvoria
