#pragma once
// The tray application's controller: it owns the one streaming session's
// user-facing side, the destination list and the panel's controls, turns
// user actions into session calls and copies the session's published state
// into the panel every half second. Everything runs on the main thread (the
// Qt event loop, which is the session's main queue); delayed work and
// completions hold the controller weakly.

#include <QObject>
#include <memory>
#include <optional>

#include "app/AddressEntry.h"
#include "app/DisplayFitStore.h"
#include "app/HostList.h"
#include "app/PanelState.h"
#include "app/StatusLine.h"
#include "app/UpdateSource.h"
#include "core/Timer.h"
#include "net/ReceiverDiscovery.h"
#include "session/PointerScaleStore.h"
#include "session/StreamSession.h"

namespace telvoria {

// What the controller drives: the panel and its dialogs.
class PanelView {
public:
    virtual ~PanelView() = default;
    // Draws the state; `animateHeight` when the panel is on screen.
    virtual void render(const PanelState& state, bool animateHeight) = 0;
    virtual void showPanel() = 0;
    virtual void closePanel() = 0;
    virtual bool isPanelShown() const = 0;
    // The add-destination dialog: the checked address, or nothing when
    // cancelled. Add hands the typed text to `check`, and the dialog stays
    // open with the error when the check finds one.
    virtual std::optional<std::string> askForAddress(const AddressCheck& check) = 0;
};

struct AppEnvironment {
    std::shared_ptr<StreamSession> session;
    std::shared_ptr<SettingsStore> settings;
    TaskQueuePtr mainQueue;
    ReceiverDiscovery::Environment discovery;
    UpdateSource* updates = nullptr;  // outlives the controller
    uint16_t receiverPort = 9400;
    Duration scanTimeout = ReceiverDiscovery::kScanTimeout;
    Duration probeTimeout = ReceiverDiscovery::kProbeTimeout;
};

class AppController : public QObject, public std::enable_shared_from_this<AppController> {
    Q_OBJECT
public:
    static constexpr Duration kPanelOpenDelay = 150ms;
    static constexpr Duration kRefreshPeriod = 500ms;
    static constexpr Duration kAutoStartDelay = 300ms;
    static constexpr Duration kScanRetryDelay = 700ms;
    static constexpr Duration kVolumeRebuildDelay = 250ms;
    static constexpr int kRequestedWidth = 1920;
    static constexpr int kRequestedHeight = 1080;

    static std::shared_ptr<AppController> create(AppEnvironment env);
    ~AppController() override;

    // The view may be set once it exists; until then its steps do nothing.
    void setView(PanelView* view);

    // The launch sequence after the panel exists: update notifications, the
    // updater, the panel opening and first scan after 0.15 s, the 0.5 s
    // refresh and the TELVORIA_AUTO_MIRE / TELVORIA_AUTO_CAPTURE hooks
    // (values as read from the environment).
    void launch(const std::string& autoMire, const std::string& autoCapture);

    // Panel and session.
    void showPanel();
    void togglePanel();
    void closePanel();
    void toggleStream();
    void quit();
    void refreshStats();
    void openAvailableUpdate();
    void checkForUpdates();

    // The destination list.
    void scanNetworkIfEmpty(int retriesLeft);
    void performScan(int retriesLeft);
    void scanNetwork() { performScan(0); }
    void promptAddHost();
    void addHost(const std::string& address, const std::optional<std::string>& name, const std::string& deviceId,
                 bool autoSelect);
    void removeHost(size_t index);
    void hostRowClicked(size_t index);
    void extendDisplayToggled(size_t) {}  // every destination mirrors the main screen
    void probeNames();

    // Display, pointer and sound.
    void setFitMode(DisplayFitMode mode);
    void cursorScaleChanged(float scale);
    void audioToggled();
    void volumeChanged(size_t index, int gain);
    void muteToggled(size_t index);

    const PanelState& panelState() const { return state_; }
    const HostList& hosts() const { return hosts_; }
    bool testPatternMode() const { return mireMode_; }
    bool isScanning() const { return isScanning_; }
    float cursorScale() const { return PointerScaleStore(env_.settings).scale(); }

Q_SIGNALS:
    // A streaming run has ended (whatever ended it); emitted once per run.
    void sessionDidStop();
    // Quit was chosen: the session is stopping with reason "quit".
    void quitRequested();
    // The number of listed destinations changed.
    void destinationCountChanged(int count);

private:
    explicit AppController(AppEnvironment env);
    bool running() const { return env_.session->state().isRunning.get(); }
    // Puts up one of the panel's own messages (see StatusLine).
    void setStatus(const std::string& text);
    // The status line as it stands now.
    std::string statusNow();
    // Sets every control from the model: the one place that decides
    // enabling and tints.
    void updateControls(bool running);
    void refreshUpdateAvailableHint();
    void rebuildHostsList();
    // The TVs listed last time, waiting until they answer; and the list as it
    // stands now, kept for the next launch.
    void restoreSavedHosts();
    void saveHosts();
    int64_t wallSeconds() const;
    void render();
    void applyHosts(const DiscoveryResult& result);
    void applyNames(const AnnounceMap& answers);
    HostRowState makeHostRow(const std::string& host, size_t index, bool running) const;
    std::string deviceIdFor(const std::string& host) const;
    TVVolume volumeFor(const std::string& deviceId) const;
    void refreshPointerButton();
    void refreshAudioButton();
    void refreshFitButtons();
    void printStartLine(const std::vector<std::string>& hosts) const;
    // Runs `f` on the main queue after `delay` unless the controller is gone.
    void later(Duration delay, std::function<void(AppController&)> f);

    AppEnvironment env_;
    PanelView* view_ = nullptr;
    PanelState state_;
    StatusLine statusLine_;
    HostList hosts_;
    bool mireMode_ = false;
    bool isScanning_ = false;
    bool wasSessionRunning_ = false;
    size_t listedCount_ = 0;
    bool audioEnabled_ = true;
    DisplayFitMode fitMode_ = DisplayFitMode::fit;
    std::unique_ptr<RepeatingTimer> uiTimer_;
};

}  // namespace telvoria
