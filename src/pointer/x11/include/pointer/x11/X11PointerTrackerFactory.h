#pragma once
// Trackers of the pointer on an X server: each has its own connections and
// its own thread (the queue its state belongs to), so the pointer never
// waits behind the capture, the encoder or the main thread.

#include <string>

#include "pointer/PointerTracker.h"
#include "core/Clock.h"

namespace telvoria {

class X11PointerTrackerFactory final : public PointerTrackerFactory {
public:
    // displayName empty: $DISPLAY.
    X11PointerTrackerFactory(std::string displayName, std::shared_ptr<const Clock> clock)
        : displayName_(std::move(displayName)), clock_(std::move(clock)) {}

    // Nothing, with a log line, when the X server cannot be reached.
    std::shared_ptr<PointerTracking> make(const ContentLayout& layout, std::optional<uint32_t> captureDisplayID) override;

private:
    std::string displayName_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace telvoria
