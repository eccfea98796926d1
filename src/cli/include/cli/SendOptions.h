#pragma once
// Command line of telvoria-send:
//   telvoria-send [--test-pattern] [--fit fit|zoom|stretch] [--cursor-scale S] [--duration SECONDS]
//                 [--capture portal|x11] [--no-sound] [--volume GAIN] [--mute] [--verbose] [HOST ... | --nearest]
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
    std::optional<float> cursorScale;  // 1.0 to 2.5; stored as the setting before the run
    enum class Capture { portal, x11 };
    std::optional<Capture> capture;  // none: the stored setting, else by the session type
    std::vector<std::string> hosts;
    bool noSound = false;               // this run only; the stored setting is left alone
    std::optional<int> volumeGain;      // 0..100, set on each receiver once its device id is known
    bool mute = false;                  // likewise
    std::optional<double> scanSeconds;  // --scan: list the receivers that answer, then exit
    bool nearest = false;               // --nearest: mirror to the first receiver that answers a scan
    bool verbose = false;               // every diagnostic line; otherwise what is streamed where, and problems
    bool help = false;
    bool version = false;
};

// The options, or a message for the user when the command line is wrong.
std::variant<SendOptions, std::string> parseSendOptions(const std::vector<std::string>& args);
std::string sendUsage();
// A wrong command line as the user sees it: one line, ending in a pointer to --help.
std::string sendErrorLine(const std::string& message);
// "telvoria-send <version>\n"
std::string sendVersion();

inline constexpr double kDefaultScanSeconds = 1.4;

}  // namespace telvoria
