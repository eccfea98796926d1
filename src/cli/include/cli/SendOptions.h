#pragma once
// Command line of telvoria-send:
//   telvoria-send [--test-pattern] [--fit fit|fill|stretch] [--duration SECONDS] [HOST ...]
//   telvoria-send [--test-pattern] [--fit ...] [--duration SECONDS] --nearest
//   telvoria-send --scan [SECONDS]
//   telvoria-send --help | --version

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "frame/DisplayFitMode.h"

namespace telvoria {

struct SendOptions {
    bool testPattern = false;
    std::optional<DisplayFitMode> fit;  // none: the stored setting
    std::optional<double> durationSeconds;
    std::vector<std::string> hosts;
    std::optional<double> scanSeconds;  // --scan: list the receivers that answer, then exit
    bool nearest = false;               // --nearest: mirror to the first receiver that answers a scan
    bool help = false;
    bool version = false;
};

// The options, or a message for the user when the command line is wrong.
std::variant<SendOptions, std::string> parseSendOptions(const std::vector<std::string>& args);
std::string sendUsage();
// "telvoria-send <version>\n"
std::string sendVersion();

inline constexpr double kDefaultScanSeconds = 1.4;

}  // namespace telvoria
