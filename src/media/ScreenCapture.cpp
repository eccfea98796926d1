/*
 * Names capture error kinds and stops a capture within a time limit. The stop runs on a thread of
 * its own, which sets a shared flag under a mutex and signals it. The caller waits up to the
 * timeout for that flag, then either joins the thread or hands it to ThreadJoiner.
 */
#include "media/ScreenCapture.h"

#include <condition_variable>
#include <thread>

#include "core/ThreadAnnotations.h"
#include "core/ThreadJoiner.h"

namespace telvoria {

// Any value outside the listed kinds also reads "capture failed".
const char* CaptureError::kindName(Kind kind) {
    switch (kind) {
        case Kind::accessDenied: return "access denied";
        case Kind::serverUnavailable: return "server unavailable";
        case Kind::noDisplay: return "no display";
        case Kind::connectionLost: return "connection lost";
        case Kind::sessionFailed: break;
    }
    return "capture failed";
}

void stopCaptureBestEffort(std::shared_ptr<ScreenCapturing> capture, Duration timeout) {
    if (!capture) return;
    struct Done {
        Mutex mutex;
        std::condition_variable_any cv;
        bool finished TELVORIA_GUARDED_BY(mutex) = false;
    };
    // The thread owns copies of done and capture, so a stop outliving this call still has both
    // alive.
    auto done = std::make_shared<Done>();
    std::thread stopper([capture, done] {
        capture->stop();
        MutexLock lock(done->mutex);
        done->finished = true;
        done->cv.notify_all();
    });
    bool finished = false;
    {
        MutexLock lock(done->mutex);
        // The predicate covers spurious wakeups and a notify sent before the wait began; it
        // returns false only on timeout.
        finished = done->cv.wait_for(done->mutex, timeout,
                                     [&]() TELVORIA_REQUIRES(done->mutex) { return done->finished; });
    }
    if (finished) {
        stopper.join();
    } else {
        ThreadJoiner::joinLater(std::move(stopper));  // a stuck stop finishes in the background
    }
}

}  // namespace telvoria
