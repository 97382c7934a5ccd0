// The watched program reaches the virtual devices as other apps see them: ffmpeg publishes
// colour bars and a 1 kHz tone into the relay stand-in, the player feeds decode-and-send, and
// on a private PipeWire with the camera service and the audio plug-in, GStreamer's
// pipewiresrc reads "Velmora Camera" and pw-record reads "Velmora Audio".
#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraAudioOutput.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"
#include "tests/media/PatternPublisher.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/audio/VirtualMicrophoneRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string cameraUID = VelmoraCameraDeviceDescriptor::compatibility().uid();

// The node id of `name` as pw-cli lists it, or empty.
std::string nodeID(test::PrivatePipeWire& pipewire, const std::string& name)
{
    auto dump = pipewire.run({"pw-cli", "ls", "Node"});
    std::istringstream lines(dump.out);
    std::string line, id;
    while (std::getline(lines, line)) {
        if (line.find("id ") != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos) {
            const auto start = line.find("id ") + 3;
            id = line.substr(start, line.find(',', start) - start);
        }
        if (line.find("node.name = \"" + name + "\"") != std::string::npos) return id;
    }
    return {};
}

// The recording's left channel as floats: ffmpeg reads whatever header pw-record wrote and
// keeps the first channel only.
std::vector<float> leftChannel(const fs::path& wav, const fs::path& raw)
{
    const auto converted = test::runProcess({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-af", "pan=mono|c0=c0",
                                             "-f", "f32le", "-ar", "48000", raw.string()},
                                            60);
    if (converted.exitCode != 0) return {};
    const auto bytes = test::readFile(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(VelmoraAVSendIntegration, ColourBarsAndToneLeaveTheVirtualDevices)
{
    for (const char* tool : {"ffmpeg", "gst-launch-1.0", "pw-record", "pw-cli"}) {
        if (!test::ChildProcess::available(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    test::VirtualMicrophoneRig rig;
    if (!rig.failure().empty()) {
        if (rig.missingPrograms()) GTEST_SKIP() << rig.failure();
        FAIL() << rig.failure();
    }
    test::ChildProcess::Options serviceOptions;
    serviceOptions.quiet = false;
    test::ChildProcess service({VELMORA_CAMERA_EXTENSION}, serviceOptions);
    ASSERT_TRUE(rig.pipewire().waitForNode(cameraUID));
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(runtime / "velmora-av" / "camera-sink.sock"); }));

    auto relay = test::SRTRelay::start({});
    ASSERT_TRUE(relay.ok()) << relay.error().message;
    auto publisher = test::publishPattern(**relay, "avfeed", 60);
    ASSERT_TRUE(publisher) << "ffmpeg did not publish into the relay";

    test::TemporaryDirectory files;
    UserDefaults settings(files / "defaults.json");
    VelmoraAVSend::Environment environment;
    environment.settings = &settings;
    auto send = VelmoraAVSend::make(environment);
    MainQueue::drain();
    send->start();
    ASSERT_TRUE(send->active()) << send->problem().value_or("");

    auto player = SRTPlayer::create("127.0.0.1", (*relay)->srtPort(), SRTPlayer::readStreamIDs("avfeed"), 120000,
                                    [send](const std::vector<std::int16_t>& pcm, int channels) {
                                        send->sendAudio(pcm, channels);
                                    });
    player->onDecodedVideo = [send](const SampleBufferRef& sample) { send->sendVideo(sample); };
    player->setOnSampleBuffer([](const SampleBufferRef&) {});
    player->start();

    // Sound: pw-record reads the microphone while the stream plays.
    const auto wav = files / "recorded.wav";
    const int recorder = test::startProcess({"pw-record", "--target", test::VirtualMicrophoneRig::nodeName, "--rate",
                                             "48000", "--channels", "2", "--format", "f32", wav.string()},
                                            rig.pipewire().environment());
    ASSERT_GT(recorder, 0);

    // Pictures: GStreamer reads the camera once the first frames flow (the producer chooses the
    // node's format with its first frame; a reader that connects before then may be left on the
    // format the node offered until that moment).
    const auto framesReceived = runtime / "velmora-av" / "io.velmora.av.state" / "bridge_frames_received";
    ASSERT_TRUE(test::waitUntil([&] {
        MainQueue::drain();
        std::ifstream in(framesReceived);
        long count = 0;
        return bool(in >> count) && count > 0;
    })) << "no frame reached the camera service";
    const std::string camera = nodeID(rig.pipewire(), cameraUID);
    ASSERT_FALSE(camera.empty());
    const auto frames = files / "frames.bgra";
    auto code = test::ChildProcess::run({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + camera, "num-buffers=45", "!",
                                         "videoconvert", "!", "video/x-raw,format=BGRA", "!", "filesink",
                                         "location=" + frames.string()},
                                        {}, 60s);
    MainQueue::drain();
    EXPECT_EQ(code, 0);
    test::stopProcess(recorder);

    player->stop();
    send->stop();
    send->waitForQueue();
    MainQueue::drain();
    EXPECT_EQ(send->problem(), std::nullopt);

    // The 640 x 360 bars fill the 1280 x 720 camera; each bar within a few codes.
    const std::size_t frameBytes = 1280 * 720 * 4;
    const auto bytes = test::readFile(frames);
    ASSERT_GE(bytes.size(), frameBytes * 2) << "fewer than two frames came out of the camera";
    // The last frames are the black ones of the stop; judge a frame from the middle.
    const std::size_t count = bytes.size() / frameBytes;
    const unsigned char* frame = bytes.data() + frameBytes * (count / 2);
    for (int bar = 0; bar < 7; ++bar) {
        const int x = int((bar + 0.5) * 1280 / 7), y = 200;
        const unsigned char* p = frame + (std::size_t(y) * 1280 + std::size_t(x)) * 4;
        const int* rgb = test::colourBars[bar];
        EXPECT_NEAR(p[2], rgb[0], 8) << "bar " << bar << " red";
        EXPECT_NEAR(p[1], rgb[1], 8) << "bar " << bar << " green";
        EXPECT_NEAR(p[0], rgb[2], 8) << "bar " << bar << " blue";
    }

    const auto left = leftChannel(wav, files / "recorded.raw");
    ASSERT_GT(left.size(), 48000u / 2) << "less than half a second was recorded";
    // The tone, at 1 kHz by the median distance between its rising zero crossings in the 20 ms
    // blocks that carry sound (before the stream starts, and wherever the ring ran dry on a busy
    // machine, the microphone is silent; the median is not moved by those gaps).
    constexpr std::size_t block = 960;
    std::size_t soundSamples = 0;
    std::vector<std::size_t> periods;
    constexpr std::size_t noCrossing = std::size_t(-1);
    std::size_t lastCrossing = noCrossing;
    for (std::size_t start = 0; start + block <= left.size(); start += block) {
        double energy = 0;
        for (std::size_t i = start; i < start + block; ++i) energy += double(left[i]) * left[i];
        if (std::sqrt(energy / block) < 0.02) {
            lastCrossing = noCrossing;
            continue;
        }
        soundSamples += block;
        for (std::size_t i = start + 1; i < start + block; ++i) {
            if (!(left[i - 1] < 0 && left[i] >= 0)) continue;
            if (lastCrossing != noCrossing) periods.push_back(i - lastCrossing);
            lastCrossing = i;
        }
    }
    ASSERT_GT(soundSamples, 48000u / 2) << "less than half a second of tone in the microphone";
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    EXPECT_NEAR(48000.0 / double(periods[periods.size() / 2]), test::toneHertz, 20);

    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// The helper crashes mid-stream and systemd starts it again: the microphone output must not
// go on as if it ran. It says what happened, reconnects, and the tone comes back out of the
// device as pw-record hears it.
TEST(VelmoraAVSendIntegration, TheMicrophoneComesBackWhenTheHelperIsKilledAndRestarted)
{
    for (const char* tool : {"ffmpeg", "pw-record"}) {
        if (!test::ChildProcess::available(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    test::VirtualMicrophoneRig rig;
    if (!rig.failure().empty()) {
        if (rig.missingPrograms()) GTEST_SKIP() << rig.failure();
        FAIL() << rig.failure();
    }
    auto output = VelmoraAudioOutput::make(VelmoraCameraDestination::compatibility);
    std::mutex mutex;
    std::vector<std::optional<std::string>> statuses;
    output->setOnStatusChange([&](const std::optional<std::string>& status) {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
    });
    auto lastStatus = [&] {
        std::lock_guard lock(mutex);
        return statuses.empty() ? std::optional<std::string>() : statuses.back();
    };
    ASSERT_TRUE(output->start().ok());
    ASSERT_EQ(output->transport(), VelmoraAudioOutput::Transport::helper);

    test::TemporaryDirectory files;
    const auto wav = files / "recorded.wav";
    const int recorder = test::startProcess({"pw-record", "--target", test::VirtualMicrophoneRig::nodeName, "--rate",
                                             "48000", "--channels", "2", "--format", "f32", wav.string()},
                                            rig.pipewire().environment());
    ASSERT_GT(recorder, 0);
    // The tone in 20 ms packets at the pace a player delivers them.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        std::uint64_t frame = 0;
        auto next = std::chrono::steady_clock::now();
        while (feeding) {
            std::vector<std::int16_t> pcm(960 * 2);
            for (std::size_t i = 0; i < 960; ++i, ++frame) {
                const auto value = std::int16_t(12000 * std::sin(2 * M_PI * test::toneHertz * double(frame) / 48000));
                pcm[2 * i] = pcm[2 * i + 1] = value;
            }
            std::vector<std::byte> bytes(pcm.size() * 2);
            std::memcpy(bytes.data(), pcm.data(), bytes.size());
            output->send(std::move(bytes), 48000, 2);
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(1s);
    const pid_t killed = rig.helperPID();
    ASSERT_GT(killed, 0);
    rig.killHelper();
    // The user sees that the sound stopped, and why.
    EXPECT_TRUE(test::waitUntil([&] {
        auto status = lastStatus();
        return status && status->find("reconnecting") != std::string::npos;
    }, 20s)) << "no status while the helper was gone";
    ASSERT_TRUE(rig.restartHelper()) << rig.failure();
    EXPECT_NE(rig.helperPID(), killed);
    ASSERT_TRUE(test::waitUntil([&] { return !lastStatus().has_value(); }, 30s)) << "never reconnected: "
                                                                                   << lastStatus().value_or("");
    std::this_thread::sleep_for(1500ms);
    test::stopProcess(recorder);
    feeding = false;
    feeder.join();
    output->stop();

    // The sound came back: the recording's last half second carries the tone.
    const auto left = leftChannel(wav, files / "recorded.raw");
    ASSERT_GT(left.size(), 48000u * 2) << "less than two seconds were recorded";
    constexpr std::size_t block = 960;
    int loud = 0, blocks = 0;
    for (std::size_t start = left.size() - 48000 / 2; start + block <= left.size(); start += block, ++blocks) {
        double energy = 0;
        for (std::size_t i = start; i < start + block; ++i) energy += double(left[i]) * left[i];
        if (std::sqrt(energy / block) > 0.05) ++loud;
    }
    EXPECT_GE(loud, blocks * 3 / 4) << "the tone did not come back after the helper restarted";
}

} // namespace
} // namespace velmora
