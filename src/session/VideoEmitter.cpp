/*
 * Turns encoded access units into protocol datagrams and hands them to the session router. Both
 * entry points only post to emitQueue_, so route_, mailbox_, frameId_ and lastLatencyLog_ are
 * touched from that queue alone. Frames handled before attach's task runs find no route, so they
 * are packetized but not sent. Each frame's total datagram bytes go to the run mailbox as
 * FrameSent.
 */
#include "session/VideoEmitter.h"

#include <cstdio>

#include "core/Check.h"
#include "core/Log.h"
#include "protocol/VideoPacketizer.h"

namespace telvoria {

void VideoEmitter::attach(std::weak_ptr<SessionRouter> route, std::weak_ptr<RunMailbox> mailbox) {
    std::weak_ptr<VideoEmitter> weak = weak_from_this();
    emitQueue_->post([weak, route = std::move(route), mailbox = std::move(mailbox)] {
        auto self = weak.lock();
        if (!self) return;
        self->route_ = route;
        self->mailbox_ = mailbox;
    });
}

void VideoEmitter::frameEncoded(EncodedAccessUnit unit) {
    std::weak_ptr<VideoEmitter> weak = weak_from_this();
    emitQueue_->post([weak, unit = std::move(unit)] {
        if (auto self = weak.lock()) self->emitVideo(unit);
    });
}

void VideoEmitter::emitVideo(const EncodedAccessUnit& unit) {
    TELVORIA_DCHECK_RUN_ON(emitQueue_);
    // frameId_ is 32 bits and is printed with %u.
    ++frameId_;  // wraps on 32 bits
    const MonoTime sendTime = clock_->now();
    // Three spans in milliseconds: capture to encoder submission, time inside the encoder, and
    // encoder output to now. A line is logged only when the first two together or the third exceed
    // 50 ms, and at most once per kLatencyLogSpacing.
    const double capToEnc = millis(unit.submitTime - unit.captureTime);
    const double encOut = millis(unit.encodeTime - unit.submitTime);
    const double encToSnd = millis(sendTime - unit.encodeTime);
    if ((capToEnc + encOut > 50 || encToSnd > 50) && sendTime - lastLatencyLog_ > kLatencyLogSpacing) {
        lastLatencyLog_ = sendTime;
        char line[160];
        std::snprintf(line, sizeof line, "Telvoria LAT>50 cap→enc=%.1f enc→out=%.1f enc→snd=%.1f", capToEnc, encOut, encToSnd);
        Log::line(line);
    }
    VideoPacketizer::FrameInfo info;
    info.frameId = frameId_;
    info.timestampUs = wireMicros(unit.captureTime);
    info.width = uint16_t(unit.width);
    info.height = uint16_t(unit.height);
    info.isKeyframe = unit.keyframe;
    // Keyframes carry the codec configuration, so hasConfig follows keyframe.
    info.hasConfig = unit.keyframe;
    info.dirtyRects = unit.dirty;
    info.encodeUs = wireMicros(unit.encodeTime);
    info.sendUs = wireMicros(sendTime);
    info.codec = unit.codec == CodecChoice::hevc ? TelvoriaProtocol::Codec::hevc : TelvoriaProtocol::Codec::h264;
    auto datagrams = std::make_shared<const std::vector<Datagram>>(VideoPacketizer::packets(unit.annexB, info));
    int64_t bytes = 0;
    for (const auto& d : *datagrams) bytes += int64_t(d.size());
    // Keyframes use kPaceKeyframeEvery both as the threshold and as the spacing. Other frames are
    // paced only above kPacedFrameDatagrams and are then spaced by kPaceEvery. The router gets 0
    // for an unpaced frame. pauses only feeds the log line; for example, 50 datagrams with every =
    // 8 gives (50-2)/8 = 6.
    const size_t every = unit.keyframe ? kPaceKeyframeEvery : kPaceEvery;
    const bool paced = datagrams->size() > (unit.keyframe ? kPaceKeyframeEvery : kPacedFrameDatagrams);
    const int pauses = paced ? int((datagrams->size() - 2) / every) : 0;
    if (auto route = route_.lock()) route->sendFrameToAll(datagrams, paced ? every : 0);
    // Logs one frame in 180, plus keyframes whose id is a multiple of 30.
    if (frameId_ % 180 == 0 || (unit.keyframe && frameId_ % 30 == 0)) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "Telvoria: emit frameId=%u key=%s frags=%zu bytes=%lld cap→enc=%.1f enc→out=%.1f enc→snd=%.1f paced=%d",
                      frameId_, unit.keyframe ? "true" : "false", datagrams->size(), (long long)bytes, capToEnc, encOut,
                      encToSnd, pauses);
        Log::line(line);
    }
    if (auto mailbox = mailbox_.lock()) mailbox->post(RunNotice::FrameSent{bytes});
}

}  // namespace telvoria
