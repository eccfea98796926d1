#pragma once
// Draws the protected-content notice into a copy of each outgoing frame
// while the detector is active, so the receiver shows an explanation instead
// of a black hole. Every frame passing through is copied (the encoder gets
// the copy) whether or not the notice is drawn.
//
// Copies go to frames the overlay keeps and reuses once nobody else holds
// them, so a steady stream allocates nothing. The laid-out notice is kept
// per frame size and language, so only the first active frame of a size
// pays for the text layout.
//
// Not thread-safe: one frame at a time, from the session's frame path.
//
// Typical use, per frame, on the session's state queue:
//   const float peak = ProtectedContentDetector::recentAudioPeak(audioPeak, audioPeakTime, now);
//   const auto metrics = detector.process(frame, peak, now);
//   if (metrics.active != published) { /* hand metrics.active to the main thread */ }
//   frame = overlay.apply(frame, metrics);

#include <array>
#include <optional>

#include "core/L10n.h"
#include "frame/Frame.h"
#include "protect/NoticeLayout.h"
#include "protect/ProtectedContentDetector.h"

namespace telvoria {

class ProtectedContentOverlay {
public:
    enum class Debug { off, on };

    // A copy of `source` with the notice when metrics.active is set, an
    // unchanged copy otherwise, and `source` itself when it is not NV12 or
    // no copy can be made. With Debug::on the examined window is outlined.
    FramePtr apply(const FramePtr& source, const ProtectedContentDetector::Metrics& metrics, Debug debug = Debug::off);

    // Copies both planes row by row into `reuse` when it holds a frame of the
    // same size and format, else into a new frame stored there. Keeps odd
    // sizes. Nothing for a null or non-NV12 source or when creation fails.
    static FramePtr copyNV12(const FramePtr& source, FramePtr& reuse);

    // Lays out and draws the notice into the planes over `panel`, in the
    // language given; no caching.
    static void blitMessage(MutablePlaneView luma, MutablePlaneView chroma, const NoticeLayout::Rect& panel,
                            L10n::Language language);

    // How many output frames are kept for reuse: more than the frames the
    // pipeline may hold at once.
    static constexpr size_t kReuseSlots = 10;

private:
    FramePtr& freeSlot();
    const NoticeLayout::Notice& noticeFor(int frameW, int frameH, L10n::Language language);

    std::array<FramePtr, kReuseSlots> slots_;
    size_t nextSlot_ = 0;

    struct CachedNotice {
        int frameW = 0;
        int frameH = 0;
        L10n::Language language = L10n::Language::english;
        NoticeLayout::Notice notice;
    };
    std::optional<CachedNotice> notice_;
};

}  // namespace telvoria
