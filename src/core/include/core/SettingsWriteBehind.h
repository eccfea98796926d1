#pragma once
// Settings that may change many times a second (a receiver's volume, as it
// acknowledges each step): a change is kept in the store at once, for every
// reader, and the file is written on a queue of its own, at most once per
// kMinPeriod, with the values as they are then, so the last change wins and
// no change is lost. A write behind that is released writes what is still
// waiting, on the releasing thread.
//
// set() may be called from any thread; the writes run on `queue`.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Clock.h"
#include "core/SettingsStore.h"
#include "core/TaskQueue.h"
#include "core/ThreadAnnotations.h"

namespace telvoria {

class SettingsWriteBehind : public std::enable_shared_from_this<SettingsWriteBehind> {
public:
    static constexpr Duration kMinPeriod = 1s;

    static std::shared_ptr<SettingsWriteBehind> create(std::shared_ptr<SettingsStore> store, TaskQueuePtr queue,
                                                       std::shared_ptr<const Clock> clock);
    ~SettingsWriteBehind();
    SettingsWriteBehind(const SettingsWriteBehind&) = delete;
    SettingsWriteBehind& operator=(const SettingsWriteBehind&) = delete;

    // Any thread: the value now for readers of the store; the file within kMinPeriod.
    void set(const std::string& key, nlohmann::json value);

private:
    SettingsWriteBehind(std::shared_ptr<SettingsStore> store, TaskQueuePtr queue, std::shared_ptr<const Clock> clock)
        : store_(std::move(store)), queue_(std::move(queue)), clock_(std::move(clock)) {}
    // The queue: writes what is staged.
    void writeDue();

    const std::shared_ptr<SettingsStore> store_;
    const TaskQueuePtr queue_;
    const std::shared_ptr<const Clock> clock_;
    Mutex mutex_;
    bool scheduled_ TELVORIA_GUARDED_BY(mutex_) = false;
    std::optional<MonoTime> lastWrite_ TELVORIA_GUARDED_BY(mutex_);
};

}  // namespace telvoria
