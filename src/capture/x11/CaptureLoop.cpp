#include "CaptureLoop.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "core/AsioQueues.h"
#include "core/Log.h"
#include "core/ThreadJoiner.h"

namespace telvoria {

namespace {
// Thins repeated warning lines: the first, then every 100th.
bool worthLogging(uint64_t count) { return count == 1 || count % 100 == 0; }
}  // namespace

std::shared_ptr<CaptureLoop> CaptureLoop::start(Parts parts) {
    std::shared_ptr<CaptureLoop> loop(new CaptureLoop(std::move(parts)));
    if (!loop->wake_.valid()) return nullptr;
    // The thread holds the loop, so a loop stopped from its own thread lives
    // until the thread is done with it.
    loop->thread_ = std::thread([self = loop] { self->run(); });
    return loop;
}

void CaptureLoop::stop() {
    stopRequested_.store(true, std::memory_order_release);
    wake_.notify();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        ThreadJoiner::joinLater(std::move(thread_));
    } else {
        thread_.join();
    }
}

CaptureLoop::~CaptureLoop() {
    if (thread_.joinable()) {
        // Only reachable when the last owner let go on the loop's own thread.
        ThreadJoiner::joinLater(std::move(thread_));
    }
    parts_.source.reset();
    parts_.connection.reset();
}

void CaptureLoop::drainEvents() {
    xcb_connection_t* c = parts_.connection->get();
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        if (event->response_type == 0) {
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
            if (worthLogging(++xErrors_)) {
                Log::line("Telvoria capture WARN: X error " + std::to_string(error->error_code) + " on request " +
                          std::to_string(error->major_code) + "." + std::to_string(error->minor_code) +
                          " (errors=" + std::to_string(xErrors_) + ")");
            }
        } else if (!parts_.screenWatch || !parts_.screenWatch->takeEvent(event, parts_.clock->monotonicUs())) {
            parts_.source->handleEvent(event);
        }
        std::free(event);
    }
}

void CaptureLoop::run() {
    setCurrentThreadName(parts_.threadName);
    pollfd fds[2] = {{parts_.connection->fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    bool lost = false;
    while (!stopRequested_.load(std::memory_order_acquire)) {
        drainEvents();
        if (parts_.connection->broken()) {
            lost = true;
            break;
        }
        int timeoutMs = -1;
        if (parts_.screenWatch) {
            const uint64_t now = parts_.clock->monotonicUs();
            const auto dueUs = parts_.screenWatch->dueInUs(now);
            if (dueUs == 0u) {
                if (parts_.screenWatch->settledChange(*parts_.connection, now) && parts_.onScreenChanged)
                    parts_.onScreenChanged();
                // The comparison's round trips may have queued events that
                // poll() will never see: read them first.
                continue;
            }
            if (dueUs) timeoutMs = int((*dueUs + 999) / 1000);
        }
        if (parts_.source->hasWork()) {
            const uint64_t now = parts_.clock->monotonicUs();
            const uint64_t waitUs = parts_.pacer.waitUs(now);
            if (waitUs == 0) {
                parts_.pacer.frameTaken(now);
                const CaptureResult result = parts_.source->capture(now);
                if (result == CaptureResult::connectionLost || parts_.connection->broken()) {
                    lost = true;
                    break;
                }
                if (result == CaptureResult::failed && worthLogging(++failures_)) {
                    Log::line("Telvoria capture WARN: screen image refused (failures=" + std::to_string(failures_) +
                              ")");
                }
                continue;
            }
            const int paceMs = int((waitUs + 999) / 1000);
            timeoutMs = timeoutMs < 0 ? paceMs : std::min(timeoutMs, paceMs);
        }
        fds[0].revents = fds[1].revents = 0;
        ::poll(fds, 2, timeoutMs);
        if (fds[1].revents) wake_.clear();
    }
    if (lost && !stopRequested_.load(std::memory_order_acquire) && parts_.onError) {
        parts_.onError(CaptureError{CaptureError::Kind::connectionLost,
                                    "X connection to \"" + parts_.connection->displayName() + "\" lost"});
    }
}

}  // namespace telvoria
