#pragma once
// The session's control plane: the handshake (HELLO every 0.5 s until any
// receiver answers), PING every second with the round trip of each PONG, the
// dispatch of every control message a receiver sends, the update notice for
// outdated receivers, GOODBYE, and the four control timers.
//
// handleControl runs on the receiving transport's queue; timers run on the
// main queue. What touches published state or stops the session is handed to
// the Host, which hops to the main thread itself.
//
// Every datagram is untrusted: an answer (HELLO, CAPS, PEER_HELLO) repeated by
// one receiver within kAnswerRepeatWindow is counted, not acted on; replies a
// receiver can ask for (PONG, the pointer shape) are limited per receiver; a
// panel size outside kMinPanel..kMaxPanel is not used to clamp the encode size;
// the lines such input would repeat are rate-limited with a count.

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/LogThrottle.h"
#include "core/TaskQueue.h"
#include "core/Timer.h"
#include "protocol/ControlMessages.h"
#include "session/ReceiverLiveness.h"

namespace telvoria {

class ControlPlane {
public:
    // What the control plane asks of its session. Calls arrive on transport
    // queues unless stated otherwise.
    class Host {
    public:
        virtual ~Host() = default;
        virtual void sendAll(const Datagram& datagram) = 0;
        virtual void sendTo(const std::string& host, const Datagram& datagram) = 0;
        virtual size_t sessionHostCount() const = 0;
        virtual bool isTestPatternMode() const = 0;
        virtual void onFirstTestPatternAnswer() = 0;  // start the test pattern
        virtual void forceImmediateKeyframe(const std::string& reason) = 0;
        // An IDR_REQUEST from `host`: the session decides whether it gets a keyframe.
        virtual void onKeyframeRequest(const std::string& host) {
            (void)host;
            forceImmediateKeyframe("keyframeReq");
        }
        virtual void clampEncodeToPanel(int width, int height) = 0;
        virtual void onDeviceIdFromCaps(const std::string& host, const std::string& deviceId) = 0;
        virtual void onVolumeAck(const std::string& host, uint8_t gain, bool muted) = 0;
        virtual void resendPointerShape() = 0;
        virtual void onRoundTrip(double ms) = 0;
        virtual void onReceiverEnded(const std::string& host, const std::string& reason) = 0;
        virtual void notifyUser(const std::string& titleKey, const std::string& bodyKey, const std::string& argument) = 0;
        // A receiver that was not answering sent a datagram again.
        virtual void onReceiverAnswering(const std::string& host) = 0;
        // Main thread.
        virtual void idleTick() = 0;
        virtual void housekeep() = 0;
        // The receivers whose liveness is watched: the enabled destinations.
        virtual std::set<std::string> watchedHosts() const = 0;
        // A watched receiver has sent nothing for ReceiverLiveness::kSilentAfter.
        virtual void onReceiverSilent(const std::string& host) = 0;
    };

    ControlPlane(Host& host, std::shared_ptr<const Clock> clock, TaskQueuePtr mainQueue, std::string appVersion);

    // A new run: handshake pending, no panel size, no update notice shown.
    void resetForStart();

    // Main thread: HELLO now and every 0.5 s until answered, PING every 1 s
    // (with the liveness sweep, and HELLO to each receiver that is not
    // answering), the 50 ms idle tick and the 30 s housekeeping.
    void startTimers();
    void stopTimers();

    // Transport queue: accept and dispatch one datagram from `host`.
    void handleControl(ByteView datagram, const std::string& host);

    void sendHello();
    void sendHello(const std::string& host);
    void sendPing();
    void sendWelcome(const std::string& host);
    void sendUpdateRequired(const std::string& host, std::string_view minAppVersion, std::string_view message);
    void sendGoodbye();
    void sendContentNotice(bool isProtected);

    // Main thread: one liveness sweep (part of every PING tick).
    void sweepLiveness();
    // Any thread: the watched receivers that are not answering.
    std::set<std::string> silentHosts() const { return liveness_.silentHosts(); }

    bool handshakeDone() const { return handshakeDone_.load(); }
    int peerPanelWidth() const { return peerPanelWidth_.load(); }
    int peerPanelHeight() const { return peerPanelHeight_.load(); }

    static constexpr Duration kHelloPeriod = 500ms;
    static constexpr Duration kPingPeriod = 1s;
    static constexpr Duration kIdlePeriod = 50ms;
    static constexpr Duration kHousekeepPeriod = 30s;
    static constexpr Duration kAnswerRepeatWindow = 1s;
    static constexpr Duration kRepeatLogPeriod = 5s;
    // Requested replies (PONG, pointer shape) per receiver and second.
    static constexpr int kRepliesPerSecond = 8;
    static constexpr int kMinPanelWidth = 320;
    static constexpr int kMinPanelHeight = 180;
    static constexpr int kMaxPanelSide = 8192;
    // Receivers with input state at once; a session has a handful.
    static constexpr size_t kMaxTrackedHosts = 64;

    static bool isSanePanel(int width, int height);
    // For tests and the control fuzzer: receivers with input state now.
    size_t trackedHostCount() const;

private:
    // What one receiver has sent lately, for the limits above.
    struct PeerInput {
        std::array<std::optional<uint64_t>, 3> lastAnswerUs;  // HELLO, CAPS, PEER_HELLO acted on
        std::optional<uint64_t> replyWindowStartUs;
        int repliesInWindow = 0;
        std::array<LogThrottle, 3> repeats{LogThrottle(kRepeatLogPeriod), LogThrottle(kRepeatLogPeriod),
                                           LogThrottle(kRepeatLogPeriod)};
        LogThrottle badPanel{kRepeatLogPeriod};
    };
    // Whether this answer from `host` is acted on; a repeat is counted and
    // (rate-limited) logged.
    bool admitAnswer(const std::string& host, TelvoriaProtocol::ControlSubtype subtype, const char* name);
    bool admitReply(const std::string& host);
    PeerInput& peerInput(const std::string& host);  // under inputMutex_

    void finishHandshake();
    void handlePeerHello(const TelvoriaProtocol::PeerHello& hello, const std::string& host);
    void notifyTvNeedsUpdateOnce(const std::string& host, const std::string& tvApp);
    void stopHelloTimer();

    Host& host_;
    std::shared_ptr<const Clock> clock_;
    TaskQueuePtr mainQueue_;
    std::string appVersion_;

    std::atomic<bool> handshakeDone_{false};
    std::atomic<int> peerPanelWidth_{0};
    std::atomic<int> peerPanelHeight_{0};
    std::mutex notifiedMutex_;
    std::set<std::string> tvUpdateNotifiedHosts_;
    // Transport queues run in parallel, and a host's transport may be replaced.
    mutable std::mutex inputMutex_;
    std::map<std::string, PeerInput> inputs_;
    ReceiverLiveness liveness_;

    // Main thread only.
    std::unique_ptr<RepeatingTimer> helloTimer_;
    std::unique_ptr<RepeatingTimer> pingTimer_;
    std::unique_ptr<RepeatingTimer> idleTimer_;
    std::unique_ptr<RepeatingTimer> housekeepTimer_;
    // Guards the weak hop from transport queues back to this object.
    std::shared_ptr<ControlPlane*> self_;
};

}  // namespace telvoria
