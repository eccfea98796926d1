#pragma once
// The session's side of the pointer: the one tracker of a run, its positions
// and shapes turned into CURSOR_POSITION and CURSOR_SHAPE datagrams for every
// enabled receiver (PointerDatagrams, on the tracker's own queue, so a
// position never waits for the main thread or for an encode), and the
// pointer scale (SET_CURSOR_SCALE) sent to the receivers.
//
// PointerRouting belongs to the main thread; it outlives the runs, since
// the scale is set between them too.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "media/PointerTracking.h"
#include "media/ScreenCapture.h"
#include "session/PointerScaleStore.h"
#include "session/SessionRouter.h"

namespace telvoria {

// Turns a tracker's output into datagrams for the run's enabled receivers.
// Runs on the tracker's queue; holds the route weakly.
class PointerDatagrams final : public PointerSink {
public:
    PointerDatagrams(std::shared_ptr<const Clock> clock, std::weak_ptr<const SessionRouter> route)
        : clock_(std::move(clock)), route_(std::move(route)) {}
    void pointerMoved(const PointerPosition& position) override;
    void pointerShapeChanged(const PointerShape& shape) override;

private:
    const std::shared_ptr<const Clock> clock_;
    const std::weak_ptr<const SessionRouter> route_;
};

class PointerRouting : public std::enable_shared_from_this<PointerRouting> {
public:
    static constexpr Duration kScaleRepeatDelay = 80ms;

    struct Environment {
        std::shared_ptr<const Clock> clock;
        TaskQueuePtr mainQueue;
        std::shared_ptr<PointerTrackerFactory> trackers;  // none: no pointer is sent
        std::shared_ptr<ScreenPicker> screens;            // the main screen of test-pattern runs
        std::shared_ptr<SettingsStore> settings;
    };

    explicit PointerRouting(Environment env);

    // Replaces the tracker (the old one is stopped first) with one mapping
    // the pointer by `layout`, visible over `displayID` only (anywhere when
    // none), whose output goes to `route`, and starts it.
    void startCursor(const ContentLayout& layout, std::optional<uint32_t> displayID,
                     std::weak_ptr<const SessionRouter> route);
    // Test-pattern runs: the main screen's whole picture fitted into a
    // destW x destH frame.
    void installCursorForMainScreen(int destW, int destH, std::weak_ptr<const SessionRouter> route);
    // The run is over: the tracker stops and the scale goes nowhere.
    void stopCursor();
    // The last shape again (a receiver asked, or one was switched on).
    void resendShape();

    // Clamps and stores the scale, sends it at once and again 80 ms later.
    void setCursorScale(float scale);
    // The scale to one receiver (it reported its device).
    void sendCursorScale(const std::string& host);

private:
    void sendCursorScaleAll();
    Datagram scaleMessage(float scale) const;

    const Environment env_;
    PointerScaleStore scaleStore_;
    // Main thread.
    std::shared_ptr<PointerTracking> tracker_;
    std::shared_ptr<PointerDatagrams> datagrams_;
    std::weak_ptr<const SessionRouter> route_;
};

}  // namespace telvoria
