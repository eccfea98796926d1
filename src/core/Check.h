#pragma once
// Contract checks that stay on in release builds: a broken contract (a
// synchronous hop onto the queue we are already on, say) is a bug that would
// otherwise deadlock, so we stop loudly instead.

#include <cstdio>
#include <cstdlib>

#define TELVORIA_CHECK(cond, msg)                                                          \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "Telvoria check failed: %s (%s:%d)\n", msg, __FILE__, __LINE__); \
            std::fflush(stderr);                                                           \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
