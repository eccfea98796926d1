// The session's side of receivers that go quiet, restart or come back.

#include "core/Check.h"
#include "core/Log.h"
#include "session/StreamSession.h"

namespace telvoria {

std::set<std::string> StreamSession::watchedHosts() const {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    return state_.isRunning.get() && !isStopping_ ? router_.enabledHosts() : std::set<std::string>();
}

void StreamSession::onReceiverSilent(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // A receiver that hears nothing cannot show it: its share of the frames
    // waits until it answers (PING and HELLO still go).
    router_.setVideoHeld(host, true);
    Log::line("Telvoria: " + host + " not answering for " +
              oneDecimal(std::chrono::duration<double>(ReceiverLiveness::kSilentAfter).count()) +
              " s — video held back until it answers");
    if (!state_.contentProtected.get()) refreshActiveStatus();
}

void StreamSession::onReceiverAnswering(const std::string& host) {
    // On the transport's queue: the next frame already goes to it, and it
    // must start from a keyframe.
    router_.setVideoHeld(host, false);
    Log::line("Telvoria: " + host + " answers again — video resumes with a keyframe");
    forceImmediateKeyframe("receiver-back");
    onMain([this] {
        if (state_.isRunning.get() && !isStopping_ && !state_.contentProtected.get()) refreshActiveStatus();
    });
}

void StreamSession::greetAfterReconnect(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (!router_.isEnabled(host)) return;
    greetDestination(host);
    auto [it, added] = reconnectLog_.try_emplace(host, LogThrottle(5s));
    it->second.line(env_.clock->monotonicUs(), "Telvoria: " + host + " reachable again — HELLO");
}

}  // namespace telvoria
