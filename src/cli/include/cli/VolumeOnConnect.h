#pragma once
// telvoria-send's --volume and --mute: each receiver gets the asked volume
// once its device id is known, through the session's setVolume, the path
// the panel's volume controls take. Each device is set once per run.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "session/StreamSession.h"

namespace telvoria {

class VolumeOnConnect : public std::enable_shared_from_this<VolumeOnConnect> {
public:
    // Nothing happens when neither a gain nor mute is asked. `gain` absent:
    // the device keeps its gain (mute only); mute false: unmuted.
    static std::shared_ptr<VolumeOnConnect> attach(std::shared_ptr<StreamSession> session, TaskQueuePtr mainQueue,
                                                   std::optional<int> gain, bool mute);
    ~VolumeOnConnect();
    VolumeOnConnect(const VolumeOnConnect&) = delete;
    VolumeOnConnect& operator=(const VolumeOnConnect&) = delete;

private:
    VolumeOnConnect(std::shared_ptr<StreamSession> session, TaskQueuePtr mainQueue, std::optional<int> gain, bool mute)
        : session_(std::move(session)), mainQueue_(std::move(mainQueue)), gain_(gain), mute_(mute) {}
    // Main queue.
    void apply();

    std::shared_ptr<StreamSession> session_;
    TaskQueuePtr mainQueue_;
    std::optional<int> gain_;
    bool mute_;
    int observer_ = 0;
    std::set<std::pair<std::string, std::string>> applied_;  // (host, device id) of this run
};

}  // namespace telvoria
