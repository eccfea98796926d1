#pragma once
// The screen capture of a run: the main display picked, the layout planned
// for it, the capture started with its frames going to the video pipeline
// and its sound to the audio path; a screen that changes under the run gets
// a new capture for its new layout, and so does a new encode size; the
// capture ends with the run.
//
// Belongs to the lifecycle queue: starting and stopping a capture blocks,
// and nothing else waits there.

#include <memory>
#include <optional>
#include <variant>

#include "frame/DisplayFitMode.h"
#include "media/ScreenCapture.h"
#include "session/AudioPath.h"
#include "session/RunNotice.h"
#include "session/VideoPipeline.h"

namespace telvoria {

class RunCapture : public std::enable_shared_from_this<RunCapture> {
public:
    static constexpr Duration kStopTimeout = 1200ms;

    struct Setup {
        TaskQueuePtr lifecycleQueue;
        std::shared_ptr<ScreenPicker> screens;
        std::shared_ptr<ScreenCaptureFactory> captures;
        std::shared_ptr<VideoPipeline> video;
        std::weak_ptr<SoundSink> sound;
        std::weak_ptr<RunMailbox> mailbox;
        DisplayFitMode fit = DisplayFitMode::fit;
    };

    explicit RunCapture(Setup setup) : setup_(std::move(setup)) {}

    struct Opened {
        LayoutPlan plan;
        uint32_t displayID = 0;
    };
    // Lifecycle queue: picks the main display, plans the layout for it and
    // starts capturing it, with the system sound or without.
    std::variant<Opened, CaptureError> open(bool withSound);
    // Lifecycle queue: the capture ends (a stuck stop is left to finish in
    // the background); a screen change after it does nothing.
    void stop();
    // Lifecycle queue: the encode size changed; a capture planned for
    // another size is replaced by one planned for it.
    void followEncodeSize();

private:
    class Sink;
    void followScreenChange();
    // Stops the capture and opens a new one; the pointer follows its layout.
    void reopen(const char* keyframeReason);

    const Setup setup_;
    // Lifecycle queue.
    std::shared_ptr<ScreenCapturing> capture_;
    bool withSound_ = false;
    std::optional<LayoutPlan> plan_;
    PixelSize displaySize_;
    bool stopped_ = false;
};

}  // namespace telvoria
