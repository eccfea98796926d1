/*
 * Chooses and opens an encoder backend. candidates lists the backends for a choice and codec. open
 * sends libx264 to its own session class and every other backend to the libavcodec one.
 * openFirstWorking walks the candidates in order. Each hardware candidate is first opened as a
 * probe that must turn a black frame into a packet, and only then is a fresh session opened for
 * real; software candidates are opened directly.
 */
#include "EncoderBackends.h"

#include <cstring>

#include "avcodec/AvCodecSession.h"
#include "x264/X264Session.h"

namespace telvoria::EncoderBackends {

namespace {

bool isHardware(EncoderBackend backend) {
    return backend == EncoderBackend::vaapi || backend == EncoderBackend::nvenc;
}

EncoderBackend softwareFor(CodecChoice codec) {
    return codec == CodecChoice::hevc ? EncoderBackend::libx265 : EncoderBackend::libx264;
}

// A driver can open a session and still fail on the first frame (missing
// entry point, wrong surface format); only a packet proves the backend.
bool encodesTestFrame(CodecSession& session) {
    const CodecSessionConfig& config = session.config();
    FramePtr black = Frame::create(config.width, config.height, PixelFormat::nv12VideoRange);
    if (!black) return false;
    // Plane 0 is luma, set to 16, and plane 1 is chroma, set to 128, which is video-range black.
    // Every row is filled across its whole bytesPerRow.
    for (int p = 0; p < 2; ++p) {
        MutablePlaneView plane = black->mutablePlane(p);
        for (int y = 0; y < plane.height; ++y) std::memset(plane.row(y), p == 0 ? 16 : 128, size_t(plane.bytesPerRow));
    }
    if (session.send(black, {.pts = 0, .forceIdr = true}) < 0) return false;
    bool gotPacket = false;
    // Draining ends the stream, so any packet the encoder still holds counts; empty packets do
    // not.
    session.drain([&](ByteView data, bool, int64_t) { gotPacket = gotPacket || !data.empty(); });
    return gotPacket;
}

}  // namespace

std::vector<EncoderBackend> candidates(EncoderBackendChoice choice, CodecChoice codec) {
    switch (choice) {
        // An explicit choice yields a single candidate. Only automatic falls through and tries
        // both hardware backends before software.
        case EncoderBackendChoice::software: return {softwareFor(codec)};
        case EncoderBackendChoice::vaapi: return {EncoderBackend::vaapi};
        case EncoderBackendChoice::nvenc: return {EncoderBackend::nvenc};
        case EncoderBackendChoice::automatic: break;
    }
    return {EncoderBackend::vaapi, EncoderBackend::nvenc, softwareFor(codec)};
}

std::string_view displayName(EncoderBackend backend) {
    switch (backend) {
        case EncoderBackend::libx264: return "libx264";
        case EncoderBackend::libx264Avcodec: return "libx264-avcodec";
        case EncoderBackend::libx265: return "libx265";
        case EncoderBackend::vaapi: return "vaapi";
        case EncoderBackend::nvenc: return "nvenc";
    }
    // Reached only by a value outside the enumerators.
    return "libx264";
}

std::variant<std::unique_ptr<CodecSession>, int> open(const CodecSessionConfig& config) {
    if (config.backend == EncoderBackend::libx264) {
        auto opened = X264Session::open(config);
        if (auto* status = std::get_if<int>(&opened)) return *status;
        return std::unique_ptr<CodecSession>(std::get<std::unique_ptr<X264Session>>(std::move(opened)));
    }
    auto opened = AvCodecSession::open(config);
    if (auto* status = std::get_if<int>(&opened)) return *status;
    return std::unique_ptr<CodecSession>(std::get<std::unique_ptr<AvCodecSession>>(std::move(opened)));
}

std::variant<std::unique_ptr<CodecSession>, int> openFirstWorking(CodecSessionConfig config,
                                                                  EncoderBackendChoice choice) {
    // Set to -1 when a probe opens but yields no packet, since no codec status exists for that
    // case.
    int lastStatus = -1;
    for (EncoderBackend backend : candidates(choice, config.codec)) {
        config.backend = backend;
        if (isHardware(backend)) {
            // The probe session has ended its stream; the real one starts clean.
            auto probe = open(config);
            if (auto* status = std::get_if<int>(&probe)) {
                lastStatus = *status;
                continue;
            }
            if (!encodesTestFrame(*std::get<std::unique_ptr<CodecSession>>(probe))) {
                lastStatus = -1;
                continue;
            }
        }
        // The probe session belonged to the block above and is closed before this second open,
        // which is the session returned.
        auto opened = open(config);
        if (std::holds_alternative<std::unique_ptr<CodecSession>>(opened)) return opened;
        lastStatus = std::get<int>(opened);
    }
    return lastStatus;
}

}  // namespace telvoria::EncoderBackends
