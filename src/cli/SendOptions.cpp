/*
 * Parses telvoria-send's arguments into SendOptions, or into one error message for the first bad
 * argument. Arguments are read left to right, and options that take a value consume the next
 * argument. Flags can repeat, with the last value winning, and anything not starting with '-' is a
 * receiver host. Checks between options run only after the whole list is read.
 */
#include "cli/SendOptions.h"

#include <cmath>
#include <cstdlib>

namespace telvoria {

std::string sendUsage() {
    return "usage: telvoria-send [--test-pattern] [--fit fit|zoom|stretch] [--cursor-scale S] [--duration SECONDS]\n"
           "                     [--capture portal|x11] [--no-sound] [--volume GAIN] [--mute] [--verbose]\n"
           "                     [HOST ... | --nearest]\n"
           "       telvoria-send --scan [SECONDS]\n"
           "       telvoria-send --help | --version\n"
           "  Mirrors the screen to up to three receivers (UDP port 9400).\n"
           "  --test-pattern      stream the 3840x2160 test pattern instead of the screen (--mire too)\n"
           "  --fit MODE          fit (whole picture), zoom (covers the TV, edges cut; fill too) or stretch;\n"
           "                      default: the stored setting\n"
           "  --cursor-scale S    draw the pointer S times larger on the receivers (1.0 to 2.5); stored\n"
           "  --duration SECONDS  stop after that many seconds\n"
           "  --capture BACKEND   portal (Wayland desktops: the ScreenCast portal and PipeWire) or x11 ($DISPLAY);\n"
           "                      default: the stored setting, else portal on a Wayland session and x11 elsewhere\n"
           "  --no-sound          send no sound in this run (the stored setting is kept)\n"
           "  --volume GAIN       set each receiver's volume to GAIN (0-100) once it is known\n"
           "  --mute              mute each receiver once it is known\n"
           "  --verbose           print every diagnostic line (encoder, capture, network)\n"
           "  HOST                receiver address (IPv4, IPv6 or a name); none: the telvoria.fallbackHost\n"
           "                      setting (127.0.0.1)\n"
           "  --nearest           scan the network and mirror to the receiver that answers first\n"
           "  --scan [SECONDS]    list the receivers that answer a scan of the network (default 1.4 s), then exit\n"
           "  --help              show this help\n"
           "  --version           print the version\n"
           "  Ctrl-C stops and says goodbye to the receivers.\n";
}

// Adds the program prefix and the hint to --help around a message, newline included.
std::string sendErrorLine(const std::string& message) { return "telvoria-send: " + message + " (try --help)\n"; }

std::string sendVersion() { return std::string("telvoria-send ") + TELVORIA_VERSION + "\n"; }

std::variant<SendOptions, std::string> parseSendOptions(const std::vector<std::string>& args) {
    SendOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next argument by advancing i, so the loop's own ++i then moves past it; at
        // the end of the list it returns nothing and i stays put.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // --help and --version only set flags, and parsing goes on, so an error later in the list
        // is still returned.
        if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--version") {
            options.version = true;
        } else if (a == "--test-pattern" || a == "--mire") {
            options.testPattern = true;
        } else if (a == "--fit") {
            auto v = value();
            if (!v) return std::string("--fit needs a value: fit, zoom or stretch");
            // The panel says zoom; settings store it as fill, which is taken too.
            options.fit = *v == "zoom" ? std::optional(DisplayFitMode::fill) : displayFitModeFromRaw(*v);
            if (!options.fit) return "unknown fit mode \"" + *v + "\": use fit, zoom or stretch";
        } else if (a == "--capture") {
            auto v = value();
            if (!v) return std::string("--capture needs a value: portal or x11");
            if (*v == "portal") options.capture = SendOptions::Capture::portal;
            else if (*v == "x11") options.capture = SendOptions::Capture::x11;
            else return "unknown capture backend \"" + *v + "\": use portal or x11";
        } else if (a == "--scan") {
            options.scanSeconds = kDefaultScanSeconds;
            if (i + 1 < args.size()) {
                // The value is optional: a number right after --scan is its duration.
                const std::string& next = args[i + 1];
                char* end = nullptr;
                const double seconds = std::strtod(next.c_str(), &end);
                const bool isNumber = !next.empty() && *end == '\0';
                // The next argument is taken as the duration when it parses as a number or does
                // not start with '-'. So --scan 5 gives 5, --scan --verbose keeps the default,
                // --scan -3 fails the range, and --scan host is an error rather than a HOST.
                if (isNumber || next.rfind("-", 0) != 0) {
                    // The bounds are 0 exclusive and 60 inclusive; strtod also reads forms like
                    // 1e1, which gives 10.
                    if (!isNumber || !std::isfinite(seconds) || seconds <= 0 || seconds > 60) {
                        return "--scan takes only a number of seconds, above 0 and at most 60, not \"" + next + "\"";
                    }
                    options.scanSeconds = seconds;
                    ++i;
                }
            }
        } else if (a == "--nearest") {
            options.nearest = true;
        } else if (a == "--duration") {
            auto v = value();
            if (!v) return std::string("--duration needs a number of seconds");
            char* end = nullptr;
            const double seconds = std::strtod(v->c_str(), &end);
            // Any positive finite number passes, with no upper bound; inf and nan fail isfinite,
            // and trailing text such as 5s fails the end check.
            if (v->empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
                return "--duration needs a positive number of seconds, not \"" + *v + "\"";
            }
            options.durationSeconds = seconds;
        } else if (a == "--cursor-scale") {
            auto v = value();
            char* end = nullptr;
            const double scale = v ? std::strtod(v->c_str(), &end) : 0.0;
            // The test is written as !(in range) so that NaN, which fails every comparison, is
            // rejected too; both ends, 1.0 and 2.5, are allowed.
            if (!v || v->empty() || *end != '\0' || !(scale >= 1.0 && scale <= 2.5)) {
                return "--cursor-scale needs a number from 1.0 to 2.5" + (v ? ", not \"" + *v + "\"" : std::string());
            }
            options.cursorScale = float(scale);
        } else if (a == "--no-sound") {
            options.noSound = true;
        } else if (a == "--volume") {
            auto v = value();
            char* end = nullptr;
            const long gain = v ? std::strtol(v->c_str(), &end, 10) : -1;
            // strtol reads base 10 only, so 50.5 stops at the dot and is rejected; the range is 0
            // to 100 inclusive.
            if (!v || v->empty() || *end != '\0' || gain < 0 || gain > 100) {
                return "--volume needs a whole number from 0 to 100" + (v ? ", not \"" + *v + "\"" : std::string());
            }
            options.volumeGain = int(gain);
        } else if (a == "--mute") {
            options.mute = true;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else if (a.rfind("-", 0) == 0 && a.size() > 1) {
            return "unknown option " + a;
        } else {
            options.hosts.push_back(a);
        }
    }
    // --scan rejects only these companions; --capture, --verbose, --no-sound, --cursor-scale,
    // --volume and --mute pass this check.
    if (options.scanSeconds && (options.nearest || !options.hosts.empty() || options.testPattern || options.fit ||
                                options.durationSeconds)) {
        return std::string("--scan only lists receivers: it takes no other option or HOST");
    }
    if (options.nearest && !options.hosts.empty()) {
        return std::string("--nearest picks the receiver itself: give no HOST with it");
    }
    return options;
}

}  // namespace telvoria
