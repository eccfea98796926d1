/*
 * Handles CONTROL datagrams from receivers and drives the sender's side of the handshake. receive
 * parses on the caller's thread and posts to the setup queue. There, handle refreshes liveness,
 * throttles repeated answers and replies per host through PeerInput, and turns each message into a
 * ReceiverEvent for the sink. startTimers repeats HELLO until the first answer and runs PING
 * together with a liveness sweep. The per-host maps and answered_ are used on that queue, as the
 * DCHECKs assert; handshakeDone_ is atomic.
 */
#include "session/ControlPlane.h"

#include "core/Check.h"
#include "core/Log.h"

namespace telvoria {

namespace P = TelvoriaProtocol;
using P::ControlSubtype;

namespace {
constexpr const char* kMinReceiverVersion = "0.1.0";
constexpr const char* kUpdateMessage = "Update Telvoria on this TV";
}  // namespace

// Returns a shared_ptr so that the weak_from_this captured by the timers and by receive has an
// owner.
std::shared_ptr<ControlPlane> ControlPlane::create(Setup setup) {
    return std::shared_ptr<ControlPlane>(new ControlPlane(std::move(setup)));
}

ControlPlane::ControlPlane(Setup setup) : setup_(std::move(setup)) {}

// Both sides must lie within the minimum bounds and kMaxPanelSide, inclusive.
bool ControlPlane::isSanePanel(int width, int height) {
    return width >= kMinPanelWidth && height >= kMinPanelHeight && width <= kMaxPanelSide && height <= kMaxPanelSide;
}

size_t ControlPlane::trackedHostCount() const {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    return inputs_.size();
}

std::set<std::string> ControlPlane::silentHosts() const {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    return liveness_.silentHosts();
}

// Finds or creates the host's throttling state; once kMaxTrackedHosts hosts are held, the whole
// map is cleared before the new entry is added.
ControlPlane::PeerInput& ControlPlane::peerInput(const std::string& host) {
    auto it = inputs_.find(host);
    if (it != inputs_.end()) return it->second;
    // Hosts are the run's own destinations, so this only trips if that ever
    // changes: forgetting everyone then costs one extra answer each.
    if (inputs_.size() >= kMaxTrackedHosts) inputs_.clear();
    return inputs_[host];
}

bool ControlPlane::admitAnswer(const std::string& host, ControlSubtype subtype, const char* name) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    // Slot 0 is HELLO, slot 1 is CAPS and slot 2 is anything else (PEER_HELLO), so each kind keeps
    // its own repeat window.
    const size_t slot = subtype == ControlSubtype::hello ? 0 : subtype == ControlSubtype::caps ? 1 : 2;
    const MonoTime now = setup_.clock->now();
    PeerInput& input = peerInput(host);
    auto& last = input.lastAnswer[slot];
    // The first answer of a kind, or one at least kAnswerRepeatWindow after the last admitted one,
    // is admitted and marks the host as answered for receiverLeft. A repeat inside the window is
    // only logged, rate-limited, and leaves the window where it was.
    if (!last || now - *last >= kAnswerRepeatWindow) {
        last = now;
        answered_.insert(host);
        return true;
    }
    input.repeats[slot].line(now, std::string("Telvoria: repeated ") + name + " from " + host + " within " +
                                  oneDecimal(millis(kAnswerRepeatWindow) / 1e3) + " s — ignored");
    return false;
}

bool ControlPlane::admitReply(const std::string& host, ReplyKind kind) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    const MonoTime now = setup_.clock->now();
    PeerInput& input = peerInput(host);
    auto& windowStart = input.replyWindowStart[size_t(kind)];
    auto& inWindow = input.repliesInWindow[size_t(kind)];
    // Windows are fixed one-second spans per host and kind: the first reply opens one, and only
    // the first kRepliesPerSecond inside it pass. For example, the reply numbered
    // kRepliesPerSecond + 1 in the same second gets nothing.
    if (!windowStart || now - *windowStart >= 1s) {
        windowStart = now;
        inWindow = 0;
    }
    return ++inWindow <= kRepliesPerSecond;
}

bool ControlPlane::restartedOnItsOwn(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    const MonoTime now = setup_.clock->now();
    PeerInput& input = peerInput(host);
    // An unset time counts as not recent.
    auto recent = [&](const std::optional<MonoTime>& at) { return at && now - *at < kRestartAfter; };
    // A receiver answers one greeting with several messages (HELLO, CAPS,
    // PEER_HELLO): only one well after that exchange is a greeting of its own.
    const bool restarted = input.firstAnswer && !recent(input.firstAnswer) && !recent(input.greeted);
    // The first answer, or a restart, resets firstAnswer, so the other messages of the same
    // exchange are not read as a restart.
    if (!input.firstAnswer || restarted) input.firstAnswer = now;
    return restarted;
}

// The HELLO timer fires until handshakeDone_ is set, and finishHandshake stops it as well. The
// PING timer runs for the whole run and sweeps liveness after each ping. Both capture a weak
// pointer, so a destroyed plane does nothing.
void ControlPlane::startTimers() {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    std::weak_ptr<ControlPlane> weak = weak_from_this();
    helloTimer_ = RepeatingTimer::start(setup_.queue, kHelloPeriod, [weak] {
        auto self = weak.lock();
        if (self && !self->handshakeDone_.load()) self->sendHello();
    });
    pingTimer_ = RepeatingTimer::start(setup_.queue, kPingPeriod, [weak] {
        if (auto self = weak.lock()) {
            self->sendPing();
            self->sweepLiveness();
        }
    });
}

void ControlPlane::stopTimers() {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    // Timers are stopped and then reset; a second call finds them null and skips stop.
    for (auto* timer : {&helloTimer_, &pingTimer_}) {
        if (*timer) (*timer)->stop();
        timer->reset();
    }
    // receiverLeft already logged the first ignored leave, so the total is logged here only when
    // there were more.
    if (ignoredLeaves_ > 1) {
        Log::line("Telvoria: " + std::to_string(ignoredLeaves_) +
                  " GOODBYE/PREEMPTED from receivers that had not answered in this run — ignored");
    }
}

void ControlPlane::receiverLeft(const std::string& host, StopReason::Kind kind) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    // Only a receiver that has answered this run's greeting can end its part
    // of it, and only once: anything else is a stray or a forgery.
    if (answered_.erase(host) > 0) {
        emit(ReceiverEvent::Left{host, {kind, {}}});
        return;
    }
    // Only the first stray of the run is logged; stopTimers reports the count.
    if (++ignoredLeaves_ == 1) {
        Log::line(std::string("Telvoria: ") + (kind == StopReason::Kind::receiverPreempted ? "PREEMPTED" : "GOODBYE") +
                  " from " + host + ", which has not answered in this run — ignored (the count follows at the end)");
    }
}

void ControlPlane::sweepLiveness() {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    // Each host the sweep returns is reported as Silent. Then every host liveness_ still lists as
    // silent is greeted directly on every ping tick.
    for (const auto& host : liveness_.sweep(setup_.route->enabledHosts(), setup_.clock->now())) {
        emit(ReceiverEvent::Silent{host});
    }
    // A receiver that restarted knows nothing of this run until greeted.
    for (const auto& host : liveness_.silentHosts()) sendHello(host);
}

// The sink is weak; events are dropped once it is gone.
void ControlPlane::emit(ReceiverEventValue event) {
    if (auto sink = setup_.sink.lock()) sink->receiverEvent(event);
}

// This broadcast HELLO is used by the hello timer, and unlike the per-host overload it leaves
// PeerInput untouched.
void ControlPlane::sendHello() const {
    setup_.route->sendAll(Datagram(P::buildHello(wireMicros(setup_.clock->now()))));
}

void ControlPlane::sendHello(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    // The answers to a greeting of our own are asked for, not repeats: a
    // receiver that restarted within the repeat window answers again.
    PeerInput& input = peerInput(host);
    // Clearing lastAnswer reopens all three answer slots, so the reply's HELLO, CAPS and
    // PEER_HELLO are admitted at once. Setting greeted keeps restartedOnItsOwn from reading them
    // as a restart.
    input.lastAnswer = {};
    input.greeted = setup_.clock->now();
    setup_.route->sendTo(host, Datagram(P::buildHello(wireMicros(setup_.clock->now()))));
}

void ControlPlane::sendPing() {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    setup_.route->sendAll(Datagram(P::buildPing(wireMicros(setup_.clock->now()))));
}

void ControlPlane::sendWelcome(const std::string& host) {
    setup_.route->sendTo(host, Datagram(P::buildWelcome(setup_.appVersion, wireMicros(setup_.clock->now()))));
}

void ControlPlane::sendGoodbye() const {
    setup_.route->sendAll(Datagram(P::buildGoodbye(wireMicros(setup_.clock->now()))));
    Log::line("Telvoria: GOODBYE → " + std::to_string(setup_.route->enabledHosts().size()) + " receiver(s)");
}

void ControlPlane::finishHandshake(const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    // The exchange lets only the first answer of the run start the test pattern. Later answers,
    // and every answer when there is no test pattern, emit Answered so a keyframe is forced.
    const bool wasDone = handshakeDone_.exchange(true);
    if (helloTimer_) helloTimer_->stop();
    helloTimer_.reset();
    if (!wasDone && setup_.testPattern) {
        Log::line("Telvoria: receiver answered — start test pattern encode");
        emit(ReceiverEvent::TestPatternAnswered{});
        return;
    }
    Log::line("Telvoria: receiver answered — force IDR");
    emit(ReceiverEvent::Answered{host});
}

void ControlPlane::receive(const std::string& host, ByteView datagram) {
    // Malformed or unhandled datagrams are dropped here, before anything is posted; the host is
    // copied into the task and the message is moved in.
    auto message = P::acceptFromReceiver(datagram);
    if (!message) return;
    std::weak_ptr<ControlPlane> weak = weak_from_this();
    setup_.queue->post([weak, host, message = std::move(*message)] {
        if (auto self = weak.lock()) self->handle(host, message);
    });
}

void ControlPlane::handle(const std::string& host, const P::ReceivedControl& msg) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    // Any accepted message counts as a sign of life; when heard reports the host was silent,
    // AnsweringAgain is emitted before the message is handled.
    if (liveness_.heard(host, setup_.clock->now())) emit(ReceiverEvent::AnsweringAgain{host});
    switch (msg.subtype) {
        case ControlSubtype::hello:
        case ControlSubtype::caps:
            if (!admitAnswer(host, msg.subtype, msg.subtype == ControlSubtype::hello ? "HELLO" : "CAPS")) break;
            if (restartedOnItsOwn(host)) {
                peerInput(host).restarts.line(setup_.clock->now(),
                                              "Telvoria: " + host + " restarted (it greeted us again) — HELLO");
                // Its answers stay bounded as any: they would repeat what it
                // has just sent, and so wait out the repeat window.
                peerInput(host).greeted = setup_.clock->now();
                setup_.route->sendTo(host, Datagram(P::buildHello(wireMicros(setup_.clock->now()))));
                emit(ReceiverEvent::Restarted{host});
            }
            // HELLO finishes the handshake at once. CAPS first reports the device id when present
            // and sends WELCOME.
            if (msg.subtype == ControlSubtype::hello) {
                finishHandshake(host);
                break;
            }
            if (msg.deviceId) emit(ReceiverEvent::DeviceReported{host, *msg.deviceId});
            sendWelcome(host);
            finishHandshake(host);
            break;
        case ControlSubtype::idrRequest:
            emit(ReceiverEvent::KeyframeRequested{host});
            break;
        case ControlSubtype::ping:
            // PING and pointer-shape requests share the per-host requested budget.
            if (!admitReply(host, ReplyKind::requested)) break;
            // Answered to every enabled destination, as receivers expect.
            setup_.route->sendAll(Datagram(P::buildPong(msg.timestampUs, wireMicros(setup_.clock->now()))));
            break;
        case ControlSubtype::pong:
            // roundTripMs drops echoes of 200 ms or more, including ones from the future.
            if (auto rtt = P::roundTripMs(wireMicros(setup_.clock->now()), msg.timestampUs)) {
                emit(ReceiverEvent::RoundTrip{*rtt});
            }
            break;
        case ControlSubtype::goodbye:
            receiverLeft(host, StopReason::Kind::receiverGoodbye);
            break;
        case ControlSubtype::preempted:
            receiverLeft(host, StopReason::Kind::receiverPreempted);
            break;
        case ControlSubtype::cursorShapeRequest:
            if (!admitReply(host, ReplyKind::requested)) break;
            emit(ReceiverEvent::PointerShapeRequested{host});
            break;
        case ControlSubtype::setVolumeAck:
            // A receiver acknowledges what it was sent (six SET_VOLUME a change
            // at most); a flood beyond that is not passed on.
            if (!admitReply(host, ReplyKind::volumeAck)) break;
            emit(ReceiverEvent::VolumeAcknowledged{host, msg.gain, msg.muted});
            break;
        case ControlSubtype::peerHello:
            if (!admitAnswer(host, msg.subtype, "PEER_HELLO")) break;
            handlePeerHello(msg.peerHello, host);
            break;
        default:
            break;
    }
}

void ControlPlane::handlePeerHello(const P::PeerHello& hello, const std::string& host) {
    TELVORIA_DCHECK_RUN_ON(setup_.queue);
    const std::string panel = std::to_string(hello.panelWidth) + "×" + std::to_string(hello.panelHeight);
    Log::line("Telvoria PEER_HELLO from " + host + " pv=" + std::to_string(hello.protocolVersion) +
              " minPeer=" + std::to_string(hello.minSenderVersion) + " app=" + hello.appVersion + " panel=" + panel);
    // A forged or broken size must not shrink (or blow up) every receiver's picture.
    if (isSanePanel(hello.panelWidth, hello.panelHeight)) {
        // Only the latest sane report is kept, whichever host sent it.
        peerPanelWidth_ = hello.panelWidth;
        peerPanelHeight_ = hello.panelHeight;
        emit(ReceiverEvent::PanelReported{host, hello.panelWidth, hello.panelHeight});
    } else {
        peerInput(host).badPanel.line(setup_.clock->now(), "Telvoria PEER_HELLO from " + host + ": panel " +
                                                                        panel + " out of range — encode size left as it is");
    }
    sendWelcome(host);
    // A receiver below kMinPeerProtocolVersion still gets WELCOME and completes the handshake. It
    // is also sent UPDATE_REQUIRED on every PEER_HELLO, while Outdated is emitted once per host,
    // naming its app version or the host when that is empty.
    if (hello.protocolVersion < P::kMinPeerProtocolVersion) {
        setup_.route->sendTo(host, Datagram(P::buildUpdateRequired(kMinReceiverVersion, kUpdateMessage,
                                                                   wireMicros(setup_.clock->now()))));
        if (outdatedNotified_.insert(host).second) {
            emit(ReceiverEvent::Outdated{host, hello.appVersion.empty() ? host : hello.appVersion});
        }
    }
    finishHandshake(host);
}

}  // namespace telvoria
