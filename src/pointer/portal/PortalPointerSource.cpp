/*
 * Answers the tracker's reads from the screen cast's cursor feed. Each read takes a fresh snapshot
 * of the feed's state on the tracker's queue. The listener installed by startMotionEvents runs on
 * whatever thread the feed calls it from, and it keeps at most one onMotion task waiting on that
 * queue.
 */
#include "PortalPointerSource.h"

#include <atomic>

#include "core/Check.h"

namespace telvoria {

bool PortalPointerSource::startMotionEvents(std::function<void()> onMotion) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    // Moves that arrive while one is waiting on the queue make no second
    // task: the tracker reads the newest state anyway.
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    feed_->setListener([queue = queue_, onMotion = std::move(onMotion), waiting] {
        // exchange returns the flag's previous value, so only the first move after a task has run
        // posts a task; later moves return here until that task clears the flag.
        if (waiting->exchange(true)) return;
        queue->post([onMotion, waiting] {
            // The flag is cleared before onMotion runs, so a move that arrives during the read
            // posts a new task and is not lost.
            waiting->store(false);
            onMotion();
        });
    });
    return true;
}

void PortalPointerSource::stopMotionEvents() { feed_->setListener(nullptr); }

std::optional<RootPoint> PortalPointerSource::location() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    const auto state = feed_->state();
    // An unknown or hidden pointer gives nothing, the result PointerSource uses for a pointer that
    // cannot be located.
    if (!state.known || !state.visible) return std::nullopt;
    return RootPoint{state.x, state.y};
}

const std::vector<PointerScreen>& PortalPointerSource::screens() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    const auto state = feed_->state();
    // One primary screen at the origin, sized to the stream and carrying the id given at
    // construction; it is rebuilt on each call so the returned reference reflects the current
    // size.
    screens_.assign(1, PointerScreen{screenId_, PixelRect{0, 0, state.screen.width, state.screen.height}, true});
    return screens_;
}

std::optional<uint64_t> PortalPointerSource::imageIdentity() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    const auto state = feed_->state();
    // An identity of 0 means there is no image, so it is reported as not known.
    if (state.imageIdentity == 0) return std::nullopt;
    return state.imageIdentity;
}

std::optional<PointerImage> PortalPointerSource::image() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    const auto state = feed_->state();
    if (state.imageIdentity == 0 || !state.bgra) return std::nullopt;
    return PointerImage{state.imageIdentity, state.width, state.height, state.hotX, state.hotY, *state.bgra};
}

}  // namespace telvoria
