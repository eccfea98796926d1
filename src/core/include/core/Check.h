#pragma once
// Contract checks.
//
// TELVORIA_CHECK stays on in release builds: a broken contract there (a
// synchronous hop onto the queue we are already on, say) is a bug that would
// otherwise deadlock, so we stop loudly instead.
//
// TELVORIA_DCHECK_RUN_ON(queue) states that the calling code belongs to a
// serial queue: state that only that queue touches needs no lock. It is
// checked in debug and sanitizer builds (TELVORIA_DCHECKS), where a call from
// the wrong thread aborts with the queue's name; release builds compile it
// away. A class that belongs to one queue says so with this check at the top
// of each method that touches its queue-owned state.

#include <cstdio>
#include <cstdlib>
#include <string>

#define TELVORIA_CHECK(cond, msg)                                                          \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "Telvoria check failed: %s (%s:%d)\n", msg, __FILE__, __LINE__); \
            std::fflush(stderr);                                                           \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

#if !defined(NDEBUG) && !defined(TELVORIA_DCHECKS)
#define TELVORIA_DCHECKS 1
#endif

#if defined(TELVORIA_DCHECKS) && TELVORIA_DCHECKS
#define TELVORIA_DCHECK_RUN_ON(queue)                                                              \
    do {                                                                                           \
        if (!(queue)->isCurrent()) ::telvoria::runOnCheckFailed((queue)->name(), __FILE__, __LINE__); \
    } while (0)
#else
#define TELVORIA_DCHECK_RUN_ON(queue) \
    do {                              \
    } while (0)
#endif

namespace telvoria {
// Reports which queue the code expected and which one it runs on, then aborts.
[[noreturn]] void runOnCheckFailed(const std::string& queueName, const char* file, int line);
}  // namespace telvoria
