#pragma once
// Waiting in real time for a condition that another thread or process makes
// true, with a deadline: what a test waits for instead of a guessed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace telvoria::test {

// True as soon as `done` holds; false when it still does not at the deadline.
// `done` is checked every few milliseconds, so it must be cheap and safe to
// call from this thread.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace telvoria::test
