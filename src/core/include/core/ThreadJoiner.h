#pragma once
// Joins threads that cannot be joined where they end: a queue released from
// one of its own tasks, a capture loop stopped from its own thread, a stop
// that outlived the time its caller could wait. No thread is ever detached:
// each is handed here and joined on the joiner's own thread as soon as it
// finishes.

#include <cstdint>
#include <thread>

namespace telvoria::ThreadJoiner {

// Takes the thread and joins it later on another thread. Safe from any
// thread, including `thread` itself (which then finishes its work first).
void joinLater(std::thread thread);

// Blocks until every thread handed over so far has been joined (tests).
void joinAll();

// How many threads have been joined so far (tests).
uint64_t joinedCount();

}  // namespace telvoria::ThreadJoiner
