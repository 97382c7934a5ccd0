// CPU per second of video for decode-and-send's picture work (decoding a compressed sample
// and turning the picture into the virtual camera's frame), at 1080p30 H.264 SDR (to BGRA)
// and 2160p30 HEVC HLG (tone-mapped to BGRA), against what a user would run instead: ffmpeg
// decoding the same stream and converting it to BGRA at the same size (zscale for the HLG
// stream). Goal: no more than 1.1 times ffmpeg's CPU. Prints both and the ratio.
//
// Then what feeding the devices adds to watching, as the app does it: the watched stream is
// decoded once, by the player, and the sender takes its pictures and its decoded sound. At
// 1080p30: the player's decode for the screen alone against it handing each picture over up to
// the camera's sink; and its sound (Opus, 10 ms packets at 128 kbit/s, as the camera's encoder
// makes them): the player's decoder for the speakers alone against it handing each block over
// up to the microphone's ring. CPU per second of video (of sound), medians of alternating
// rounds, with the load average (pin the run, e.g. taskset -c 0-5), and per stream.
//
// Run: build/default/bench/bench_velmora_av_send (needs ffmpeg with libx264, libx265, zimg).
#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraOndraHeartbeatPublisher.h"
#include "Velmora/avfeed/VelmoraPictureConverter.h"
#include "Velmora/media/codec/AudioDecoderOpus.h"
#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "bench/BenchSupport.h"
#include "bridge/opus_bridge.h"
#include "tests/avfeed/FakeCameraSink.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "tests/platform/PictureFixtures.h"
#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/TemporaryDirectory.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmora {
namespace {

struct Case {
    const char* name;
    std::string encoding;
    const char* format; // elementary stream format
    VideoFormatDescription::Codec codec;
    std::string ffmpegFilter;
    int frames;
};

// CPU seconds this process spends per second of video on the stream's pictures.
double ourCpuPerSecond(const std::vector<SampleBufferRef>& samples, int frames)
{
    VideoPictureDecoder decoder(4, "[bench]");
    VelmoraPictureConverter converter([] { return std::optional<std::string>(); }, 4);
    int converted = 0;
    const double before = bench::selfCpu();
    for (const auto& sample : samples) {
        auto picture = decoder.decode(*sample);
        if (!picture || !*picture) continue;
        const auto size = VelmoraPictureConverter::outputSize((*picture)->width(), (*picture)->height());
        if (converter.convert(*picture, size.width, size.height)) ++converted;
    }
    const double cpu = bench::selfCpu() - before;
    if (converted < frames * 9 / 10) return -1;
    return cpu / (frames / 30.0);
}

// CPU seconds ffmpeg spends per second of video decoding the same stream to BGRA.
double ffmpegCpuPerSecond(const std::vector<std::uint8_t>& stream, const Case& c)
{
    // A folder of this run's own: two runs at once (an old and a new build compared) would
    // otherwise write and remove each other's file.
    const test::TemporaryDirectory folder;
    const auto file = folder.path() / (std::string("stream.") + c.format);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    const double before = bench::childrenCpu();
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f " + std::string(c.format) + " -i '" +
                                file.string() + "' -vf '" + c.ffmpegFilter + "' -f null - ";
    const int status = std::system(command.c_str());
    const double cpu = bench::childrenCpu() - before;
    if (status != 0) return -1;
    return cpu / (c.frames / 30.0);
}

// A started sender on stand-in devices: a camera sink that keeps what it gets, a microphone
// ring in a temporary folder.
struct SendRig {
    test::TemporaryDirectory folder;
    test::InstalledFakeDevices devices;
    UserDefaults settings{folder.path() / "defaults.json"};
    std::shared_ptr<VelmoraOndraHeartbeatPublisher> heartbeat =
        VelmoraOndraHeartbeatPublisher::make(folder.path(), Clock::system());
    std::shared_ptr<test::FakeCameraSink::Shared> sink = std::make_shared<test::FakeCameraSink::Shared>();
    std::vector<std::shared_ptr<VelmoraCameraOutput>> cameras;
    std::shared_ptr<VelmoraAVSend> send;

    SendRig()
    {
        devices.publishCompatibilityDevices();
        VelmoraAVSend::Environment environment;
        environment.settings = &settings;
        environment.blackFrameWait = Clock::Duration::zero();
        environment.makeCameraOutput = [this] {
            VelmoraCameraOutput::Environment camera;
            camera.connector = test::FakeCameraSink::connector(sink);
            camera.ringPath = [ring = folder.path() / "no-ring"] { return std::optional(ring); };
            camera.heartbeat = heartbeat.get();
            cameras.push_back(VelmoraCameraOutput::make(VelmoraCameraDestination::compatibility, camera));
            return cameras.back();
        };
        environment.makeAudioOutput = [this] {
            VelmoraAudioOutput::Environment audio;
            audio.connector = []() -> Result<std::unique_ptr<AudioHelperTransport>> {
                return Error{"VelmoraAudioHelper", 111, "unreachable"};
            };
            audio.ringPath = [ring = folder.path() / "ring.bin"] { return std::optional(ring); };
            audio.isDeviceRunning = [] { return false; };
            return VelmoraAudioOutput::make(VelmoraCameraDestination::compatibility, audio);
        };
        send = VelmoraAVSend::make(environment);
        send->start();
        send->waitForQueue();
    }
    ~SendRig()
    {
        send->stop();
        send->waitForQueue();
        MainQueue::drain();
    }
};

// CPU seconds this process spends per second of video on a watched stream: the player's
// decode for the screen (drawing left out: the same either way) and, when `fed`, the sender
// taking each picture up to the camera's sink, as the app feeds it. -1 when too few frames
// reached the sink.
double watchedCpuPerSecond(const std::vector<SampleBufferRef>& samples, int frames, bool fed)
{
    SendRig rig;
    auto& send = rig.send;
    auto& cameras = rig.cameras;
    auto& sink = rig.sink;
    VideoSampleDecoder screen;
    std::size_t reached = 0;
    const double before = bench::selfCpu();
    for (const auto& sample : samples) {
        const auto picture = screen.decode(*sample);
        if (fed && picture) send->sendPicture(picture);
        // At the stream's pace the sender keeps up: nothing is dropped.
        send->waitForQueue();
        for (auto& camera : cameras) camera->delayedFrameCount();
        std::lock_guard lock(sink->mutex);
        reached += sink->enqueued.size();
        sink->enqueued.clear();
    }
    const double cpu = bench::selfCpu() - before;
    if (fed && reached < std::size_t(frames * 9 / 10)) return -1;
    return cpu / (frames / 30.0);
}

// `seconds` of stereo sound (two tones moving under noise) as 10 ms Opus packets at 128 kbit/s.
std::vector<std::vector<std::uint8_t>> opusStream(int seconds)
{
    std::int32_t error = 0;
    constexpr int frames = 480;
    void* encoder = opus_bridge_encoder_create(48000, 2, 128000, frames, &error);
    if (!encoder) return {};
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::int16_t> pcm(frames * 2);
    std::uint32_t noise = 1;
    for (int p = 0; p < seconds * 100; ++p) {
        for (int i = 0; i < frames; ++i) {
            const double t = (p * frames + i) / 48000.0;
            noise = noise * 1664525u + 1013904223u;
            const double hiss = double(std::int32_t(noise >> 16) - 32768) / 32768.0 * 600;
            pcm[2 * i] = std::int16_t(7000 * std::sin(2 * M_PI * (220 + 30 * std::sin(t)) * t) + hiss);
            pcm[2 * i + 1] = std::int16_t(5000 * std::sin(2 * M_PI * (330 + 50 * std::sin(0.7 * t)) * t) + hiss);
        }
        std::vector<std::uint8_t> packet(1500);
        const auto size = opus_bridge_encode(encoder, pcm.data(), frames, packet.data(), std::int32_t(packet.size()));
        if (size <= 0) break;
        packet.resize(std::size_t(size));
        packets.push_back(std::move(packet));
    }
    opus_bridge_encoder_destroy(encoder);
    return packets;
}

// CPU seconds this process spends per second of sound on the watched stream's sound: the
// player's decoder for the speakers (a stand-in engine) and, when `fed`, the sender taking the
// decoder's blocks with their stream times up to the microphone's ring, as the app feeds it.
// -1 when a block went missing.
double soundCpuPerSecond(const std::vector<std::vector<std::uint8_t>>& packets, bool fed)
{
    SendRig rig;
    auto engine = std::make_unique<test::FakeAudioPlaybackEngine>();
    const auto record = engine->record();
    AudioDecoderOpus speakers({}, std::move(engine));
    if (fed) {
        speakers.setTimedObserver([send = rig.send](const std::vector<std::int16_t>& samples, int channels,
                                                    const std::optional<AudioDecoderOpus::PacketTiming>& timing) {
            if (timing) send->sendDecodedAudio(samples, channels, MediaTime(timing->pts, 90000), timing->arrival);
        });
    }
    speakers.start();
    speakers.isStarted(); // the engine's start is not part of the figure
    const double before = bench::selfCpu();
    std::int64_t pts = 0;
    for (std::size_t i = 0; i < packets.size(); ++i, pts += 900) {
        // As the player hands them to its decoder.
        speakers.decode(packets[i], AudioDecoderOpus::PacketTiming{pts, Clock::system().now()});
    }
    speakers.stop(); // drains what was queued
    rig.send->waitForQueue();
    const double cpu = bench::selfCpu() - before;
    std::lock_guard lock(record->mutex);
    if (record->scheduledFrames.size() != packets.size()) return -1;
    return cpu / (double(packets.size()) / 100.0);
}

constexpr int rounds = 15;

struct Medians {
    double without = 0; // measure(false)
    double with = 0;    // measure(true)
};

// `measure(false)` and `measure(true)` in alternating rounds, printing every round under the
// two names; none when a round failed (a negative figure).
template <class Measure>
std::optional<Medians> alternatingRounds(Measure measure, const char* withoutName, const char* withName)
{
    std::vector<double> without, with;
    for (int round = 0; round < rounds; ++round) {
        without.push_back(measure(false));
        with.push_back(measure(true));
        if (without.back() < 0 || with.back() < 0) return std::nullopt;
    }
    std::printf("  rounds, %s:", withoutName);
    for (double v : without) std::printf(" %.4f", v);
    std::printf("\n  rounds, %s:", withName);
    for (double v : with) std::printf(" %.4f", v);
    std::printf("\n");
    return Medians{bench::median(without), bench::median(with)};
}

} // namespace
} // namespace velmora

int main()
{
    using namespace velmora;
    if (!test::haveFFmpeg()) {
        std::fprintf(stderr, "ffmpeg is needed to make the test streams\n");
        return 1;
    }
    const Case cases[] = {
        {"1080p30 H.264 SDR -> 1920x1080 BGRA",
         "-f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v 90 -c:v libx264 -preset veryfast -tune zerolatency "
         "-bf 0 -g 30 -b:v 8M -pix_fmt yuv420p -colorspace bt709 -bsf:v h264_metadata=aud=insert",
         "h264", VideoFormatDescription::Codec::h264, "format=bgra", 90},
        {"2160p30 HEVC HLG -> 3840x2160 BGRA, tone-mapped",
         "-f lavfi -i testsrc2=size=3840x2160:rate=30 -frames:v 30 -c:v libx265 -preset ultrafast "
         "-x265-params pools=2:bframes=0:keyint=30:log-level=error -pix_fmt yuv420p10le -color_primaries bt2020 "
         "-color_trc arib-std-b67 -colorspace bt2020nc -bsf:v hevc_metadata=aud=insert",
         "hevc", VideoFormatDescription::Codec::hevc,
         "zscale=tin=arib-std-b67:pin=bt2020:min=bt2020nc:t=bt709:p=bt709:m=bt709,format=bgra", 30},
    };
    int worse = 0;
    for (const auto& c : cases) {
        const auto stream = test::ffmpegElementaryStream(c.encoding, c.format);
        const auto samples = test::compressedSamples(stream, c.codec);
        if (samples.empty()) {
            std::fprintf(stderr, "%s: ffmpeg could not make the stream\n", c.name);
            return 1;
        }
        const double ours = ourCpuPerSecond(samples, c.frames);
        const double reference = ffmpegCpuPerSecond(stream, c);
        if (ours < 0 || reference <= 0) {
            std::fprintf(stderr, "%s: a run failed (ours %.3f, ffmpeg %.3f)\n", c.name, ours, reference);
            return 1;
        }
        const double ratio = ours / reference;
        std::printf("%-48s ours %.3f CPU s/s   ffmpeg %.3f CPU s/s   ratio %.2f %s\n", c.name, ours, reference, ratio,
                    ratio <= 1.1 ? "(goal met)" : "(goal: 1.10)");
        if (ratio > 1.1) ++worse;
    }

    // The watched 1080p30 stream and its sound, with and without feeding the devices, in
    // alternating rounds.
    {
        const auto& c = cases[0];
        const auto samples = test::compressedSamples(test::ffmpegElementaryStream(c.encoding, c.format), c.codec);
        const auto pictures = alternatingRounds(
            [&](bool fed) { return watchedCpuPerSecond(samples, c.frames, fed); }, "watched only", "watched + camera");
        if (!pictures) {
            std::fprintf(stderr, "watched and fed: too few frames reached the camera\n");
            return 1;
        }
        std::printf("1080p30 H.264, decoded once: watched only %.3f CPU s/s   watched + camera %.3f CPU s/s   the "
                    "camera's feed %.3f CPU s/s (medians of %d alternating rounds, load %s)\n",
                    pictures->without, pictures->with, pictures->with - pictures->without, rounds,
                    bench::loadAverage().c_str());

        const auto sound = opusStream(20);
        const auto heard =
            sound.empty() ? std::nullopt
                          : alternatingRounds([&](bool fed) { return soundCpuPerSecond(sound, fed); }, "speakers only",
                                              "speakers + microphone");
        if (!heard) {
            std::fprintf(stderr, "watched and fed: the sound could not be made, or blocks of it went missing\n");
            return 1;
        }
        std::printf("its sound (Opus 128 kbit/s), decoded once: speakers only %.4f CPU s/s   speakers + microphone "
                    "%.4f CPU s/s   the microphone's feed %.4f CPU s/s (medians of %d alternating rounds, load %s)\n",
                    heard->without, heard->with, heard->with - heard->without, rounds, bench::loadAverage().c_str());
        std::printf("1080p30 stream with its sound: watched %.3f CPU s/s   watched + fed to the devices %.3f CPU s/s\n",
                    pictures->without + heard->without, pictures->with + heard->with);
    }
    return worse == 0 ? 0 : 2;
}
