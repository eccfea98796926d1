/*
 * Builds the help and version texts and turns the argument list into ReceiverOptions, or into the
 * message for the first error found. Arguments are read left to right. An option that takes a
 * value consumes the next argument, whatever that argument looks like, and a repeated option
 * overwrites the earlier value. The helpers seconds and u16 accept a value only when the whole
 * string parses and lies in range.
 */
#include "ReceiverOptions.h"

#include <cmath>
#include <cstdlib>

namespace telvoria::receiver {

// The defaults quoted here are text only; the values actually used come from the initializers in
// ReceiverOptions.
std::string receiverUsage() {
    return "usage: telvoria-receiver [options]\n"
           "  Plays a television's part of the Telvoria protocol and reports what it got.\n"
           "  --bind ADDR[:PORT]        listen address (default 0.0.0.0:9400)\n"
           "  --device-id ID            device id sent in CAPS and ANNOUNCE\n"
           "  --name NAME               receiver name sent in ANNOUNCE\n"
           "  --protocol-version N      protocol version sent in PEER_HELLO (default 2)\n"
           "  --app-version V           app version sent in PEER_HELLO (default 1.0.0)\n"
           "  --panel WxH               panel size sent in PEER_HELLO (default 1920x1080)\n"
           "  --no-answer               never answer HELLO\n"
           "  --no-announce             never answer DISCOVER (stay out of scans)\n"
           "  --silent-for SECONDS      ignore HELLO for that long after the first one\n"
           "  --peer-hello-after S      send PEER_HELLO S seconds after the first HELLO, not with the answer\n"
           "  --send-idr-after S        send IDR_REQUEST S seconds after the first HELLO\n"
           "  --send-goodbye-after S    send GOODBYE S seconds after the first HELLO\n"
           "  --send-preempted-after S  send PREEMPTED S seconds after the first HELLO\n"
           "  --snapshot-dir DIR        write PNG snapshots of decoded frames into DIR\n"
           "  --snapshot-every N        snapshot every Nth decoded frame (default 60; the first always)\n"
           "  --snapshot-pointer on|off draw the pointer onto the snapshots, as a television shows it (default on)\n"
           "  --duration SECONDS        exit after that long (also on SIGINT/SIGTERM)\n"
           "  --summary-json PATH       write a JSON summary at exit and on SIGUSR1 (- for standard output)\n"
           "  --wav PATH                write the sound as played (after the volume) to a WAV file\n"
           "  --ack-gain G              acknowledge SET_VOLUME with gain G (0-100) and play at it\n"
           "  --no-volume-ack           ignore SET_VOLUME: neither apply nor acknowledge it\n"
           "  --drop-set-volume N       ignore the first N SET_VOLUME, as if they were lost\n"
           "  --reorder-window F/MS     let up to F completed frames wait up to MS ms for an earlier one\n"
           "                            before that one counts as lost (default 3/50; 0/0: at once)\n"
           "  --help                    show this help\n"
           "  --version                 print the version\n";
}

std::string receiverVersion() { return std::string("telvoria-receiver ") + TELVORIA_VERSION + "\n"; }

namespace {
// strtod must consume the whole string, and the result must be finite and not negative. So "1.5"
// gives 1.5, "2s" and "-1" give nullopt, and leading whitespace is skipped by strtod.
std::optional<double> seconds(const std::string& v) {
    char* end = nullptr;
    const double s = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(s) || s < 0) return std::nullopt;
    return s;
}
// Base-10 integers from 0 to 65535 with nothing after them; "65536" and "9400x" give nullopt.
std::optional<uint16_t> u16(const std::string& v) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0 || n > 65535) return std::nullopt;
    return uint16_t(n);
}
}  // namespace

std::variant<ReceiverOptions, std::string> parseReceiverOptions(const std::vector<std::string>& args) {
    ReceiverOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Checked before need() can advance i, so it refers to the argument right after the
        // option.
        const bool hasValue = i + 1 < args.size();
        // Taking a value advances the loop index, so the loop's ++i then skips past it. For
        // example, "--name --help" sets the name to "--help".
        auto need = [&]() -> std::optional<std::string> {
            if (!hasValue) return std::nullopt;
            return args[++i];
        };
        // The target is written only on success; the error names the option as typed.
        auto secondsFor = [&](std::optional<double>& target) -> std::optional<std::string> {
            auto v = need();
            auto s = v ? seconds(*v) : std::nullopt;
            if (!s) return a + " needs a number of seconds";
            target = *s;
            return std::nullopt;
        };
        std::optional<std::string> error;
        // --help and --version only set flags and parsing goes on, so an unknown option after them
        // still yields an error.
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--bind") {
            auto v = need();
            if (!v) return std::string("--bind needs ADDR[:PORT]");
            const auto colon = v->rfind(':');
            o.bindAddress = v->substr(0, colon);
            if (colon != std::string::npos) {
                auto p = u16(v->substr(colon + 1));
                if (!p || *p == 0) return "bad port in --bind " + *v;
                o.port = *p;
            }
        } else if (a == "--device-id" || a == "--name" || a == "--app-version" || a == "--summary-json" ||
                   a == "--snapshot-dir" || a == "--wav") {
            auto v = need();
            if (!v) return a + " needs a value";
            (a == "--device-id"      ? o.deviceId
             : a == "--name"         ? o.name
             : a == "--app-version"  ? o.appVersion
             : a == "--snapshot-dir" ? o.snapshotDir
             : a == "--wav"          ? o.wavPath
                                     : o.summaryPath) = *v;
        } else if (a == "--ack-gain") {
            auto v = need();
            auto n = v ? u16(*v) : std::nullopt;
            // 100 is accepted and 101 refused; u16 has already refused negatives.
            if (!n || *n > 100) return std::string("--ack-gain needs a gain from 0 to 100");
            o.ackGain = uint8_t(*n);
        } else if (a == "--no-volume-ack") {
            o.ackVolume = false;
        } else if (a == "--drop-set-volume") {
            auto v = need();
            auto n = v ? u16(*v) : std::nullopt;
            if (!n) return std::string("--drop-set-volume needs a count");
            o.dropSetVolume = *n;
        } else if (a == "--reorder-window") {
            auto v = need();
            // "3/50" gives 3 frames and 50 ms, stored as 50000 µs. A value without a slash, or
            // with more than 60 frames, is refused.
            const auto slash = v ? v->find('/') : std::string::npos;
            auto frames = slash != std::string::npos ? u16(v->substr(0, slash)) : std::nullopt;
            auto ms = slash != std::string::npos ? u16(v->substr(slash + 1)) : std::nullopt;
            if (!frames || !ms || *frames > 60) return std::string("--reorder-window needs FRAMES/MS (at most 60 frames)");
            o.reorderWindow = {*frames, uint64_t(*ms) * 1000};
        } else if (a == "--snapshot-every") {
            auto v = need();
            auto n = v ? u16(*v) : std::nullopt;
            if (!n) return std::string("--snapshot-every needs a number");
            o.snapshotEvery = *n;
        } else if (a == "--snapshot-pointer") {
            auto v = need();
            // Only the exact words "on" and "off" are accepted.
            if (!v || (*v != "on" && *v != "off")) return std::string("--snapshot-pointer needs on or off");
            o.pointerInSnapshots = *v == "on";
        } else if (a == "--protocol-version") {
            auto v = need();
            auto n = v ? u16(*v) : std::nullopt;
            if (!n) return std::string("--protocol-version needs a number 0..65535");
            o.protocolVersion = *n;
        } else if (a == "--panel") {
            auto v = need();
            // Split at the first lowercase x: "1920x1080" gives 1920 by 1080, while "1920X1080" is
            // refused.
            const auto x = v ? v->find('x') : std::string::npos;
            auto w = x != std::string::npos ? u16(v->substr(0, x)) : std::nullopt;
            auto h = x != std::string::npos ? u16(v->substr(x + 1)) : std::nullopt;
            if (!w || !h) return std::string("--panel needs WIDTHxHEIGHT");
            o.panelWidth = *w;
            o.panelHeight = *h;
        } else if (a == "--no-answer") {
            o.answerHello = false;
        } else if (a == "--no-announce") {
            o.announce = false;
        } else if (a == "--silent-for") {
            // silentForSeconds is a plain double, so the value is parsed into a temporary optional
            // first.
            std::optional<double> s;
            error = secondsFor(s);
            if (s) o.silentForSeconds = *s;
        } else if (a == "--peer-hello-after") {
            error = secondsFor(o.peerHelloAfter);
        } else if (a == "--send-idr-after") {
            error = secondsFor(o.idrRequestAfter);
        } else if (a == "--send-goodbye-after") {
            error = secondsFor(o.goodbyeAfter);
        } else if (a == "--send-preempted-after") {
            error = secondsFor(o.preemptedAfter);
        } else if (a == "--duration") {
            error = secondsFor(o.durationSeconds);
        } else {
            return "unknown option " + a;
        }
        // An error from the seconds options is returned here, after their branch has run.
        if (error) return *error;
    }
    return o;
}

}  // namespace telvoria::receiver
