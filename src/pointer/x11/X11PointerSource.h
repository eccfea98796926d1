#pragma once
// The pointer on an X server. Two connections of its own: one whose events
// the tracker's X11EventLoop reads (XInput 2 raw motion on the root window,
// which arrives for any device whatever window the pointer is over, grabs
// and drags included; XFixes cursor changes; RandR changes), and one for
// the round trips (QueryPointer, GetCursorImage, RandR monitors), so a reply
// never pulls events out of sight of the loop.
//
// The image identity is the XFixes cursor serial: the cursor-change events
// keep it current, so checking for a new image costs no round trip. Monitors
// are re-read after a RandR event and at most a second after the last read
// (RandR sends no event when a monitor is defined by hand).

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pointer/PointerSource.h"
#include "x11/X11EventLoop.h"
#include "core/Clock.h"

namespace telvoria {

class X11PointerSource final : public PointerSource,
                               public X11EventLoop::EventSink,
                               public std::enable_shared_from_this<X11PointerSource> {
public:
    static constexpr Duration kScreensMaxAge = 1s;

    struct Opened {
        std::shared_ptr<X11PointerSource> source;
        std::shared_ptr<X11EventLoop> loop;  // the queue the source must be used on
    };
    // displayName empty: $DISPLAY.
    static std::variant<Opened, CaptureError> open(const std::string& displayName,
                                                   std::shared_ptr<const Clock> clock);

    // PointerSource, on the loop.
    bool startMotionEvents(std::function<void()> onMotion) override;
    void stopMotionEvents() override;
    std::optional<RootPoint> location() override;
    const std::vector<PointerScreen>& screens() override;
    std::optional<uint64_t> imageIdentity() override;
    std::optional<PointerImage> image() override;

    // EventSink, on the loop.
    void handleEvent(const xcb_generic_event_t& event) override;
    void eventsRead() override;
    void connectionLost() override;

    bool hasRawMotion() const { return xinputOpcode_.has_value(); }
    bool hasCursorImages() const { return xfixesFirstEvent_.has_value(); }

private:
    X11PointerSource(std::unique_ptr<X11Connection> requests, std::shared_ptr<X11EventLoop> loop,
                     std::shared_ptr<const Clock> clock)
        : requests_(std::move(requests)), loop_(std::move(loop)), clock_(std::move(clock)) {}
    // On the events connection, before the loop reads it.
    void selectChangeEvents();
    void selectRawMotion(bool on);

    const std::unique_ptr<X11Connection> requests_;
    const std::shared_ptr<X11EventLoop> loop_;
    const std::shared_ptr<const Clock> clock_;
    std::optional<uint8_t> xinputOpcode_;
    std::optional<uint8_t> xfixesFirstEvent_;
    std::optional<uint8_t> randrFirstEvent_;

    // The loop.
    std::function<void()> onMotion_;
    bool motionPending_ = false;
    std::optional<uint32_t> knownSerial_;
    std::vector<PointerScreen> screens_;
    std::optional<MonoTime> screensRead_;
};

}  // namespace telvoria
