#pragma once
// Command line of telvoria-send:
//   telvoria-send [--mire] [--fit fit|fill|stretch] [--duration SECONDS]
//                 [--no-sound] [--volume GAIN] [--mute] [HOST ...]

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "frame/DisplayFitMode.h"

namespace telvoria {

struct SendOptions {
    bool mire = false;
    std::optional<DisplayFitMode> fit;  // none: the stored setting
    std::optional<double> durationSeconds;
    std::vector<std::string> hosts;
    bool noSound = false;               // this run only; the stored setting is left alone
    std::optional<int> volumeGain;      // 0..100, set on each receiver once its device id is known
    bool mute = false;                  // likewise
    bool help = false;
};

// The options, or a message for the user when the command line is wrong.
std::variant<SendOptions, std::string> parseSendOptions(const std::vector<std::string>& args);
std::string sendUsage();

}  // namespace telvoria
