/*
 * Spaces out writes of the settings file. set() stages each value in the store at once and
 * schedules at most one pending write on the queue, delayed so that writes come at least
 * kMinPeriod apart. writeDue() clears that flag and writes, and the destructor writes whatever is
 * still staged.
 */
#include "core/SettingsWriteBehind.h"

#include <chrono>

namespace telvoria {

std::shared_ptr<SettingsWriteBehind> SettingsWriteBehind::create(std::shared_ptr<SettingsStore> store,
                                                                 TaskQueuePtr queue,
                                                                 std::shared_ptr<const Clock> clock) {
    return std::shared_ptr<SettingsWriteBehind>(
        new SettingsWriteBehind(std::move(store), std::move(queue), std::move(clock)));
}

SettingsWriteBehind::~SettingsWriteBehind() { store_->writeNow(); }

void SettingsWriteBehind::set(const std::string& key, nlohmann::json value) {
    store_->stage(key, std::move(value));
    Duration delay{0};
    {
        MutexLock lock(mutex_);
        // A write already due takes this change with it.
        if (scheduled_) return;
        scheduled_ = true;
        const MonoTime now = clock_->now();
        // If kMinPeriod were 1 s, a write at 10.0 s and a change at 10.3 s would give a 0.7 s
        // delay; with no earlier write, or one a full period old, the write is posted at once.
        if (lastWrite_ && now - *lastWrite_ < kMinPeriod) delay = *lastWrite_ + kMinPeriod - now;
    }
    // The task holds only a weak pointer, so a pending write never keeps this object alive, and it
    // does nothing once the object is gone.
    std::weak_ptr<SettingsWriteBehind> weak = weak_from_this();
    auto write = [weak] {
        if (auto self = weak.lock()) self->writeDue();
    };
    if (delay == Duration{0}) {
        queue_->post(write);
    } else {
        queue_->postAfter(delay, write);
    }
}

void SettingsWriteBehind::writeDue() {
    {
        MutexLock lock(mutex_);
        // A change from now on schedules the next write, a period after this one.
        scheduled_ = false;
        lastWrite_ = clock_->now();
    }
    store_->writeNow();
}

}  // namespace telvoria
