// telvoria-tv: a Linux computer as the TV. It answers discovery and the
// protocol as a television does, shows the picture and the pointer in a
// window and plays the sound.
//
// Threads: the main thread (`telvoria-tv`) runs the sockets and the shared
// receiver core: reassembly, decoding, the pointer's state, the sound's
// decoding; `tv.screen` owns the window (TvScreen); `libpulse` plays the
// sound from the jitter buffer (PulsePlayback).

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "JitterBuffer.h"
#include "PulsePlayback.h"
#include "ReceiverEndpoint.h"
#include "ScreenFeed.h"
#include "TvOptions.h"
#include "TvScreen.h"
#include "core/L10n.h"
#include "core/Log.h"

using namespace telvoria;
using namespace telvoria::tv;

namespace {

// A sender silent this long gets the quiet notice over its last picture.
constexpr uint64_t kQuietNoticeUs = 3'000'000;

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return receiver::displayableText(name);
}

// Publishes the pointer as the core now has it; the shape is copied only
// when it changed.
class PointerPublisher {
public:
    explicit PointerPublisher(ScreenFeed& feed) : feed_(feed) {}

    void publish(const receiver::CursorSink& cursor) {
        PointerView view;
        view.position = cursor.lastPosition();
        view.scalePercent = cursor.scalePercent();
        if (view.position) {
            const bool stale = !shape_ || shape_->id != view.position->shapeId || shapesSeen_ != cursor.shapesReceived();
            if (stale) {
                const receiver::CursorShape* known = cursor.shape(view.position->shapeId);
                shape_ = known ? std::make_shared<const receiver::CursorShape>(*known) : nullptr;
                shapesSeen_ = cursor.shapesReceived();
            }
            view.shape = shape_;
        }
        feed_.publishPointer(std::move(view));
    }

private:
    ScreenFeed& feed_;
    std::shared_ptr<const receiver::CursorShape> shape_;
    int shapesSeen_ = -1;
};

void writeSummary(const receiver::ReceiverCore& core, const std::string& path) {
    const std::string text = core.summary().dump(2);
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary);
        out << text << "\n";
        if (!out.flush()) return;
    }
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parseTvOptions(std::vector<std::string>(argv + 1, argv + argc), hostName());
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "telvoria-tv: " << *error << "\n" << tvUsage();
        return 2;
    }
    TvOptions options = std::get<TvOptions>(parsed);
    if (options.receiver.help) {
        std::cout << tvUsage();
        return 0;
    }
    if (options.receiver.version) {
        std::cout << "telvoria-tv " << TELVORIA_VERSION << "\n";
        return 0;
    }

    asio::io_context io;
    ScreenFeed feed;
    const std::string address = addressToShow(options.receiver.bindAddress);
    TvScreen screen({options.windowed, options.receiver.name,
                     address.empty() ? std::string() : address + (options.receiver.port == 9400 ? "" : ":" + std::to_string(options.receiver.port)),
                     L10n::tr("tv_waiting"), L10n::tr("tv_quiet")},
                    feed);
    auto shown = screen.start([&io] { asio::post(io, [&io] { io.stop(); }); });
    if (auto* error = std::get_if<std::string>(&shown)) {
        std::cerr << "telvoria-tv: " << *error << "\n";
        return 1;
    }
    if (!options.panelGiven) {
        const auto size = std::get<TvScreen::Size>(shown);
        options.receiver.panelWidth = uint16_t(std::clamp(size.width, 320, 8192));
        options.receiver.panelHeight = uint16_t(std::clamp(size.height, 180, 8192));
    }

    receiver::ReceiverCore core(options.receiver);
    receiver::ReceiverEndpoint endpoint(io, core, options.receiver);
    JitterBuffer jitter;
    PulsePlayback playback(jitter);
    // Without a sound server the picture shows alone; one line says so, and
    // the server is looked for again every second.
    uint64_t lastSoundTryUs = 0;
    bool soundMissingSaid = false;
    auto trySound = [&](uint64_t nowUs) {
        lastSoundTryUs = nowUs;
        if (auto why = playback.start("Telvoria TV")) {
            if (!soundMissingSaid) Log::line("tv: no sound server (" + *why + "): the picture shows without sound");
            soundMissingSaid = true;
            return;
        }
        if (soundMissingSaid) Log::line("tv: sound server found: sound on");
        core.setSoundOutput([&jitter, &endpoint](const float* pcm, int frames) { jitter.push(pcm, frames, endpoint.nowUs()); });
    };
    trySound(endpoint.nowUs());
    std::vector<double> decodeMs;  // kept for the closing line; bounded like the core's statistics
    // The last two pictures, so that only what changed is drawn again.
    receiver::Nv12Picture current, previous;
    core.setOnPicture([&](const receiver::VideoDecoder& decoder, uint64_t decodeUs) {
        if (decodeMs.size() < receiver::VideoSink::kMaxFrameTimes) decodeMs.push_back(double(decodeUs) / 1000.0);
        if (!decoder.copyNv12(current)) return;
        const auto changed = changedArea(previous, current);
        std::swap(previous, current);
        if (changed) feed.publishPicture(previous, *changed);
    });
    PointerPublisher pointer(feed);
    endpoint.setAfterInput([&](uint64_t nowUs) {
        if (!playback.playing() && nowUs - lastSoundTryUs >= 1'000'000) trySound(nowUs);
        pointer.publish(core.cursor());
        feed.publishLink({core.currentPeer(), core.quietForUs(nowUs) >= kQuietNoticeUs});
    });
    if (auto error = endpoint.open()) {
        std::cerr << "telvoria-tv: " << *error << "\n";
        screen.requestClose();
        screen.join();
        return 1;
    }
    Log::line("tv: \"" + options.receiver.name + "\" shows a " + std::to_string(options.receiver.panelWidth) + "×" +
              std::to_string(options.receiver.panelHeight) + " panel; decoding in software (libavcodec)");

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code& ec, int) {
        if (!ec) io.stop();
    });
    asio::steady_timer durationTimer(io);
    if (options.receiver.durationSeconds) {
        durationTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*options.receiver.durationSeconds)));
        durationTimer.async_wait([&](const std::error_code& ec) {
            if (!ec) io.stop();
        });
    }
    io.run();

    // The sender stops at once instead of waiting for silence.
    if (auto bye = core.goodbye(endpoint.nowUs())) endpoint.send({*bye});
    endpoint.close();
    screen.requestClose();
    screen.join();
    playback.stop();
    core.finish();
    const auto summary = core.summary();
    std::sort(decodeMs.begin(), decodeMs.end());
    auto percentile = [&](double p) {
        return decodeMs.empty() ? 0.0 : decodeMs[std::min(decodeMs.size() - 1, size_t(p * double(decodeMs.size())))];
    };
    Log::line("tv: decode time median " + oneDecimal(percentile(0.5)) + " ms, p90 " +
              oneDecimal(percentile(0.9)) + " ms (software)");
    Log::line("tv: decoded " + std::to_string(summary["video"]["frames"].get<int>()) + " frames, showed " +
              std::to_string(screen.picturesShown()) + " pictures; sound " +
              std::to_string(summary["audio"]["packets"].get<int>()) + " packets, " + std::to_string(jitter.underruns()) +
              " underruns, jitter buffer at " + oneDecimal(jitter.targetMs()) + " ms");
    if (!options.receiver.summaryPath.empty()) writeSummary(core, options.receiver.summaryPath);
    return 0;
}
