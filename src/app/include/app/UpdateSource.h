#pragma once
// What the panel reads of the updater: whether an update is required (no
// session may start) or available (a hint under the start button), and a way
// to check by hand. Its two signals are the update notifications.

#include <QObject>
#include <functional>
#include <string>

namespace telvoria {

class UpdateSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts background checks; `isSessionRunning` answers whether a session
    // runs (an install waits for it to end).
    virtual void start(std::function<bool()> isSessionRunning) = 0;
    virtual void checkForUpdates() = 0;
    virtual bool updateRequired() const = 0;
    virtual bool updateAvailable() const = 0;
    virtual std::string availableVersion() const = 0;

Q_SIGNALS:
    void updateRequiredChanged();
    void updateAvailableChanged();
};

// The updater until one is built: it never reports an update, and a check
// by hand only says so in the log.
class NoUpdateSource final : public UpdateSource {
    Q_OBJECT
public:
    using UpdateSource::UpdateSource;
    void start(std::function<bool()>) override {}
    void checkForUpdates() override;
    bool updateRequired() const override { return false; }
    bool updateAvailable() const override { return false; }
    std::string availableVersion() const override { return {}; }
};

}  // namespace telvoria
