#include "session/ControlPlane.h"

#include "core/Log.h"

namespace telvoria {

namespace P = TelvoriaProtocol;
using P::ControlSubtype;

namespace {
constexpr const char* kMinReceiverVersion = "0.1.0";
constexpr const char* kUpdateMessage = "Update Telvoria on this TV";
}  // namespace

ControlPlane::ControlPlane(Host& host, std::shared_ptr<const Clock> clock, TaskQueuePtr mainQueue,
                           std::string appVersion)
    : host_(host),
      clock_(std::move(clock)),
      mainQueue_(std::move(mainQueue)),
      appVersion_(std::move(appVersion)),
      self_(std::make_shared<ControlPlane*>(this)) {}

void ControlPlane::resetForStart() {
    handshakeDone_ = false;
    peerPanelWidth_ = 0;
    peerPanelHeight_ = 0;
    {
        std::lock_guard lock(inputMutex_);
        inputs_.clear();
    }
    liveness_.reset();
    std::lock_guard lock(notifiedMutex_);
    tvUpdateNotifiedHosts_.clear();
}

bool ControlPlane::isSanePanel(int width, int height) {
    return width >= kMinPanelWidth && height >= kMinPanelHeight && width <= kMaxPanelSide && height <= kMaxPanelSide;
}

size_t ControlPlane::trackedHostCount() const {
    std::lock_guard lock(inputMutex_);
    return inputs_.size();
}

ControlPlane::PeerInput& ControlPlane::peerInput(const std::string& host) {
    auto it = inputs_.find(host);
    if (it != inputs_.end()) return it->second;
    // Hosts are the session's own destinations, so this only trips if that
    // ever changes: forgetting everyone then costs one extra answer each.
    if (inputs_.size() >= kMaxTrackedHosts) inputs_.clear();
    return inputs_[host];
}

bool ControlPlane::admitAnswer(const std::string& host, ControlSubtype subtype, const char* name) {
    const size_t slot = subtype == ControlSubtype::hello ? 0 : subtype == ControlSubtype::caps ? 1 : 2;
    const uint64_t nowUs = clock_->monotonicUs();
    const auto windowUs = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(kAnswerRepeatWindow).count());
    std::lock_guard lock(inputMutex_);
    PeerInput& input = peerInput(host);
    auto& last = input.lastAnswerUs[slot];
    if (!last || nowUs - *last >= windowUs) {
        last = nowUs;
        return true;
    }
    input.repeats[slot].line(nowUs, std::string("Telvoria: repeated ") + name + " from " + host + " within " +
                                  oneDecimal(double(windowUs) / 1e6) + " s — ignored");
    return false;
}

bool ControlPlane::admitReply(const std::string& host) {
    const uint64_t nowUs = clock_->monotonicUs();
    std::lock_guard lock(inputMutex_);
    PeerInput& input = peerInput(host);
    if (!input.replyWindowStartUs || nowUs - *input.replyWindowStartUs >= 1'000'000) {
        input.replyWindowStartUs = nowUs;
        input.repliesInWindow = 0;
    }
    return ++input.repliesInWindow <= kRepliesPerSecond;
}

void ControlPlane::startTimers() {
    sendHello();
    std::weak_ptr<ControlPlane*> weak = self_;
    auto onSelf = [weak](void (*fn)(ControlPlane&)) {
        return [weak, fn] {
            if (auto s = weak.lock()) fn(**s);
        };
    };
    helloTimer_ = RepeatingTimer::start(mainQueue_, kHelloPeriod, onSelf([](ControlPlane& c) {
                                            if (!c.handshakeDone_.load()) c.sendHello();
                                        }));
    pingTimer_ = RepeatingTimer::start(mainQueue_, kPingPeriod, onSelf([](ControlPlane& c) {
                                           c.sendPing();
                                           c.sweepLiveness();
                                       }));
    idleTimer_ = RepeatingTimer::start(mainQueue_, kIdlePeriod, onSelf([](ControlPlane& c) { c.host_.idleTick(); }));
    if (housekeepTimer_) housekeepTimer_->stop();
    housekeepTimer_ =
        RepeatingTimer::start(mainQueue_, kHousekeepPeriod, onSelf([](ControlPlane& c) { c.host_.housekeep(); }));
}

void ControlPlane::stopTimers() {
    for (auto* timer : {&helloTimer_, &pingTimer_, &idleTimer_, &housekeepTimer_}) {
        if (*timer) (*timer)->stop();
        timer->reset();
    }
}

void ControlPlane::stopHelloTimer() {
    std::weak_ptr<ControlPlane*> weak = self_;
    auto stop = [weak] {
        if (auto s = weak.lock()) {
            if ((*s)->helloTimer_) (*s)->helloTimer_->stop();
            (*s)->helloTimer_.reset();
        }
    };
    if (mainQueue_->isCurrent()) {
        stop();
    } else {
        mainQueue_->post(stop);
    }
}

void ControlPlane::sweepLiveness() {
    for (const auto& host : liveness_.sweep(host_.watchedHosts(), clock_->monotonicUs())) host_.onReceiverSilent(host);
    // A receiver that restarted knows nothing of this session until greeted.
    for (const auto& host : liveness_.silentHosts()) sendHello(host);
}

void ControlPlane::sendHello() { host_.sendAll(Datagram(P::buildHello(clock_->monotonicUs()))); }

void ControlPlane::sendHello(const std::string& host) {
    {
        // The answers to a greeting of our own are asked for, not repeats: a
        // receiver that restarted within the repeat window answers again.
        std::lock_guard lock(inputMutex_);
        if (auto it = inputs_.find(host); it != inputs_.end()) it->second.lastAnswerUs = {};
    }
    host_.sendTo(host, Datagram(P::buildHello(clock_->monotonicUs())));
}

void ControlPlane::sendPing() { host_.sendAll(Datagram(P::buildPing(clock_->monotonicUs()))); }

void ControlPlane::sendWelcome(const std::string& host) {
    host_.sendTo(host, Datagram(P::buildWelcome(appVersion_, clock_->monotonicUs())));
}

void ControlPlane::sendUpdateRequired(const std::string& host, std::string_view minAppVersion,
                                      std::string_view message) {
    host_.sendTo(host, Datagram(P::buildUpdateRequired(minAppVersion, message, clock_->monotonicUs())));
}

void ControlPlane::sendGoodbye() {
    host_.sendAll(Datagram(P::buildGoodbye(clock_->monotonicUs())));
    Log::line("Telvoria: GOODBYE → " + std::to_string(host_.sessionHostCount()) + " receiver(s)");
}

void ControlPlane::sendContentNotice(bool isProtected) {
    host_.sendAll(Datagram(P::buildContentNotice(isProtected, clock_->monotonicUs())));
}

void ControlPlane::finishHandshake() {
    const bool wasDone = handshakeDone_.exchange(true);
    stopHelloTimer();
    if (!wasDone && host_.isTestPatternMode()) {
        Log::line("Telvoria: receiver answered — start test pattern encode");
        host_.onFirstTestPatternAnswer();
        return;
    }
    Log::line("Telvoria: receiver answered — force IDR");
    host_.forceImmediateKeyframe("caps");
}

void ControlPlane::handleControl(ByteView datagram, const std::string& host) {
    auto msg = P::acceptFromReceiver(datagram);
    if (!msg) return;
    if (liveness_.heard(host, clock_->monotonicUs())) host_.onReceiverAnswering(host);
    switch (msg->subtype) {
        case ControlSubtype::hello:
            if (!admitAnswer(host, msg->subtype, "HELLO")) break;
            finishHandshake();
            break;
        case ControlSubtype::caps:
            if (!admitAnswer(host, msg->subtype, "CAPS")) break;
            if (msg->deviceId) host_.onDeviceIdFromCaps(host, *msg->deviceId);
            sendWelcome(host);
            finishHandshake();
            break;
        case ControlSubtype::idrRequest:
            host_.onKeyframeRequest(host);
            break;
        case ControlSubtype::ping:
            if (!admitReply(host)) break;
            // Answered to every enabled destination, as receivers expect.
            host_.sendAll(Datagram(P::buildPong(msg->timestampUs, clock_->monotonicUs())));
            break;
        case ControlSubtype::pong:
            if (auto rtt = P::roundTripMs(clock_->monotonicUs(), msg->timestampUs)) host_.onRoundTrip(*rtt);
            break;
        case ControlSubtype::goodbye:
            host_.onReceiverEnded(host, "tv-goodbye");
            break;
        case ControlSubtype::preempted:
            host_.onReceiverEnded(host, "tv-preempted");
            break;
        case ControlSubtype::cursorShapeRequest:
            if (!admitReply(host)) break;
            host_.resendPointerShape();
            break;
        case ControlSubtype::setVolumeAck:
            host_.onVolumeAck(host, msg->gain, msg->muted);
            break;
        case ControlSubtype::peerHello:
            if (!admitAnswer(host, msg->subtype, "PEER_HELLO")) break;
            handlePeerHello(msg->peerHello, host);
            break;
        default:
            break;
    }
}

void ControlPlane::handlePeerHello(const P::PeerHello& hello, const std::string& host) {
    const std::string panel = std::to_string(hello.panelWidth) + "×" + std::to_string(hello.panelHeight);
    Log::line("Telvoria PEER_HELLO from " + host + " pv=" + std::to_string(hello.protocolVersion) +
              " minPeer=" + std::to_string(hello.minSenderVersion) + " app=" + hello.appVersion + " panel=" + panel);
    // A forged or broken size must not shrink (or blow up) every receiver's picture.
    if (isSanePanel(hello.panelWidth, hello.panelHeight)) {
        peerPanelWidth_ = hello.panelWidth;
        peerPanelHeight_ = hello.panelHeight;
        host_.clampEncodeToPanel(hello.panelWidth, hello.panelHeight);
    } else {
        std::lock_guard lock(inputMutex_);
        peerInput(host).badPanel.line(clock_->monotonicUs(), "Telvoria PEER_HELLO from " + host + ": panel " + panel +
                                                                  " out of range — encode size left as it is");
    }
    sendWelcome(host);
    if (hello.protocolVersion < P::kMinPeerProtocolVersion) {
        sendUpdateRequired(host, kMinReceiverVersion, kUpdateMessage);
        notifyTvNeedsUpdateOnce(host, hello.appVersion);
    }
    finishHandshake();
}

void ControlPlane::notifyTvNeedsUpdateOnce(const std::string& host, const std::string& tvApp) {
    {
        std::lock_guard lock(notifiedMutex_);
        if (!tvUpdateNotifiedHosts_.insert(host).second) return;
    }
    host_.notifyUser("tv_update_needed_title", "tv_update_needed_body", tvApp.empty() ? host : tvApp);
}

}  // namespace telvoria
