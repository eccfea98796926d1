/*
 * Drives StreamSession through SessionFixture: a simulated clock, fake peers that exchange
 * protocol datagrams with the session, and fake capture, encoder, pointer, notifier and settings
 * objects. Each test starts a run, mostly with startRunning, then plays receiver messages or
 * capture events and checks log lines, status text, published state and what each peer received.
 * until and advanceUntil poll for a condition, while sim->advance moves timers such as the HELLO
 * repeat, the GOODBYE spacing and housekeeping. The areas covered run from host normalisation and
 * the main-thread checks through greeting, stopping, round trips and version checks to start
 * failures, volume, sound, junk datagrams and the DRM test mode.
 */
#include "SessionFixture.h"

#include "core/Check.h"
#include "support/Tone.h"

using namespace telvoria;
using namespace telvoria::test;

TEST(StreamSessionStatics, NormalizeHostsTrimsDropsEmptiesAndDuplicates) {
    EXPECT_EQ(StreamSession::normalizeHosts({" 10.0.0.5\n", "10.0.0.5", "", "  ", "tv.local", "TV.local"}),
              (std::vector<std::string>{"10.0.0.5", "tv.local", "TV.local"}));
}

// The session's start and stop belong to the main thread; called from any
// other thread (here the test's own, outside every queue) they stop the
// program in the builds that keep the run-on checks.
TEST_F(SessionFixture, MainThreadMethodsRefuseAnotherThread) {
#if defined(TELVORIA_DCHECKS) && TELVORIA_DCHECKS
    // The threadsafe style runs each death statement in a freshly started copy of the test binary
    // instead of a plain fork, as gtest advises when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(session->stop(StopReason::user()), "expected to run on queue main, running on no queue");
    EXPECT_DEATH(session->start({"127.0.0.2"}, 1920, 1080, RunSource::screen, DisplayFitMode::fit), "expected to run on queue main");
#else
    GTEST_SKIP() << "run-on checks are compiled out of release builds";
#endif
}

// Two receivers are greeted every 0.5 s until one answers; the answer to HELLO goes only to that
// receiver, while HELLO stops for both.
TEST_F(SessionFixture, HelloRepeatsUntilTheFirstAnswerAndWelcomeGoesToTheAnswererOnly) {
    start({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(until([&] { return running(); }));
    EXPECT_TRUE(seen(L10n::format("status_sending_n", {"2"})));
    ASSERT_TRUE(expect(peerA, ControlSubtype::hello));
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));
    sim->advance(500ms);
    ASSERT_TRUE(expect(peerA, ControlSubtype::hello)) << "HELLO repeats every 0.5 s";
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));

    // A CAPS reply counts as the first answer and carries the device id later read from
    // hostDeviceIds.
    ASSERT_TRUE(peerA.replyToLast(P::buildCaps("tv-salon", 1)));
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: receiver answered — force IDR"); }));
    ASSERT_TRUE(until([&] { return !session->state().hostDeviceIds.get().empty(); }));
    // WELCOME (from the receiving queue) and SET_CURSOR_SCALE (from the main
    // thread) may come in either order.
    const std::vector<P::SenderControl> got = sentSoFar(peerA);
    // Searches all messages received so far, so the order between WELCOME and SET_CURSOR_SCALE
    // does not matter.
    auto find = [&](ControlSubtype t) {
        return std::find_if(got.begin(), got.end(), [t](const P::SenderControl& m) { return m.subtype == t; });
    };
    auto welcome = find(ControlSubtype::welcome);
    ASSERT_NE(welcome, got.end());
    EXPECT_EQ(welcome->protocolVersion, 2);
    EXPECT_EQ(welcome->minPeerVersion, 1);
    EXPECT_EQ(welcome->text, "1.2.3");
    auto scale = find(ControlSubtype::setCursorScale);
    ASSERT_NE(scale, got.end());
    EXPECT_EQ(scale->cursorScalePercent, 100);
    EXPECT_EQ(session->state().hostDeviceIds.get().at("127.0.0.2"), "tv-salon");
    auto setVolume = find(ControlSubtype::setVolume);
    ASSERT_NE(setVolume, got.end()) << "the remembered volume is pushed";
    EXPECT_EQ(setVolume->gain, 100);
    EXPECT_FALSE(setVolume->flag);
    EXPECT_TRUE(until([&] { return log.contains("Telvoria: IDR deferred (caps) — waiting next capture"); }));

    // sentSoFar counts only what arrived since the peer was last read, so each 2 s window is
    // checked on its own.
    sim->advance(2s);
    EXPECT_EQ(sentSoFar(peerB, ControlSubtype::welcome), 0);
    sim->advance(2s);
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::hello), 0) << "one answer stops HELLO for every receiver";
    EXPECT_EQ(sentSoFar(peerB, ControlSubtype::hello), 0);
}

// The duplicate and empty hosts are removed before the status is worded, so it says 2 receivers,
// not 4.
TEST_F(SessionFixture, HostsAreNormalisedAndStatusFollowsTheTransports) {
    start({" 127.0.0.2 ", "127.0.0.2", "", "127.0.0.3"});
    EXPECT_EQ(sessionHosts(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "Connecting to 2 receivers…");
    ASSERT_TRUE(until([&] { return running(); }));
    // "Connecting…" only until the transports are ready, never over the
    // sending status.
    allReady();
    EXPECT_EQ(statuses.back(), L10n::format("status_sending_n", {"2"}));

    stop(StopReason::user());
    sim->advance(250ms);
    ASSERT_TRUE(until([&] { return !stopping(); }));
    // Started again after the previous stop ended, a single host gives the per-host connecting
    // status.
    start({"127.0.0.2"});
    EXPECT_EQ(session->state().status.get(), L10n::format("status_connecting_host", {"127.0.0.2"}));
}

// Status becomes ready and running turns false at once, while the GOODBYEs and the teardown follow
// on the clock.
TEST_F(SessionFixture, UserStopSendsThreeGoodbyesTwoAtOnceAndOneAfter200ms) {
    startRunning();
    stop(StopReason::user());
    EXPECT_TRUE(log.contains("Telvoria: stop reason=user → GOODBYE"));
    EXPECT_EQ(session->state().status.get(), en("ready"));
    EXPECT_FALSE(running());
    ASSERT_TRUE(until([&] { return log.count("Telvoria: GOODBYE → 1 receiver(s)") == 2; }));
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::goodbye), 2);
    // At 199 ms the third GOODBYE has not gone; 1 ms later it has, and stopping stays true until
    // 50 ms more pass.
    sim->advance(199ms);
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::goodbye), 0);
    sim->advance(1ms);
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::goodbye), 1);
    EXPECT_TRUE(stopping());
    sim->advance(50ms);
    ASSERT_TRUE(until([&] { return !stopping(); }));
    // After the stop ends, the transports are gone, the encoder invalidated, the capture stopped
    // and the pointer tracker no longer monitoring.
    EXPECT_TRUE(sessionTransports().empty());
    EXPECT_TRUE(encoders->lastEncoder()->invalidated());
    EXPECT_TRUE(captures->lastCapture()->stopped);
    EXPECT_FALSE(pointers->lastSource->monitoring()) << "the pointer tracker is stopped";
}

TEST_F(SessionFixture, ReceiverGoodbyeOrPreemptionStopsWithoutGoodbyeBack) {
    struct Case {
        Bytes message;
        const char* logLine;
        const char* finalStatus;
    };
    for (const Case& c : {Case{P::buildGoodbye(1), "Telvoria: GOODBYE from TV 127.0.0.2 → stop", "ready"},
                          Case{P::buildPreempted(1), "Telvoria: PREEMPTED from TV 127.0.0.2 → stop", "status_preempted"}}) {
        // One loop runs both cases; log.clear at the end keeps the second case's log checks from
        // seeing the first's lines.
        SCOPED_TRACE(c.logLine);
        startRunning();
        const auto transports = sessionTransports();
        ASSERT_TRUE(peerA.replyToLast(P::buildHelloReply(1)));  // only a receiver that answered can leave
        ASSERT_TRUE(peerA.replyToLast(c.message));
        ASSERT_TRUE(until([&] { return !running() && !stopping(); }));
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_EQ(session->state().status.get(), en(c.finalStatus));
        sim->advance(1s);
        EXPECT_FALSE(log.contains("Telvoria: GOODBYE →"));
        // Flushing the transports before counting makes sure no GOODBYE back is still queued on
        // its way to the peer.
        flushed(transports);
        EXPECT_EQ(waiting(peerA, ControlSubtype::goodbye), 0);
        log.clear();
    }
}

// Of three round trips only the first is kept: 150 ms sets lastRTTMs, the 250 ms one leaves it at
// 150, and an echo shifted 5,000,000 µs ahead of the clock leaves it too.
TEST_F(SessionFixture, PongRoundTripsAreMeasuredAndSlowOrFutureEchoesIgnored) {
    startRunning();
    // Each round waits 1 s for the next PING, answers after age, and uses a HELLO reply as the
    // marker because messages from a peer are handled in order.
    auto roundTrip = [&](Duration age, int64_t echoShiftUs) {
        sim->advance(1s);
        auto ping = expect(peerA, ControlSubtype::ping);
        EXPECT_TRUE(ping);
        EXPECT_EQ(ping->value, ping->headerTimestampUs);
        sim->advance(age);
        peerA.replyToLast(P::buildPong(ping->value + uint64_t(echoShiftUs), 0));
        peerA.replyToLast(P::buildHelloReply(0));  // a marker that the PONG has been handled
        EXPECT_TRUE(until([&] { return log.count("receiver answered") > 0; }));
        log.clear();
    };
    roundTrip(150ms, 0);
    ASSERT_TRUE(until([&] { return session->state().lastRTTMs.get() == 150.0; }));
    roundTrip(250ms, 0);
    roundTrip(10ms, 5'000'000);  // an echo from the future
    sim->runUntilIdle();
    EXPECT_EQ(session->state().lastRTTMs.get(), 150.0);
}

// A PING from one receiver gets its PONG at every enabled destination, each echoing the same 4242.
TEST_F(SessionFixture, ReceiverPingIsAnsweredToEveryEnabledDestination) {
    start({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(until([&] { return running(); }));
    ASSERT_TRUE(expect(peerA, ControlSubtype::hello));
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));
    peerA.replyToLast(P::buildPing(4242));
    for (FakePeer* peer : {&peerA, &peerB}) {
        auto pong = expect(*peer, ControlSubtype::pong);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->value, 4242u);
    }
}

// Each round waits kAnswerRepeatWindow so the second PEER_HELLO is handled instead of ignored;
// UPDATE_REQUIRED is sent both times, but the notifier shows only once per receiver.
TEST_F(SessionFixture, OutdatedReceiverIsAskedToUpdateAndTheUserToldOnce) {
    start({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(until([&] { return running(); }));
    ASSERT_TRUE(expect(peerA, ControlSubtype::hello));
    ASSERT_TRUE(expect(peerB, ControlSubtype::hello));
    for (int round = 0; round < 2; ++round) {
        sim->advance(ControlPlane::kAnswerRepeatWindow);  // a repeat within it would be ignored
        peerA.replyToLast(P::buildPeerHello(0, 1, "0.0.9", 1920, 1080, 1));
        auto update = expect(peerA, ControlSubtype::updateRequired);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->text, "0.1.0");
        EXPECT_EQ(update->message, "Update Telvoria on this TV");
        // The user is told (or not) right after the answer, on the transport's queue.
        flushed({transportTo("127.0.0.2")});
        EXPECT_EQ(notifier->shown.size(), 1u) << "round " << round;
    }
    EXPECT_TRUE(log.contains("Telvoria PEER_HELLO from 127.0.0.2 pv=0 minPeer=1 app=0.0.9 panel=1920×1080"));
    // With an empty app version the notice body names the host instead, so the second notice reads
    // 127.0.0.3.
    peerB.replyToLast(P::buildPeerHello(0, 1, "", 1280, 720, 1));
    ASSERT_TRUE(expect(peerB, ControlSubtype::updateRequired));
    ASSERT_TRUE(until([&] { return notifier->shown.size() == 2; }));
    EXPECT_EQ(notifier->shown[0], en("tv_update_needed_title") + "|" + L10n::format("tv_update_needed_body", {"0.0.9"}));
    EXPECT_EQ(notifier->shown[1], en("tv_update_needed_title") + "|" + L10n::format("tv_update_needed_body", {"127.0.0.3"}));
    // The encode width follows the larger panel, 1920 from A, while the control plane holds 720
    // from B.
    EXPECT_EQ(sessionRun()->video().outWidth(), 1920) << "the larger panel sets the encode size";
    EXPECT_EQ(sessionRun()->control().peerPanelHeight(), 720);
}

TEST_F(SessionFixture, StartFailuresShowTheirStatusThenStop) {
    struct Case {
        const char* name;
        std::optional<int32_t> encoderStatus;
        std::optional<CaptureError> captureError;
        std::string failureStatus;
        bool showsTheAccessHint;
    };
    // The access hint depends only on the capture error kind; the third case has refusal-like
    // words but kind sessionFailed, so it gets the generic error status.
    const Case cases[] = {
        {"encoder", -22, std::nullopt, L10n::format("status_error", {"createFailed(-22)"}), false},
        {"X authorisation", std::nullopt, CaptureError{CaptureError::Kind::accessDenied, "X display refused us"},
         en("status_screen_perm"), true},
        // Words that sound like a refusal do not make one: the kind decides.
        {"other failure", std::nullopt, CaptureError{CaptureError::Kind::sessionFailed, "not authorized? refused!"},
         L10n::format("status_error", {"not authorized? refused!"}), false},
    };
    // Each case sets its own failure injections and clears the statuses, and waits for the stop to
    // end, so cases do not leak into one another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        encoders->failWithStatus = c.encoderStatus;
        captures->startError = c.captureError;
        statuses.clear();
        start({"127.0.0.2"});
        ASSERT_TRUE(until([&] { return !statuses.empty() && statuses.back() == en("ready"); }));
        ASSERT_GE(statuses.size(), 3u);
        // The failure status must be the second to last, directly before the stop's own ready
        // status.
        EXPECT_EQ(statuses[statuses.size() - 2], c.failureStatus) << "the failure shows before the stop's own status";
        EXPECT_FALSE(running());
        EXPECT_EQ(log.contains("Telvoria: screen access — how to grant it"), c.showsTheAccessHint);
        EXPECT_TRUE(log.contains("Telvoria start failed: "));
        EXPECT_TRUE(log.contains("Telvoria: stop reason=start-error: "));
        sim->advance(1s);
        ASSERT_TRUE(until([&] { return !stopping(); }));
        EXPECT_FALSE(running());
        log.clear();
    }
}

// A capture error stops the run with the capture-failed status, without marking content protected
// or sending a content notice.
TEST_F(SessionFixture, CaptureErrorStopsWithTheCaptureFailedStatusAndNoContentNotice) {
    startRunning();
    auto capture = captures->lastCapture();
    ASSERT_TRUE(capture->hasSink());
    capture->onError(CaptureError{CaptureError::Kind::connectionLost, "X connection broke"});
    ASSERT_TRUE(until([&] { return !running(); }));
    EXPECT_TRUE(log.contains("Telvoria capture stopped — connection lost: X connection broke"));
    EXPECT_TRUE(log.contains("Telvoria: stop reason=capture: X connection broke → GOODBYE"));
    EXPECT_EQ(session->state().status.get(), L10n::format("status_capture_failed", {"X connection broke"}));
    EXPECT_FALSE(session->state().contentProtected.get());
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::contentNotice), 0);
}

// With the test pattern the first answer starts the encode of the pattern as a keyframe; a later
// answer after the repeat window forces one IDR at once, and CAPS within 300 ms of it adds none.
TEST_F(SessionFixture, TestPatternStartsWithTheFirstAnswerAndLaterAnswersForceAnIdr) {
    start({"127.0.0.2"}, /*testPattern=*/true);
    // The start waits for a ready transport, looking every 20 ms of simulated time.
    ASSERT_TRUE(advanceUntil([&] { return running(); }, 20ms, 3s));
    // A single bitrate of 18,000,000 is set for the pattern run.
    EXPECT_EQ(encoders->bitrates, (std::vector<int>{18'000'000}));
    ASSERT_TRUE(expect(peerA, ControlSubtype::hello));
    peerA.replyToLast(P::buildHelloReply(1));
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: encode() submitted keyframe"); }));
    EXPECT_TRUE(log.contains("Telvoria: receiver answered — start test pattern encode"));
    EXPECT_TRUE(log.contains("Telvoria: test pattern NV12 3840x2160 ok — encoding…"));
    auto calls = encoders->lastEncoder()->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].width, 3840);
    EXPECT_TRUE(calls[0].keyframe);

    sim->advance(ControlPlane::kAnswerRepeatWindow);
    peerA.replyToLast(P::buildHelloReply(1));
    ASSERT_TRUE(until([&] { return log.contains("Telvoria: IDR now (caps)"); }));
    peerA.replyToLast(P::buildCaps("tv-1", 1));  // within 300 ms: merged
    ASSERT_TRUE(until([&] { return log.count("Telvoria: receiver answered — force IDR") == 2; }));
    auto all = encoders->lastEncoder()->calls();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const EncodeCall& c) { return c.keyframe; }), 2)
        << "the pattern once, then one immediate IDR of it; the merged request adds none";
    EXPECT_EQ(log.count("Telvoria: receiver answered — start test pattern encode"), 1u);
}

TEST_F(SessionFixture, ControlHandOversReachThePointerAndTheVolume) {
    // The stored volume 30 with the flag set is pushed when CAPS names dev-1, and stays
    // unconfirmed until acknowledged.
    VolumeStore::save(*settings, "dev-1", {30, true});
    startRunning();
    peerA.replyToLast(P::buildCaps("dev-1", 1));
    ASSERT_TRUE(until([&] { return session->state().volumeUnconfirmed.get().count("dev-1") == 1; }));
    auto pushed = expect(peerA, ControlSubtype::setVolume);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->gain, 30);
    EXPECT_TRUE(pushed->flag);
    peerA.replyToLast(P::buildSetVolumeAck(40, true, 1));
    peerA.replyToLast(P::buildCursorShapeRequest(1));
    // Every datagram received while waiting is scanned, since the cursor shape may come before the
    // acknowledgement is handled.
    bool shapeAgain = false;
    ASSERT_TRUE(until([&] {
        while (auto bytes = peerA.receive()) {
            shapeAgain = shapeAgain || (*bytes)[5] == uint8_t(P::DatagramType::cursorShape);
        }
        return session->state().volumeUnconfirmed.get().empty() && shapeAgain;
    }));
    // The acknowledgement's values, 40 with the flag set, replace the pushed 30 as the device's
    // volume.
    EXPECT_EQ(session->state().volumeByDevice.get().at("dev-1"), (TVVolume{40, true}));
    sim->advance(2s);
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::setVolume), 0) << "acknowledged: no retry";

    // setVolume is called on the main thread, as the session requires.
    onMain([&] { session->setVolume("127.0.0.2", 55, false); });
    auto set = expect(peerA, ControlSubtype::setVolume);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->gain, 55);
    // Stopping clears the per-device maps in the published state, while the store keeps the last
    // change, 55 without the flag.
    stop(StopReason::user());
    EXPECT_TRUE(session->state().volumeByDevice.get().empty());
    EXPECT_TRUE(session->state().volumeUnconfirmed.get().empty());
    EXPECT_EQ(VolumeStore::load(*settings, "dev-1"), (TVVolume{55, false})) << "the store keeps the last change";
}

TEST_F(SessionFixture, SoundFromTheCaptureReachesTheReceivers) {
    startRunning();
    EXPECT_TRUE(captures->captureAudio);
    auto capture = captures->lastCapture();
    ASSERT_TRUE(capture && capture->hasSink());
    // One 20 ms tone block yields two audio datagrams with consecutive frameIds and the same
    // timestamp; the byte collected as resets is 1 on the first and 0 on the second.
    const auto tone = test::stereoTone(1000, 0.5, 960);  // 20 ms
    capture->onAudio(tone.data(), tone.size(), MediaTime{});
    std::vector<P::Header> audio;
    std::vector<uint8_t> resets;
    for (const auto& bytes : rawSoFar(peerA)) {
        auto header = P::readHeader(bytes);
        if (header && header->type == uint8_t(P::DatagramType::audio)) {
            audio.push_back(*header);
            resets.push_back(bytes[27]);
        }
    }
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[1].frameId, audio[0].frameId + 1);
    EXPECT_EQ(audio[0].timestampUs, audio[1].timestampUs);
    EXPECT_EQ(resets, (std::vector<uint8_t>{1, 0}));
    EXPECT_TRUE(log.contains("Telvoria audio emit n=1 frameId=1 "));
}

struct SoundOffFixture : SessionFixture {
    SoundOffFixture() { soundOff = true; }
};

// With sound off the capture is opened without audio, a delivered tone produces no audio datagram,
// and no setting key is written.
TEST_F(SoundOffFixture, SoundOffForThisRunCapturesAndSendsNothingAndStoresNothing) {
    startRunning();
    EXPECT_FALSE(session->state().audioEnabled.get());
    EXPECT_FALSE(captures->captureAudio) << "no encoder and no protected-content test: no sound capture";
    auto capture = captures->lastCapture();
    ASSERT_TRUE(capture);
    const auto tone = test::stereoTone(1000, 0.5, 960);
    capture->onAudio(tone.data(), tone.size(), MediaTime{});
    for (const auto& bytes : rawSoFar(peerA)) {
        auto header = P::readHeader(bytes);
        ASSERT_TRUE(header);
        EXPECT_NE(header->type, uint8_t(P::DatagramType::audio));
    }
    EXPECT_FALSE(settings->contains("audio.sendEnabled"));
}

// Housekeeping runs within each 30 s step: 2,000,000 frames are kept along with the 99 bytes,
// while 2,000,001 resets both counters to 0.
TEST_F(SessionFixture, HousekeepingResetsCountersAboveTwoMillionFrames) {
    startRunning();
    for (int64_t frames : {2'000'000, 2'000'001}) {
        session->state().framesSent.set(frames);
        session->state().bytesSent.set(99);
        sim->advance(30s);
        EXPECT_EQ(session->state().framesSent.get(), frames > 2'000'000 ? 0 : frames);
        EXPECT_EQ(session->state().bytesSent.get(), frames > 2'000'000 ? 0 : 99);
    }
}

// A start asked for during a stop is deferred: the status stays ready until the old run's third
// GOODBYE has been logged.
TEST_F(SessionFixture, StartDuringAStopWaitsForTheStopToFinish) {
    startRunning();
    stop(StopReason::user());
    start({"127.0.0.2"});
    EXPECT_EQ(session->state().status.get(), en("ready")) << "the new run has not begun yet";
    ASSERT_TRUE(until([&] { return log.count("Telvoria: GOODBYE → 1 receiver(s)") == 2; }));
    sim->advance(250ms);
    ASSERT_TRUE(until([&] { return running(); }));
    // The new run starts (its encoder, then its HELLO) after the old one's last GOODBYE.
    const auto lines = log.lines();
    std::vector<size_t> byes;
    std::optional<size_t> stopAt, newEncoderAt;
    // Positions are taken after the stop line, so the third GOODBYE must come before the first
    // encoder-ready line of the new run.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Telvoria: stop reason=user") == 0) stopAt = i;
        if (stopAt && lines[i] == "Telvoria: GOODBYE → 1 receiver(s)") byes.push_back(i);
        if (stopAt && !newEncoderAt && lines[i].find("Telvoria encoder ready") == 0) newEncoderAt = i;
    }
    ASSERT_EQ(byes.size(), 3u);
    ASSERT_TRUE(newEncoderAt);
    EXPECT_LT(byes.back(), *newEncoderAt);
    EXPECT_TRUE(expect(peerA, ControlSubtype::hello)) << "the new run greets the receiver";
    EXPECT_EQ(sessionTransports().size(), 1u);
}

TEST_F(SessionFixture, BadDatagramsAreDroppedWithoutALogLineOrAChange) {
    startRunning();
    sim->runUntilIdle();
    const auto before = log.lines().size();
    const auto statusBefore = session->state().status.get();
    // A fixed seed of 7 makes the 300 random datagrams the same on every run.
    std::mt19937 rng(7);
    std::vector<Bytes> junk = {{}, {0x51}, Bytes(24, 0), P::buildPong(1, 2), P::buildWelcome("x", 1)};
    junk.back().resize(24);
    Bytes foreign = P::buildGoodbye(1);
    foreign[0] ^= 0xFF;
    junk.push_back(foreign);
    Bytes shortPong = P::buildPong(1, 2);
    shortPong.resize(40);
    junk.push_back(shortPong);
    junk.push_back(Bytes(1400, 0xEE));
    // Sizes run from 0 to 79 bytes; on even rounds those of 25 bytes or more get a control header,
    // so the subtype byte is reached.
    for (int i = 0; i < 300; ++i) {
        Bytes random(size_t(rng() % 80));
        for (auto& b : random) b = uint8_t(rng());
        if (i % 2 == 0 && random.size() >= 25) {
            P::writeHeader(random.data(), P::DatagramType::control, 0, 0, 1, 0);
            random[24] = uint8_t(rng() % 22);
            if (random[24] == 7 || random[24] == 20 || random[24] == 1 || random[24] == 2 || random[24] == 17 ||
                random[24] == 3 || random[24] == 4) {
                random[24] = 9;  // keep valid messages out of the junk
            }
        }
        junk.push_back(std::move(random));
    }
    for (const auto& j : junk) peerA.replyToLast(j);
    // A valid PONG last, as a marker that the junk has been handled.
    peerA.replyToLast(P::buildPong(wireMicros(sim->now()) - 5000, 0));
    // The marker PONG echoes a time 5000 µs old, so an RTT of exactly 5.0 ms shows it was handled
    // after all the junk.
    ASSERT_TRUE(until([&] { return session->state().lastRTTMs.get() == 5.0; }));
    // No junk datagram adds a log line, stops the run or changes the status.
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_TRUE(running());
    EXPECT_EQ(session->state().status.get(), statusBefore);
}

namespace {
struct DrmTestFixture : SessionFixture {
    DrmTestFixture() { drmTestVariable = "1"; }
};

// A bright desktop with a flat black 16:9 video in the middle.
FramePtr desktopWithBlackVideo(bool videoShown) {
    auto f = Frame::create(1920, 1080, PixelFormat::nv12VideoRange);
    auto y = f->mutablePlane(0);
    for (int r = 0; r < y.height; ++r) {
        for (int x = 0; x < y.width; ++x) {
            const bool inVideo = videoShown && x >= 192 && x < 1728 && r >= 108 && r < 972;
            y.row(r)[x] = inVideo ? 16 : uint8_t(180 + (x * 7 + r * 3) % 60);
        }
    }
    auto c = f->mutablePlane(1);
    // Each chroma row fills width × 2 bytes, covering both interleaved NV12 chroma values, with
    // 128 for neutral colour.
    for (int r = 0; r < c.height; ++r) std::fill(c.row(r), c.row(r) + c.width * 2, 128);
    return f;
}
}  // namespace

// Four seconds of blanked video make the session publish protected content and its status; three
// seconds of normal desktop clear it, and the test mode sends no notice either way.
TEST_F(DrmTestFixture, TestModeDetectsBlankedVideoAndPublishesIt) {
    EXPECT_TRUE(session->state().drmTestEnabled.get());
    startRunning();
    EXPECT_TRUE(log.contains("Telvoria DRM_TEST on — detection grid 64×36 + overlay (pointer not in the capture)"));
    EXPECT_TRUE(captures->captureAudio) << "the detector listens to the sound";
    auto capture = captures->lastCapture();
    auto deliver = [&](bool videoShown, Duration forHowLong) {
        // A frame every 100 ms of simulated time, with a PONG every 500 ms so the receiver stays
        // live.
        for (Duration t{0}; t < forHowLong; t += 100ms) {
            // The receiver keeps answering, as a live one does.
            if (t % 500ms == Duration{0}) peerA.replyToLast(P::buildPong(wireMicros(sim->now()), 0));
            capture->onFrame(desktopWithBlackVideo(videoShown), MediaTime{0, 60}, {});
            sim->advance(100ms);
        }
    };
    deliver(true, 4s);
    ASSERT_TRUE(until([&] { return session->state().contentProtected.get(); }));
    EXPECT_EQ(session->state().status.get(), en("status_protected"));
    deliver(false, 3s);
    ASSERT_TRUE(until([&] { return !session->state().contentProtected.get(); }));
    EXPECT_EQ(session->state().status.get(), en("status_sending"));
    EXPECT_EQ(sentSoFar(peerA, ControlSubtype::contentNotice), 0) << "the test mode sends no notice";
}
