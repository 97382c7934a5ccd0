// A hosted call's media on the real road: ffmpeg publishes the guest's Opus tone as
// "conversation/<request id>" into the SRT relay stand-in, the camera's call media reads it and
// plays it through the echo-cancelled call audio on a private PipeWire's default devices, and
// pw-record hears it on the default sink's monitor at its frequency; the call audio's
// microphone reaches the live stream in its place of the raw one until the call ends.
#include "Velmora/control/CameraCallMedia.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/MainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/CallVoices.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/control/FakeCaptureContext.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/srt/SRTRelay.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::waitUntil;

const std::string guestRequest = "5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(CameraCallMediaPipeWire, TheGuestsToneComesOutOfTheDefaultOutput)
{
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    for (const char* program : {"ffmpeg", "pw-record"})
        if (!test::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    auto started = test::SRTRelay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message;
    std::unique_ptr<test::SRTRelay> relay = std::move(started.value());
    test::TemporaryDirectory dir;
    test::LogCapture logs;

    // pw-record on the default sink's monitor, listening before anything plays.
    const auto file = (dir / "heard.wav").string();
    const int recorder = test::startProcess({"pw-record", "--target", test::PrivatePipeWire::sinkName, "-P",
                                             "{ stream.capture.sink=true }", "--rate", "48000", "--channels", "1",
                                             "--format", "s16", file},
                                            pipewire.environment());
    ASSERT_GT(recorder, 0);
    ASSERT_TRUE(pipewire.waitForNode("pw-record"));
    ASSERT_TRUE(waitUntil([&] { return test::readFile(file).size() > 44; }, std::chrono::seconds(60)));

    // The guest publishes its tone (in real time) under its request id.
    test::ChildProcess guest({"ffmpeg", "-nostdin", "-loglevel", "error", "-readrate", "1", "-f", "lavfi", "-i",
                              "sine=frequency=660:sample_rate=48000:duration=8,volume=4", "-ac", "1", "-c:a",
                              "libopus", "-b:a", "64k", "-frame_duration", "20", "-f", "mpegts",
                              "srt://127.0.0.1:" + std::to_string(relay->srtPort()) +
                                  "?streamid=publish:conversation/" + guestRequest + "&latency=120000&pkt_size=1316"});
    ASSERT_TRUE(waitUntil([&] { return relay->pathsList().find("conversation/" + guestRequest) != std::string::npos; },
                          std::chrono::seconds(60)));

    auto capture = std::make_shared<test::FakeCaptureContext>();
    CameraCallMedia::Environment environment;
    const std::uint16_t port = relay->srtPort();
    environment.makePlayer = [port](const std::string& path, CameraCallMedia::GuestSound output) {
        auto player = SRTPlayer::create("127.0.0.1", port, {"read:" + path}, 120000, std::move(output));
        player->start();
        return player;
    };
    auto media = CameraCallMedia::create(capture, environment);
    auto call = TwoWayCamera::create();
    media->install(call);
    auto channel = std::make_shared<test::FakeMessagingChannel>();
    call->open(channel, "cam-call", TwoWayConfiguration{"123456", "acme/cam-a", true, true, true, false}, "123456");
    call->setJoinsAllowed(true);
    channel->deliver(TwoWayCamera::conversationMessage,
                     {{"v", 1}, {"action", "request"}, {"id", guestRequest}, {"from", "guest-1"}, {"to", ""},
                      {"name", "Ann"}, {"camera", false}, {"code", "123456"}, {"ts", wallSeconds()}},
                     "guest-1");
    ASSERT_TRUE(call->acceptJoin());
    ASSERT_TRUE(call->beginCall());
    // The call audio opens off the main thread; the guest's player comes with its answer.
    ASSERT_TRUE(MainQueue::runUntil([&] { return call->player() != nullptr; }, std::chrono::seconds(30)));
    ASSERT_TRUE(media->audio()) << call->audioStatus;
    EXPECT_EQ(capture->duplexInput, std::vector<bool>{true});

    // Two seconds of the tone reach the recorder, however slowly the machine runs.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto heard = test::wavSamples(test::readFile(file));
            const auto start = test::firstLoud(heard, 0.2f);
            return start < heard.size() && heard.size() - start > 2 * 48000;
        },
        std::chrono::seconds(90)));
    test::stopProcess(recorder, 10);
    const auto heard = test::wavSamples(test::readFile(file));
    const auto start = test::firstLoud(heard, 0.2f);
    EXPECT_NEAR(test::toneFrequency(heard, start + 4800, start + 4800 + 48000), 660.0, 3.0);

    // The call audio's microphone went to the stream, not muted while the host speaks.
    ASSERT_TRUE(waitUntil([&] { return !capture->callAudioSoFar().empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(capture->callAudioSoFar().back().second);

    call->publishLeft();
    EXPECT_FALSE(media->audio());
    EXPECT_FALSE(call->player());
    EXPECT_EQ(capture->duplexInput, (std::vector<bool>{true, false}));
    media->uninstall();
}

} // namespace
} // namespace velmora
