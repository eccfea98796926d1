#pragma once
// The run's control plane: the handshake (HELLO every 0.5 s until any
// receiver answers), PING every second with the round trip of each PONG, the
// liveness of the receivers, the protocol's own answers (WELCOME, PONG,
// UPDATE_REQUIRED) and GOODBYE. Everything else a receiver says becomes a
// typed event for the run's sink (ReceiverEvents.h).
//
// The control plane belongs to the control queue: receive() parses on the
// caller's queue (a transport's) and hands the message over; everything else
// runs on the control queue and checks it.
//
// A receiver that restarted (a HELLO or CAPS of its own, long after it had
// answered) is greeted again, as one whose port was refused in between is.
//
// Every datagram is untrusted: an answer (HELLO, CAPS, PEER_HELLO) repeated by
// one receiver within kAnswerRepeatWindow is counted, not acted on; replies a
// receiver can ask for (PONG, the pointer shape) and its volume
// acknowledgements are limited per receiver, each to kRepliesPerSecond; a
// panel size outside kMinPanel..kMaxPanel is not used; the lines such input
// would repeat are rate-limited with a count. A GOODBYE or PREEMPTED counts
// only from a receiver that has answered in this run (and then once): the
// transports' sockets are connected, so it came from that receiver's address
// and port; the others are counted, and the count logged when the run ends.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/LogThrottle.h"
#include "core/TaskQueue.h"
#include "core/Timer.h"
#include "protocol/ControlMessages.h"
#include "session/ReceiverEvents.h"
#include "session/ReceiverLiveness.h"

namespace telvoria {

class ControlPlane : public std::enable_shared_from_this<ControlPlane> {
public:
    struct Setup {
        std::shared_ptr<const Clock> clock;
        TaskQueuePtr queue;  // the control queue
        std::shared_ptr<const ControlRoute> route;
        std::weak_ptr<ReceiverEventSink> sink;
        std::string appVersion;
        bool testPattern = false;  // the first answer starts the test pattern
    };

    static std::shared_ptr<ControlPlane> create(Setup setup);

    // Any thread: one datagram from `host`; a well-formed message is handled
    // on the control queue, anything else is dropped here, silently.
    void receive(const std::string& host, ByteView datagram);
    // Control queue: acts on one accepted message.
    void handle(const std::string& host, const TelvoriaProtocol::ReceivedControl& message);

    // Control queue: HELLO every 0.5 s until answered, PING every 1 s with the
    // liveness sweep and HELLO to each receiver that is not answering. The
    // owner sends the first HELLO itself, before anything else of the run.
    void startTimers();
    void stopTimers();

    // Any thread: HELLO to every enabled receiver.
    void sendHello() const;
    // Control queue.
    // A greeting of our own to one receiver (switched on, or reachable again).
    void sendHello(const std::string& host);
    void sendPing();
    void sweepLiveness();
    // Any thread: GOODBYE to every enabled receiver, and the line saying so.
    void sendGoodbye() const;

    // Any thread.
    bool handshakeDone() const { return handshakeDone_.load(); }
    int peerPanelWidth() const { return peerPanelWidth_.load(); }
    int peerPanelHeight() const { return peerPanelHeight_.load(); }

    // Control queue: for tests and the control fuzzer.
    size_t trackedHostCount() const;
    std::set<std::string> silentHosts() const;

    static constexpr Duration kHelloPeriod = 500ms;
    static constexpr Duration kPingPeriod = 1s;
    static constexpr Duration kAnswerRepeatWindow = 1s;
    // A HELLO or CAPS later than this after a receiver's first answer and
    // after our last greeting to it is a greeting of its own: it restarted.
    static constexpr Duration kRestartAfter = 2s;
    static constexpr Duration kRepeatLogPeriod = 5s;
    // Requested replies (PONG, pointer shape) per receiver and second; as many
    // volume acknowledgements again.
    static constexpr int kRepliesPerSecond = 8;
    static constexpr int kMinPanelWidth = 320;
    static constexpr int kMinPanelHeight = 180;
    static constexpr int kMaxPanelSide = 8192;
    // Receivers with input state at once; a run has a handful.
    static constexpr size_t kMaxTrackedHosts = 64;

    static bool isSanePanel(int width, int height);

private:
    explicit ControlPlane(Setup setup);

    // What one receiver has sent lately, for the limits above.
    struct PeerInput {
        std::array<std::optional<MonoTime>, 3> lastAnswer;  // HELLO, CAPS, PEER_HELLO acted on
        std::array<std::optional<MonoTime>, 2> replyWindowStart;  // by ReplyKind
        std::array<int, 2> repliesInWindow{};
        std::array<LogThrottle, 3> repeats{LogThrottle(kRepeatLogPeriod), LogThrottle(kRepeatLogPeriod),
                                           LogThrottle(kRepeatLogPeriod)};
        LogThrottle badPanel{kRepeatLogPeriod};
        std::optional<MonoTime> firstAnswer;  // of the current exchange of greetings
        std::optional<MonoTime> greeted;      // our last HELLO to it alone
        LogThrottle restarts{kRepeatLogPeriod};
    };
    // Notes a HELLO or CAPS from `host`; true when it shows the receiver restarted.
    bool restartedOnItsOwn(const std::string& host);
    // Whether this answer from `host` is acted on; a repeat is counted and
    // (rate-limited) logged.
    bool admitAnswer(const std::string& host, TelvoriaProtocol::ControlSubtype subtype, const char* name);
    enum class ReplyKind { requested, volumeAck };
    bool admitReply(const std::string& host, ReplyKind kind);
    PeerInput& peerInput(const std::string& host);

    void emit(ReceiverEventValue event);
    void finishHandshake(const std::string& host);
    void handlePeerHello(const TelvoriaProtocol::PeerHello& hello, const std::string& host);
    void receiverLeft(const std::string& host, StopReason::Kind kind);
    void sendWelcome(const std::string& host);

    const Setup setup_;

    // Written on the control queue, read anywhere.
    std::atomic<bool> handshakeDone_{false};
    std::atomic<int> peerPanelWidth_{0};
    std::atomic<int> peerPanelHeight_{0};

    // Control queue.
    std::set<std::string> outdatedNotified_;
    std::map<std::string, PeerInput> inputs_;
    // Receivers that answered in this run and have not left.
    std::set<std::string> answered_;
    int ignoredLeaves_ = 0;
    ReceiverLiveness liveness_;
    std::unique_ptr<RepeatingTimer> helloTimer_;
    std::unique_ptr<RepeatingTimer> pingTimer_;
};

}  // namespace telvoria
