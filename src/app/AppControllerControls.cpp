// Display fit, pointer size, sound and each destination's volume.

#include <cstdio>

#include "app/AppController.h"
#include "core/Check.h"
#include "core/L10n.h"
#include "session/VolumeStore.h"

namespace telvoria {

namespace {

// The scale as the user reads it: "1.5" in English, "1,5" in French.
std::string scaleText(float scale) {
    char text[16];
    // "%.1f" rounds to one decimal, so 1.5 gives "1.5", or "1,5" in French; 16 bytes holds any
    // scale the pointer can have.
    std::snprintf(text, sizeof text, "%.1f", double(scale));
    std::string out = text;
    if (L10n::currentLanguage() == L10n::Language::french) {
        for (char& c : out) {
            if (c == '.') c = ',';
        }
    }
    return out;
}

// Scales up to 1.01 count as the normal size, so a float that ends up a little above 1.0 still
// reads as the default; 1.5 goes above it and shows its value.
constexpr float kScaleAtRest = 1.01f;

}  // namespace

void AppController::refreshFitButtons() {
    state_.fitMode = fitMode_;
    // Exactly one of the three buttons is accented, the one that matches fitMode_.
    state_.fit.tint = fitMode_ == DisplayFitMode::fit ? Tint::accent : Tint::tertiary;
    state_.zoom.tint = fitMode_ == DisplayFitMode::fill ? Tint::accent : Tint::tertiary;
    state_.stretch.tint = fitMode_ == DisplayFitMode::stretch ? Tint::accent : Tint::tertiary;
}

void AppController::setFitMode(DisplayFitMode mode) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // The mode is locked while streaming; otherwise it is saved to settings before the buttons and
    // status change.
    if (running()) return;
    fitMode_ = mode;
    DisplayFitStore(env_.settings).setMode(mode);
    refreshFitButtons();
    setStatus(L10n::tr(mode == DisplayFitMode::fit    ? "display_default"
                       : mode == DisplayFitMode::fill ? "display_zoom"
                                                      : "display_stretch"));
}

void AppController::refreshPointerButton() {
    const float scale = cursorScale();
    state_.pointer.tint = scale > kScaleAtRest ? Tint::accent : Tint::tertiary;
    state_.pointerTip = scale > kScaleAtRest ? L10n::format("cursor_scale_value_tip", {scaleText(scale)})
                                             : L10n::tr("cursor_scale_default_tip");
}

void AppController::cursorScaleChanged(float scale) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // Unlike the fit mode and sound, the pointer scale is not locked while running; the session
    // gets it straight away.
    env_.session->setCursorScale(scale);
    refreshPointerButton();
    setStatus(scale <= kScaleAtRest ? L10n::tr("pointer_mac_size")
                                    : L10n::format("pointer_tv_scale", {scaleText(scale)}));
}

void AppController::refreshAudioButton() {
    state_.audioEnabled = audioEnabled_;
    state_.audio.tint = audioEnabled_ ? Tint::accent : Tint::tertiary;
    // The running tip comes first, because the switch cannot change then.
    state_.audioTip = L10n::tr(running() ? "sound_locked_tip" : audioEnabled_ ? "sound_mute" : "sound_unmute");
}

void AppController::audioToggled() {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (running()) return;
    audioEnabled_ = !audioEnabled_;
    env_.settings->set(VolumeStore::kAudioEnabledKey, audioEnabled_);
    env_.session->state().audioEnabled.set(audioEnabled_);
    refreshAudioButton();
    // Rows are rebuilt because their height and the volume slider depend on audioEnabled_.
    rebuildHostsList();
}

void AppController::volumeChanged(size_t index, int gain) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    // An index outside the list is ignored, since a click may come from rows drawn before a
    // removal.
    if (index >= hosts_.targets().size()) return;
    const std::string host = hosts_.targets()[index];
    const std::string deviceId = deviceIdFor(host);
    // Without a device id there is no stored mute, so the gain is sent unmuted.
    const bool muted = deviceId.empty() ? false : volumeFor(deviceId).muted;
    env_.session->setVolume(host, gain, muted);
    // Each slider event schedules its own rebuild, so the rows settle on
    // what the session holds once the user lets go.
    later(kVolumeRebuildDelay, [](AppController& self) { self.rebuildHostsList(); });
}

void AppController::muteToggled(size_t index) {
    TELVORIA_DCHECK_RUN_ON(env_.mainQueue);
    if (index >= hosts_.targets().size()) return;
    const std::string host = hosts_.targets()[index];
    // For a host with no device id, volumeFor returns a default TVVolume, so the mute is still
    // toggled.
    const TVVolume current = volumeFor(deviceIdFor(host));
    env_.session->setVolume(host, current.gain, !current.muted);
    rebuildHostsList();
}

}  // namespace telvoria
