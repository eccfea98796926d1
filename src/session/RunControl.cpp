/*
 * Handles receiver events on the control queue. Answers and keyframe requests lead to keyframes.
 * Keyframe requests also set frame repetition on that host's transports through a request tracker.
 * Reported panel sizes choose the encode size for the enabled hosts, and silence holds back a
 * receiver's media until it answers. Events that are not fully handled here are posted to the main
 * side through the mailbox. A repeating idle tick, started by startIdleTick and ended by stop,
 * re-evaluates loss reduction when no requests arrive.
 */
#include "session/RunControl.h"

#include "core/Check.h"
#include "core/Log.h"
#include "session/ReceiverLiveness.h"

namespace telvoria {

// Answered, KeyframeRequested and PanelReported are consumed here. Silent, AnsweringAgain and
// every other event kind also reach the main side through toMain.
void RunControl::receiverEvent(const ReceiverEventValue& event) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    std::visit(Overloaded{
                   [&](const ReceiverEvent::Answered&) { video_->forceImmediateKeyframe("caps"); },
                   [&](const ReceiverEvent::KeyframeRequested& e) { onKeyframeRequest(e.host); },
                   [&](const ReceiverEvent::PanelReported& e) {
                       // The stored size for this host feeds the next encode-size choice.
                       panels_.report(e.host, {e.width, e.height});
                       followPanels();
                   },
                   [&](const ReceiverEvent::Silent& e) {
                       // A receiver that hears nothing cannot show it: its share of
                       // the frames waits until it answers (PING and HELLO still go).
                       route_->setVideoHeld(e.host, true);
                       Log::line("Telvoria: " + e.host + " not answering for " +
                                 oneDecimal(std::chrono::duration<double>(ReceiverLiveness::kSilentAfter).count()) +
                                 " s — video and sound held back until it answers");
                       toMain(event);
                   },
                   [&](const ReceiverEvent::AnsweringAgain& e) {
                       // The next frame already goes to it, and it must start from a keyframe.
                       route_->setVideoHeld(e.host, false);
                       Log::line("Telvoria: " + e.host + " answers again — video resumes with a keyframe");
                       video_->forceImmediateKeyframe("receiver-back");
                       toMain(event);
                   },
                   [&](const auto&) { toMain(event); },
               },
               event);
}

void RunControl::destinationsChanged() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    followPanels();
}

// Also runs when destinations change, so the size follows the set of enabled hosts as well as
// their panels. The notice is posted only when setEncodeSize returns true.
void RunControl::followPanels() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    const auto enabled = route_->enabledHosts();
    // With every receiver switched off nothing is shown: the size waits for
    // the next one switched on.
    if (enabled.empty()) return;
    const PixelSize size = panels_.encodeSizeFor(enabled);
    if (!video_->setEncodeSize(size)) return;
    if (auto mailbox = mailbox_.lock()) mailbox->post(RunNotice::EncodeSizeChanged{size});
}

// Dropped silently once the mailbox is gone.
void RunControl::toMain(ReceiverEventValue event) {
    if (auto mailbox = mailbox_.lock()) mailbox->post(RunNotice::FromReceiver{std::move(event)});
}

// Repetition is applied to every transport of that host, since more than one may share it. Whether
// a keyframe follows depends only on decision.honour, so a request can raise repetition without a
// keyframe.
void RunControl::onKeyframeRequest(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(queue_);
    const auto decision = keyframeRequests_.onRequest(host, clock_->now(), route_->enabledHosts());
    for (const auto& transport : route_->transports()) {
        if (transport->remoteHost() == host) transport->repeatFramesUntil(decision.copies, decision.lossyUntil);
    }
    // Once per lossy spell of a receiver (at most every 10 s).
    if (decision.becameLossy) Log::line("Telvoria: " + host + " reports video loss — its frames go out repeated");
    updateLossState();
    if (decision.honour) video_->forceImmediateKeyframe("keyframeReq");
}

// The pipeline is told only when the value flips. For example, false to true calls
// setLossReduction(true) once, and later calls that still compute true return early.
void RunControl::updateLossState() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    const bool reduce = keyframeRequests_.requestsKeepComing(clock_->now());
    if (reduce == lossReduced_) return;
    lossReduced_ = reduce;
    video_->setLossReduction(reduce);
}

// Without this tick, the loss state is re-evaluated only when a request arrives, so it could never
// fall back once requests stop. The timer captures the control weakly and does nothing after it is
// destroyed.
void RunControl::startIdleTick() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    std::weak_ptr<RunControl> weak = weak_from_this();
    idleTimer_ = RepeatingTimer::start(queue_, kIdlePeriod, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->updateLossState();
        self->video_->idleTick();
    });
}

void RunControl::stop() {
    TELVORIA_DCHECK_RUN_ON(queue_);
    if (idleTimer_) idleTimer_->stop();
    idleTimer_.reset();
}

}  // namespace telvoria
