#pragma once
// Telling a program that replaced or moved this one has really started. The
// old program starts the new one with the write end of a pipe whose number is
// in TELVORIA_STARTED_FD and waits for one byte: the new program sends it once
// its user interface is up. Until then the old copy is kept, so a new copy
// that cannot start is undone rather than left as the only one.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace telvoria::StartConfirmation {

inline constexpr const char* kEnvVar = "TELVORIA_STARTED_FD";

enum class Outcome {
    started,      // the byte arrived; the new program runs on
    exited,       // it ended (or closed the pipe) without confirming
    timedOut,     // nothing within the time limit; it was killed
    cannotStart,  // it could not be spawned at all
};

const char* outcomeName(Outcome outcome);

// Starts `executable` with `arguments` and waits at most `limit` for its
// confirmation. A program that did not confirm is killed and reaped before
// this returns, so it cannot confirm afterwards. Blocking.
Outcome launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               std::chrono::milliseconds limit);

// Called first thing by the new program (main thread): the pipe is taken out
// of the environment and closed on exec, so the programs it starts never
// hold it open (a death before confirming then shows at once).
void claim();

// Called by the new program once it runs: sends the byte when this process
// was started by launch(), then forgets the descriptor. Harmless otherwise.
void confirm();

}  // namespace telvoria::StartConfirmation
