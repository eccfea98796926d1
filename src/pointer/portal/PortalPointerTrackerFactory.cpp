/*
 * Builds a tracker only when the screen cast delivers the cursor as metadata; otherwise it logs
 * and returns null. Each tracker gets a queue of its own and a source that reads the cast's cursor
 * feed on that queue.
 */
#include "pointer/portal/PortalPointerTrackerFactory.h"

#include "PortalPointerSource.h"
#include "core/Log.h"

namespace telvoria {

std::shared_ptr<PointerTracking> PortalPointerTrackerFactory::make(const ContentLayout& layout,
                                                                 std::optional<uint32_t> captureDisplayID) {
    if (!cast_->cursorAsMetadata()) {
        Log::line("Telvoria cursor: the pointer is drawn into the picture on this desktop — no pointer stream");
        return nullptr;
    }
    auto queue = queues_->createQueue(TELVORIA_BUNDLE_PREFIX ".pointer");
    // With no capture display, the single screen takes id 0.
    auto source = std::make_shared<PortalPointerSource>(cast_->cursor(), queue, captureDisplayID.value_or(0));
    return PointerTracker::create({clock_, queue, source}, layout, captureDisplayID);
}

}  // namespace telvoria
