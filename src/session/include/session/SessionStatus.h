#pragma once
// What the session's status line says, as a kind and its argument; the text
// is made only where it is published (in the user's language).

#include <string>

namespace telvoria {

struct SessionStatus {
    enum class Kind {
        ready,                       // nothing streams: at launch and after a stop
        connectingTo,                // argument: the host, or how many receivers
        connecting,
        sending,
        sendingTo,                   // argument: how many receivers
        paused,                      // every receiver switched off
        notAnswering,                // argument: the quiet hosts, comma-separated
        protectedContent,            // the protected-content test sees blanked video
        stoppedForProtectedContent,
        preempted,
        screenAccessDenied,          // argument: kUserRefused when the user said no, else empty
        startFailed,                 // argument: why
        captureFailed,               // argument: why
        testPatternFailed,
    };
    Kind kind = Kind::ready;
    std::string argument;

    // screenAccessDenied's argument where the desktop asked the user, who
    // chose not to share the screen.
    static constexpr const char* kUserRefused = "user-refused";

    // The localised line.
    std::string text() const;
};

// Why a run stops. Each kind decides whether the receivers are told GOODBYE
// and what the log line says.
struct StopReason {
    enum class Kind {
        user,               // the user pressed stop
        quit,               // the program quits
        receiverGoodbye,    // a receiver said GOODBYE
        receiverPreempted,  // a receiver was taken by another sender
        startFailed,        // detail: why
        captureFailed,      // detail: why
    };
    Kind kind = Kind::user;
    std::string detail;

    static StopReason user() { return {Kind::user, {}}; }
    static StopReason quit() { return {Kind::quit, {}}; }

    // "user", "quit", "tv-goodbye", "tv-preempted", "start-error: …", "capture: …".
    std::string text() const;
    // A receiver that ended the run itself is not told GOODBYE.
    bool tellsReceivers() const { return kind != Kind::receiverGoodbye && kind != Kind::receiverPreempted; }
};

}  // namespace telvoria
