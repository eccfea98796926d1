#pragma once
// What the control plane makes of the receivers' datagrams, once each has
// been checked and admitted: one typed event per thing the run acts on,
// delivered to one sink on the control queue.

#include <cstdint>
#include <set>
#include <string>
#include <variant>

#include "core/Bytes.h"
#include "session/SessionStatus.h"

namespace telvoria {

namespace ReceiverEvent {
// The first answer of a test-pattern run: the pattern starts now.
struct TestPatternAnswered {};
// A receiver answered the greeting: it starts from a keyframe.
struct Answered {
    std::string host;
};
struct DeviceReported {
    std::string host;
    std::string deviceId;
};
// IDR_REQUEST: the receiver lost video.
struct KeyframeRequested {
    std::string host;
};
struct RoundTrip {
    double ms = 0;
};
// GOODBYE or PREEMPTED from a receiver that answered in this run: its part
// of the run ends; with the last receiver the run ends, without a GOODBYE back.
struct Left {
    std::string host;
    StopReason reason;
};
struct PointerShapeRequested {
    std::string host;
};
struct VolumeAcknowledged {
    std::string host;
    uint8_t gain = 0;
    bool muted = false;
};
// A panel size inside the sane range.
struct PanelReported {
    std::string host;
    int width = 0;
    int height = 0;
};
// A receiver too old for this sender; once per host and run.
struct Outdated {
    std::string host;
    std::string app;  // its app version, or its host when it gave none
};
// A watched receiver sent nothing for ReceiverLiveness::kSilentAfter.
struct Silent {
    std::string host;
};
// A receiver that was silent sent a datagram again.
struct AnsweringAgain {
    std::string host;
};
// A receiver that had answered greeted us again on its own: it restarted,
// and has been sent a HELLO of ours.
struct Restarted {
    std::string host;
};
}  // namespace ReceiverEvent

using ReceiverEventValue =
    std::variant<ReceiverEvent::TestPatternAnswered, ReceiverEvent::Answered, ReceiverEvent::DeviceReported,
                 ReceiverEvent::KeyframeRequested, ReceiverEvent::RoundTrip, ReceiverEvent::Left,
                 ReceiverEvent::PointerShapeRequested, ReceiverEvent::VolumeAcknowledged,
                 ReceiverEvent::PanelReported, ReceiverEvent::Outdated, ReceiverEvent::Silent,
                 ReceiverEvent::AnsweringAgain, ReceiverEvent::Restarted>;

// Receives the control plane's events, on the control queue.
class ReceiverEventSink {
public:
    virtual ~ReceiverEventSink() = default;
    virtual void receiverEvent(const ReceiverEventValue& event) = 0;
};

// Where the control plane's own datagrams go: the run's receivers. Thread-safe.
class ControlRoute {
public:
    virtual ~ControlRoute() = default;
    // Every enabled receiver.
    virtual void sendAll(const Datagram& datagram) const = 0;
    // The receiver at `host`, enabled or not; false when it has no transport.
    virtual bool sendTo(const std::string& host, const Datagram& datagram) const = 0;
    // The enabled receivers, whose liveness is watched.
    virtual std::set<std::string> enabledHosts() const = 0;
};

// A small helper for std::visit over the events.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace telvoria
