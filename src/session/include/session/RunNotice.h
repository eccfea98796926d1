#pragma once
// What the parts of a run on other queues tell the run on the main thread:
// one value per happening, posted to the run's mailbox and handled there in
// order. A notice from a run that has since stopped reaches a run that is
// gone, and nothing happens.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "frame/ContentLayout.h"
#include "media/ScreenCapture.h"
#include "session/ReceiverEvents.h"
#include "session/SessionStatus.h"

namespace telvoria {

namespace RunNotice {
struct FrameSent {
    int64_t bytes = 0;
};
struct RefinePasses {
    int done = 0;
};
struct Status {
    SessionStatus status;
};
// The protected-content test's verdict changed.
struct ProtectedVerdict {
    bool isProtected = false;
};
// A transport of the run's start became ready; `again` after a failure.
struct TransportReady {
    std::string host;
    bool again = false;
};
// The run streams: the screen's layout and display, none for the test pattern.
struct Started {
    std::optional<LayoutPlan> plan;
    std::optional<uint32_t> displayID;
};
struct StartFailed {
    std::string message;
    bool accessDenied = false;
};
struct CaptureFailed {
    CaptureError error;
};
// The capture was planned anew, for a changed screen or encode size: the
// pointer follows its layout.
struct ScreenFollowed {
    LayoutPlan plan;
    uint32_t displayID = 0;
};
// The encode size followed the receivers' panels: the capture and the
// pointer are planned for it.
struct EncodeSizeChanged {
    PixelSize size;
};
// Receivers switched on or off (DestinationChanges).
struct DestinationsChanged {
    std::vector<std::string> hosts;
    bool anyAdded = false;
};
// A receiver greeted while streaming: its remembered volume goes to it.
struct Greeted {
    std::string host;
};
// What a receiver said, as the control plane passed it on.
struct FromReceiver {
    ReceiverEventValue event;
};
}  // namespace RunNotice

using RunNoticeValue =
    std::variant<RunNotice::FrameSent, RunNotice::RefinePasses, RunNotice::Status, RunNotice::ProtectedVerdict,
                 RunNotice::TransportReady, RunNotice::Started, RunNotice::StartFailed, RunNotice::CaptureFailed,
                 RunNotice::ScreenFollowed, RunNotice::EncodeSizeChanged, RunNotice::DestinationsChanged, RunNotice::Greeted,
                 RunNotice::FromReceiver>;

// Where the parts of a run post their notices. Thread-safe: post never runs
// the notice itself, it queues it for the main thread.
class RunMailbox {
public:
    virtual ~RunMailbox() = default;
    virtual void post(RunNoticeValue notice) = 0;
};

}  // namespace telvoria
