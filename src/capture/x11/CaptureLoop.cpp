#include "CaptureLoop.h"

#include <algorithm>
#include <chrono>

#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

namespace {
// Thins repeated warning lines: the first, then every 100th.
bool worthLogging(uint64_t count) { return count == 1 || count % 100 == 0; }
}  // namespace

std::shared_ptr<CaptureLoop> CaptureLoop::start(std::shared_ptr<X11EventLoop> loop, Parts parts) {
    std::shared_ptr<CaptureLoop> capture(new CaptureLoop(loop, std::move(parts)));
    // Events the loop reads before this runs go nowhere: the source's first
    // frame is read whole and the watch compares the layout once at start,
    // so nothing they said is missed.
    loop->post([weak = std::weak_ptr<CaptureLoop>(capture)] {
        auto self = weak.lock();
        if (!self) return;
        self->loop_->setEventSink(self);
        self->step();
    });
    return capture;
}

CaptureLoop::~CaptureLoop() {
    parts_.source.reset();
    parts_.screenWatch.reset();
}

void CaptureLoop::stop() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    running_ = false;
    if (nextStep_) nextStep_->cancel();
    nextStep_.reset();
}

void CaptureLoop::handleEvent(const xcb_generic_event_t& event) {
    TELVORIA_DCHECK_RUN_ON(loop_);
    if (!running_) return;
    if (event.response_type == 0) {
        const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
        if (worthLogging(++xErrors_)) {
            Log::line("Telvoria capture WARN: X error " + std::to_string(error.error_code) + " on request " +
                      std::to_string(error.major_code) + "." + std::to_string(error.minor_code) +
                      " (errors=" + std::to_string(xErrors_) + ")");
        }
    } else if (!parts_.screenWatch || !parts_.screenWatch->takeEvent(&event, parts_.clock->now())) {
        parts_.source->handleEvent(&event);
    }
}

void CaptureLoop::eventsRead() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    step();
}

void CaptureLoop::connectionLost() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    if (running_) lose();
}

void CaptureLoop::step() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    if (!running_) return;
    const X11Connection& connection = loop_->connection();
    if (connection.broken()) {
        lose();
        return;
    }
    if (parts_.screenWatch) {
        const MonoTime now = parts_.clock->now();
        // The comparison's round trips may bring events into the connection's
        // queue; the loop reads them once this pass is over.
        if (parts_.screenWatch->dueIn(now) == Duration::zero() && parts_.screenWatch->settledChange(connection, now) &&
            parts_.onScreenChanged) {
            parts_.onScreenChanged();
            if (!running_) return;  // the owner stopped the capture from the callback
        }
    }
    if (parts_.source->hasWork()) {
        const MonoTime now = parts_.clock->now();
        if (parts_.pacer.wait(now) == Duration::zero()) {
            parts_.pacer.frameTaken(now);
            const CaptureResult result = parts_.source->capture(now);
            if (!running_) return;  // stopped from onFrame
            if (result == CaptureResult::connectionLost || connection.broken()) {
                lose();
                return;
            }
            if (result == CaptureResult::failed && worthLogging(++failures_)) {
                Log::line("Telvoria capture WARN: screen image refused (failures=" + std::to_string(failures_) +
                          ")");
            }
        }
    }
    scheduleNextStep();
}

void CaptureLoop::scheduleNextStep() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    const MonoTime now = parts_.clock->now();
    std::optional<Duration> wait;
    if (parts_.screenWatch) wait = parts_.screenWatch->dueIn(now);
    if (parts_.source->hasWork()) {
        const Duration pace = parts_.pacer.wait(now);
        wait = wait ? std::min(*wait, pace) : pace;
    }
    if (!wait) return;  // the next event brings the next pass
    // Whole milliseconds, rounded up: a frame taken a fraction of a
    // millisecond into its slot also takes what was drawn right at the
    // slot's start, and the pacer keeps to its grid whatever the lateness.
    const Duration delay = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::microseconds>(*wait));
    const MonoTime due = now + delay;
    if (nextStep_ && nextStepDue_ <= due) return;  // an earlier pass is on its way
    if (nextStep_) nextStep_->cancel();
    nextStepDue_ = due;
    // A pass due at once still waits for the loop's turn, so its other tasks
    // (a stop among them) run between two frames however slow they are.
    nextStep_ = loop_->postAfter(delay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->nextStep_.reset();
        self->step();
    });
}

void CaptureLoop::lose() {
    TELVORIA_DCHECK_RUN_ON(loop_);
    running_ = false;
    if (nextStep_) nextStep_->cancel();
    nextStep_.reset();
    if (parts_.onError) {
        parts_.onError(CaptureError{CaptureError::Kind::connectionLost,
                                    "X connection to \"" + loop_->connection().displayName() + "\" lost"});
    }
}

}  // namespace telvoria
