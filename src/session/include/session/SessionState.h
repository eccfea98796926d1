#pragma once
// The session's published properties: what the user interface shows. They
// change on the main thread only; observers hear of each change before it
// takes effect.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/Published.h"
#include "session/SessionEnvironment.h"

namespace telvoria {

struct SessionState {
    Published<std::string> status;
    Published<int64_t> framesSent{0};
    Published<int64_t> bytesSent{0};
    Published<double> lastRTTMs{0.0};
    Published<int> refinePassesDone{0};
    Published<bool> isRunning{false};
    Published<std::map<std::string, std::string>> hostDeviceIds;
    Published<std::map<std::string, TVVolume>> volumeByDevice;
    Published<std::set<std::string>> volumeUnconfirmed;
    Published<bool> audioEnabled{true};
    Published<bool> contentProtected{false};
    Published<bool> drmTestEnabled{false};
};

}  // namespace telvoria
