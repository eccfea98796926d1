#pragma once
// The session's side of the pointer: the one tracker of a run, its positions
// and shapes turned into CURSOR_POSITION and CURSOR_SHAPE datagrams for every
// enabled receiver, and the pointer scale (SET_CURSOR_SCALE) sent to the
// receivers.
//
// Owned by the session and used on its main thread, except the two scale
// senders, which may run anywhere. The tracker's callbacks run on the
// tracker's own queue: each datagram is built there and handed straight to
// the transports, so a position never waits for the main thread or for an
// encode. The callbacks hold the session's destinations weakly.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/PointerTracking.h"
#include "media/ScreenCapture.h"
#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/TaskQueue.h"
#include "session/PointerScaleStore.h"

namespace telvoria {

class PointerRouting final : public PointerSink, public std::enable_shared_from_this<PointerRouting> {
public:
    static constexpr Duration kScaleRepeatDelay = 80ms;

    // What the routing needs of the session's receivers; thread-safe.
    class Destinations {
    public:
        virtual ~Destinations() = default;
        // Every enabled receiver.
        virtual void sendAll(const Datagram& datagram) = 0;
        // The receiver at `host`, enabled or not; nothing when it has no transport.
        virtual void sendTo(const std::string& host, const Datagram& datagram) = 0;
        // Every enabled receiver, or every receiver when none is enabled;
        // returns the hosts it went to.
        virtual std::vector<std::string> sendToEnabledOrAll(const Datagram& datagram) = 0;
    };

    struct Environment {
        std::shared_ptr<const Clock> clock;
        TaskQueuePtr mainQueue;
        std::shared_ptr<PointerTrackerFactory> trackers;  // none: no pointer is sent
        std::shared_ptr<ScreenPicker> screens;            // the main screen of test-pattern runs
        std::shared_ptr<SettingsStore> settings;
        std::weak_ptr<Destinations> destinations;
    };

    explicit PointerRouting(Environment env);

    // Replaces the tracker (the old one is stopped first) with one mapping
    // the pointer by `layout`, visible over `displayID` only (anywhere when
    // none), and starts it.
    void startCursor(const ContentLayout& layout, std::optional<uint32_t> displayID);
    // Test-pattern runs: the main screen's whole picture fitted into a
    // destW x destH frame.
    void installCursorForMainScreen(int destW, int destH);
    void stopCursor();
    // The last shape again (a receiver asked, or one was switched on).
    void resendShape();

    // Clamps and stores the scale, sends it at once and again 80 ms later.
    void setCursorScale(float scale);
    // Any thread.
    void sendCursorScaleAll();
    void sendCursorScale(const std::string& host);

    // The tracker's queue: each position and image turned into datagrams
    // for every enabled receiver at once.
    void pointerMoved(const PointerPosition& position) override;
    void pointerShapeChanged(const PointerShape& shape) override;

private:
    Datagram scaleMessage(float scale) const;

    const Environment env_;
    PointerScaleStore scaleStore_;
    // Main thread.
    std::shared_ptr<PointerTracking> tracker_;
};

}  // namespace telvoria
