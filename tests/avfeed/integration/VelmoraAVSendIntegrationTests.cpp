// The watched program reaches the virtual devices as other apps see them: ffmpeg publishes
// colour bars and a 1 kHz tone into the relay stand-in, the player feeds decode-and-send, and
// on a private PipeWire with the camera service and the audio plug-in, GStreamer's
// pipewiresrc reads "Velmora Camera" and pw-record reads "Velmora Audio".
#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraAudioOutput.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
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
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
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

// The road of a watched stream to the devices: a private PipeWire with the audio plug-in and
// the helper (the rig), the camera service, the relay stand-in with a publisher, and the
// player feeding decode-and-send.
struct FeedRoad {
    test::VirtualMicrophoneRig rig;
    std::unique_ptr<test::ChildProcess> service;
    std::unique_ptr<test::SRTRelay> relay;
    std::unique_ptr<test::ChildProcess> publisher;
    test::TemporaryDirectory files;
    std::unique_ptr<UserDefaults> settings;
    std::shared_ptr<VelmoraAVSend> send;
    std::shared_ptr<SRTPlayer> player;
    fs::path runtime;

    // Brings the road up to a playing player; `publish` starts the publisher on the relay. With
    // `timedSound` the player hands over the blocks it decoded with their packets' stream times
    // and arrival (sendDecodedAudio, as the app does), else bare PCM (sendAudio). With
    // `serviceLog` the camera service's log goes into that file.
    void start(const std::function<std::unique_ptr<test::ChildProcess>(test::SRTRelay&)>& publish,
               bool timedSound = false, std::optional<fs::path> serviceLog = std::nullopt)
    {
        ASSERT_TRUE(rig.failure().empty()) << rig.failure();
        test::ChildProcess::Options serviceOptions;
        serviceOptions.quiet = false;
        std::vector<std::string> serviceCommand{VELMORA_CAMERA_EXTENSION};
        if (serviceLog) serviceCommand = {"sh", "-c", "exec \"$0\" 2>\"$1\"", VELMORA_CAMERA_EXTENSION, serviceLog->string()};
        service = std::make_unique<test::ChildProcess>(serviceCommand, serviceOptions);
        ASSERT_TRUE(rig.pipewire().waitForNode(cameraUID));
        runtime = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(runtime / "velmora-av" / "camera-sink.sock"); }));
        auto started = test::SRTRelay::start({});
        ASSERT_TRUE(started.ok()) << started.error().message;
        relay = std::move(*started);
        publisher = publish(*relay);
        ASSERT_TRUE(publisher) << "ffmpeg did not publish into the relay";

        settings = std::make_unique<UserDefaults>(files / "defaults.json");
        VelmoraAVSend::Environment environment;
        environment.settings = settings.get();
        send = VelmoraAVSend::make(environment);
        MainQueue::drain();
        send->start();
        ASSERT_TRUE(send->active()) << send->problem().value_or("");
        auto feed = send;
        player = SRTPlayer::create("127.0.0.1", relay->srtPort(), SRTPlayer::readStreamIDs("avfeed"), 120000,
                                   [feed, timedSound](const std::vector<std::int16_t>& pcm, int channels) {
                                       if (!timedSound) feed->sendAudio(pcm, channels);
                                   });
        if (timedSound) {
            player->onTimedPCM = [feed](const std::vector<std::int16_t>& pcm, int channels,
                                        const AudioDecoderOpus::PacketTiming& timing) {
                feed->sendDecodedAudio(pcm, channels, MediaTime(timing.pts, 90000), timing.arrival);
            };
        }
        player->onCompressedVideo = [feed](const SampleBufferRef& sample) { feed->sendVideo(sample); };
        player->setOnSampleBuffer([](const SampleBufferRef&) {});
        player->start();
    }
    // Waits until the camera service has taken a frame (the producer's first frame sets the
    // node's format; a reader that connects before may be left on an older one); the camera's
    // node id.
    std::string waitForCamera()
    {
        const auto framesReceived = runtime / "velmora-av" / "io.velmora.av.state" / "bridge_frames_received";
        const bool flowing = test::waitUntil([&] {
            MainQueue::drain();
            std::ifstream in(framesReceived);
            long count = 0;
            return bool(in >> count) && count > 0;
        });
        EXPECT_TRUE(flowing) << "no frame reached the camera service";
        return flowing ? nodeID(rig.pipewire(), cameraUID) : std::string();
    }
    void stop()
    {
        player->stop();
        send->stop();
        send->waitForQueue();
        MainQueue::drain();
        EXPECT_EQ(send->problem(), std::nullopt);
    }
};

bool toolsMissing(std::initializer_list<const char*> tools, std::string& which)
{
    for (const char* tool : tools) {
        if (!test::ChildProcess::available(tool)) {
            which = std::string(tool) + " is not installed (scripts/install-deps)";
            return true;
        }
    }
    return false;
}

TEST(VelmoraAVSendIntegration, ColourBarsAndToneLeaveTheVirtualDevices)
{
    std::string missing;
    if (toolsMissing({"ffmpeg", "gst-launch-1.0", "pw-record", "pw-cli"}, missing)) GTEST_SKIP() << missing;
    FeedRoad road;
    if (road.rig.missingPrograms()) GTEST_SKIP() << road.rig.failure();
    road.start([](test::SRTRelay& relay) { return test::publishPattern(relay, "avfeed", 60); });
    if (HasFatalFailure()) return;
    auto& rig = road.rig;
    auto& files = road.files;

    // Sound: pw-record reads the microphone while the stream plays.
    const auto wav = files / "recorded.wav";
    const int recorder = test::startProcess({"pw-record", "--target", test::VirtualMicrophoneRig::nodeName, "--rate",
                                             "48000", "--channels", "2", "--format", "f32", wav.string()},
                                            rig.pipewire().environment());
    ASSERT_GT(recorder, 0);

    // Pictures: GStreamer reads the camera once the first frames flow.
    const std::string camera = road.waitForCamera();
    ASSERT_FALSE(camera.empty());
    const auto frames = files / "frames.bgra";
    auto code = test::ChildProcess::run({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + camera, "num-buffers=45", "!",
                                         "videoconvert", "!", "video/x-raw,format=BGRA", "!", "filesink",
                                         "location=" + frames.string()},
                                        {}, 60s);
    MainQueue::drain();
    EXPECT_EQ(code, 0);
    test::stopProcess(recorder);
    road.stop();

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

    EXPECT_EQ(road.service->stop(SIGTERM), 0);
}

// Apps read the camera in NV12 (browsers, most camera apps): the sender then draws the bars
// straight into the NV12 buffers the camera lends it, in BT.601 video range, and the service
// converts none of its frames but those drawn before the reader came: the sink's queue holds
// three. The service logs its first conversion and then at most one line a second with the
// count so far, so a sender that went on drawing BGRA through the two seconds of reading shows
// a count of tens.
TEST(VelmoraAVSendIntegration, ColourBarsReachAnNV12ReaderWithNoConversionInTheService)
{
    std::string missing;
    if (toolsMissing({"ffmpeg", "gst-launch-1.0", "pw-cli"}, missing)) GTEST_SKIP() << missing;
    FeedRoad road;
    if (road.rig.missingPrograms()) GTEST_SKIP() << road.rig.failure();
    const auto serviceLog = road.files / "service.log";
    // The sound as the app hands it over (the player's decoded blocks with their stream
    // times): each picture waits for its sound, holding a lent buffer meanwhile.
    road.start([](test::SRTRelay& relay) { return test::publishPattern(relay, "avfeed", 60); }, true, serviceLog);
    if (HasFatalFailure()) return;
    const std::string camera = road.waitForCamera();
    ASSERT_FALSE(camera.empty());
    const auto frames = road.files / "frames.nv12";
    auto code = test::ChildProcess::run({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + camera, "num-buffers=60", "!",
                                         "video/x-raw,format=NV12,width=1280,height=720", "!", "filesink",
                                         "location=" + frames.string()},
                                        {}, 60s);
    MainQueue::drain();
    EXPECT_EQ(code, 0);
    road.stop();
    EXPECT_EQ(road.service->stop(SIGTERM), 0);

    constexpr int width = 1280, height = 720;
    const std::size_t frameBytes = std::size_t(width) * height * 3 / 2;
    const auto bytes = test::readFile(frames);
    ASSERT_GE(bytes.size(), frameBytes * 2) << "fewer than two frames came out of the camera";
    // A frame from the middle (the last ones are the black ones of the stop): each bar's Y, Cb
    // and Cr as BT.601 video range has them (the camera's YUV, which its readers assume), within
    // a few codes; BT.709 values are off by 14 to 21 on the green, cyan, magenta and red bars.
    const unsigned char* frame = bytes.data() + frameBytes * (bytes.size() / frameBytes / 2);
    for (int bar = 0; bar < 7; ++bar) {
        const int x = int((bar + 0.5) * width / 7) & ~1, y = 200;
        const int* rgb = test::colourBars[bar];
        const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
        const double expectedY = 16 + 219 * luma / 255;
        const double expectedCb = 128 + 224 * (rgb[2] - luma) / 1.772 / 255;
        const double expectedCr = 128 + 224 * (rgb[0] - luma) / 1.402 / 255;
        const unsigned char* chroma = frame + std::size_t(width) * height + std::size_t(y / 2) * width + std::size_t(x);
        EXPECT_NEAR(frame[std::size_t(y) * width + std::size_t(x)], expectedY, 6) << "bar " << bar << " Y";
        EXPECT_NEAR(chroma[0], expectedCb, 6) << "bar " << bar << " Cb";
        EXPECT_NEAR(chroma[1], expectedCr, 6) << "bar " << bar << " Cr";
    }

    const auto log = test::readFile(serviceLog);
    const std::string text(log.begin(), log.end());
    EXPECT_NE(text.find("source clients read NV12 1280x720 (drawn by the producer"), std::string::npos) << text;
    std::istringstream lines(text);
    std::string line;
    long converted = 0;
    while (std::getline(lines, line)) {
        if (line.find("frame(s) the producer drew in BGRA") == std::string::npos) continue;
        const auto open = line.rfind('(');
        if (open != std::string::npos) converted = std::max(converted, std::atol(line.c_str() + open + 1));
    }
    std::printf("BGRA frames the service converted for the NV12 reader: %ld\n", converted);
    EXPECT_LE(converted, 3) << "BGRA frames the service converted for the NV12 reader\n" << text;
}

// ffmpeg publishing a white flash and a 1 kHz beep at the same instants: 0.1 s of each every
// two seconds, black and silence between.
std::unique_ptr<test::ChildProcess> publishFlashes(test::SRTRelay& relay)
{
    std::string target = "srt://127.0.0.1:";
    target += std::to_string(relay.srtPort());
    target += "?streamid=publish:avfeed&latency=120000&pkt_size=1316";
    auto ffmpeg = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
        "color=c=black:s=640x360:r=30,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,2),0.1)'", "-f",
        "lavfi", "-i", "aevalsrc=exprs='if(lt(mod(t,2),0.1),0.8*sin(2*PI*1000*t),0)':s=48000", "-t", "60", "-vf",
        "format=yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "15",
        "-c:a", "libopus", "-ac", "2", "-b:a", "96k", "-f", "mpegts", target});
    if (!test::waitUntil([&] { return relay.pathsList().find("avfeed") != std::string::npos; }, 20s)) return nullptr;
    return ffmpeg;
}

// Picture and sound leave the devices together: each picture waits until the sound of its
// stream time leaves the microphone. ffmpeg's MPEG-TS muxer gathers five 20 ms Opus packets into
// one PES, so the sound of an instant reaches the player up to 0.2 s after its picture; the
// audio ring's level alone (what the compensation used to follow) cannot see that, and left the
// picture 0.1 s ahead of the sound.
//
// Both devices are read through our capture layer, each on a PipeWire connection of its own (a
// loop thread that converts pictures must not hold up the sound). A flash's time is the time
// the camera sent its first white picture (the buffer's header), counted only when the picture
// before it arrived one frame earlier and was black; a beep's time is when its first loud
// sample left the microphone: its buffer's arrival less the frames after it, counted only when
// the buffer before it arrived on time. Flashes in the first second of reading are not judged:
// the compensation learns the microphone's delay from the sound that leaves while it is read.
TEST(VelmoraAVSendIntegration, AFlashAndABeepLeaveTheDevicesWithinOneFrame)
{
    std::string missing;
    if (toolsMissing({"ffmpeg", "pw-cli"}, missing)) GTEST_SKIP() << missing;
    FeedRoad road;
    if (road.rig.missingPrograms()) GTEST_SKIP() << road.rig.failure();
    road.start(publishFlashes, true);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(road.waitForCamera().empty());
    auto provider = PipeWireCaptureProvider::connect();
    ASSERT_TRUE(provider) << provider.error().message;
    auto audioProvider = PipeWireCaptureProvider::connect();
    ASSERT_TRUE(audioProvider) << audioProvider.error().message;
    auto device = [&](CaptureMediaType type, const std::string& id) -> CaptureDeviceRef {
        for (const auto& candidate : (*provider)->allDevices(type)) {
            if (candidate->uniqueID() == id) return candidate;
        }
        return nullptr;
    };
    const auto camera = device(CaptureMediaType::video, cameraUID);
    const auto microphone = device(CaptureMediaType::audio, test::VirtualMicrophoneRig::nodeName);
    ASSERT_TRUE(camera && !camera->formats().empty()) << "our capture layer does not see Velmora Camera";
    ASSERT_TRUE(microphone) << "our capture layer does not see Velmora Audio";

    auto monotonicNow = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    };
    const double judgeFrom = monotonicNow() + 1.0;
    std::mutex mutex;
    std::vector<double> flashes, beeps; // seconds of CLOCK_MONOTONIC
    bool wasWhite = true;               // a flash already on when reading began is not an onset
    std::optional<double> lastPicture, lastBuffer;
    std::int64_t quietFrames = 0;
    auto video = (*provider)->openVideo(camera, camera->formats().front(), MediaTime(1, 30), [&](const SampleBufferRef& sample) {
        const auto& image = sample->imageBuffer();
        if (!image) return;
        const auto& plane = image->plane(0);
        const std::uint8_t* centre = plane.data + std::size_t(image->height() / 2) * plane.stride;
        const bool white = image->format() == PixelFormat::bgra
                               ? centre[std::size_t(image->width() / 2) * 4] > 200 && centre[std::size_t(image->width() / 2) * 4 + 1] > 200
                               : centre[image->width() / 2] > 180;
        const double sent = sample->presentationTimeStamp().seconds();
        std::lock_guard lock(mutex);
        const bool onTime = lastPicture && sent - *lastPicture < 1.5 / 30;
        if (white && !wasWhite && onTime && sent >= judgeFrom) flashes.push_back(sent);
        wasWhite = white;
        lastPicture = sent;
    });
    auto sound = (*audioProvider)->openAudio(microphone, [&](const SampleBufferRef& sample) {
        const auto* pcm = sample->pcm();
        if (!pcm) return;
        const double arrived = monotonicNow();
        const auto frames = std::int64_t(pcm->data.size() / 4);
        std::lock_guard lock(mutex);
        const bool onTime = lastBuffer && arrived - *lastBuffer < 1.5 * double(frames) / 48000;
        lastBuffer = arrived;
        for (std::int64_t i = 0; i < frames; ++i) {
            std::int16_t left;
            std::memcpy(&left, pcm->data.data() + i * 4, 2);
            if (std::abs(int(left)) < 3000) {
                ++quietFrames;
                continue;
            }
            // A beep's first loud sample after half a second of quiet.
            const double leftAt = arrived - double(frames - i) / 48000;
            if (quietFrames >= 24000 && onTime && leftAt >= judgeFrom) beeps.push_back(leftAt);
            quietFrames = 0;
        }
    });
    ASSERT_TRUE(video && sound);
    // Nine seconds: four flashes at least, three of them judged, whatever the phase.
    std::this_thread::sleep_for(9s);
    video.reset();
    sound.reset();
    road.stop();

    std::lock_guard lock(mutex);
    ASSERT_GE(flashes.size(), 2u) << "flashes seen at the camera";
    ASSERT_GE(beeps.size(), 2u) << "beeps heard at the microphone";
    std::vector<double> offsets;
    std::string all;
    for (auto flash : flashes) {
        const auto nearest = *std::min_element(beeps.begin(), beeps.end(),
                                               [&](double a, double b) { return std::fabs(a - flash) < std::fabs(b - flash); });
        if (std::fabs(nearest - flash) < 1.0) offsets.push_back((flash - nearest) * 1000);
    }
    ASSERT_GE(offsets.size(), 2u) << "no flash had a beep within a second";
    std::sort(offsets.begin(), offsets.end());
    for (auto o : offsets) all += std::to_string(o) + " ";
    std::printf("picture minus sound, ms: %s\n", all.c_str());
    EXPECT_LT(std::fabs(offsets[offsets.size() / 2]), 1000.0 / 30) << "picture minus sound, ms: " << all;
    EXPECT_EQ(road.service->stop(SIGTERM), 0);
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
    // The sound came back: a half second of the recording after the reconnect carries the
    // tone. Waited for in the recording itself (ffmpeg reads the file pw-record is still
    // writing), so a helper that starts slowly on a busy machine is given the time it takes.
    constexpr std::size_t halfSecond = 48000 / 2;
    const auto toneBefore = [](const std::vector<float>& left, std::size_t end) {
        if (end < 48000u * 2 || end > left.size()) return false;
        constexpr std::size_t block = 960;
        int loud = 0, blocks = 0;
        for (std::size_t start = end - halfSecond; start + block <= end; start += block, ++blocks) {
            double energy = 0;
            for (std::size_t i = start; i < start + block; ++i) energy += double(left[i]) * left[i];
            if (std::sqrt(energy / block) > 0.05) ++loud;
        }
        return loud >= blocks * 3 / 4;
    };
    // Read again each time another tenth of a second has been written (stereo f32); the end of
    // the half second that carried the tone.
    std::uintmax_t judgedSize = 0;
    std::size_t toneEnd = 0;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            std::error_code error;
            const auto size = fs::file_size(wav, error);
            if (error || size < judgedSize + 48000 / 10 * 8) return false;
            judgedSize = size;
            const auto left = leftChannel(wav, files / "recorded.raw");
            if (!toneBefore(left, left.size())) return false;
            toneEnd = left.size();
            return true;
        },
        30s))
        << "the tone did not come back after the helper restarted";
    test::stopProcess(recorder);
    feeding = false;
    feeder.join();
    output->stop();
    // The finished recording keeps the tone heard while it was written. (A later half second is
    // not judged: on a busy machine the ring can run dry for a moment anywhere, a gap the
    // microphone rightly fills with silence.)
    EXPECT_TRUE(toneBefore(leftChannel(wav, files / "recorded.raw"), toneEnd))
        << "the finished recording lost the tone heard while it was written";
}

} // namespace
} // namespace velmora
