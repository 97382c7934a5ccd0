// CPU per second of video for decode-and-send's picture work (decoding a compressed sample
// and turning the picture into the virtual camera's frame), at 1080p30 H.264 SDR (to BGRA)
// and 2160p30 HEVC HLG (tone-mapped to BGRA), against what a user would run instead: ffmpeg
// decoding the same stream and converting it to BGRA at the same size (zscale for the HLG
// stream). Goal: no more than 1.1 times ffmpeg's CPU. Prints both and the ratio.
//
// Then the watched stream while it feeds the devices, at 1080p30: the player's decode for the
// screen plus decode-and-send, the sender decoding the samples a second time (as it did) or
// taking the player's pictures. CPU per second of video, medians of alternating rounds, with
// the load average (pin the run, e.g. taskset -c 0-5).
//
// Run: build/default/bench/bench_velmora_av_send (needs ffmpeg with libx264, libx265, zimg).
#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraOndraHeartbeatPublisher.h"
#include "Velmora/avfeed/VelmoraPictureConverter.h"
#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "bench/BenchSupport.h"
#include "tests/avfeed/FakeCameraSink.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "tests/platform/PictureFixtures.h"
#include "tests/support/TemporaryDirectory.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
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
    const auto file = std::filesystem::temp_directory_path() / (std::string("velmora-av-send-bench.") + c.format);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    const double before = bench::childrenCpu();
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -f " + std::string(c.format) + " -i '" +
                                file.string() + "' -vf '" + c.ffmpegFilter + "' -f null - ";
    const int status = std::system(command.c_str());
    const double cpu = bench::childrenCpu() - before;
    std::filesystem::remove(file);
    if (status != 0) return -1;
    return cpu / (c.frames / 30.0);
}

// CPU seconds this process spends per second of video on a watched stream that feeds the
// devices: the player's decode for the screen (drawing left out: the same either way) and
// decode-and-send up to the camera's sink. `handOver`: the sender takes the player's pictures;
// otherwise it decodes the compressed samples itself. -1 when too few frames reached the sink.
double watchedAndFedCpuPerSecond(const std::vector<SampleBufferRef>& samples, int frames, bool handOver)
{
    test::TemporaryDirectory folder;
    test::InstalledFakeDevices devices;
    devices.publishCompatibilityDevices();
    UserDefaults settings{folder.path() / "defaults.json"};
    auto heartbeat = VelmoraOndraHeartbeatPublisher::make(folder.path(), Clock::system());
    auto sink = std::make_shared<test::FakeCameraSink::Shared>();
    std::vector<std::shared_ptr<VelmoraCameraOutput>> cameras;
    VelmoraAVSend::Environment environment;
    environment.settings = &settings;
    environment.blackFrameWait = Clock::Duration::zero();
    environment.makeCameraOutput = [&] {
        VelmoraCameraOutput::Environment camera;
        camera.connector = test::FakeCameraSink::connector(sink);
        camera.ringPath = [ring = folder.path() / "no-ring"] { return std::optional(ring); };
        camera.heartbeat = heartbeat.get();
        cameras.push_back(VelmoraCameraOutput::make(VelmoraCameraDestination::compatibility, camera));
        return cameras.back();
    };
    environment.makeAudioOutput = [&] {
        VelmoraAudioOutput::Environment audio;
        audio.connector = []() -> Result<std::unique_ptr<AudioHelperTransport>> {
            return Error{"VelmoraAudioHelper", 111, "unreachable"};
        };
        audio.ringPath = [ring = folder.path() / "ring.bin"] { return std::optional(ring); };
        audio.isDeviceRunning = [] { return false; };
        return VelmoraAudioOutput::make(VelmoraCameraDestination::compatibility, audio);
    };
    auto send = VelmoraAVSend::make(environment);
    send->start();
    send->waitForQueue();
    VideoSampleDecoder screen;
    std::size_t reached = 0;
    const double before = bench::selfCpu();
    for (const auto& sample : samples) {
        const auto picture = screen.decode(*sample);
        if (handOver) {
            if (picture) send->sendPicture(picture);
        } else {
            send->sendVideo(sample);
        }
        // At the stream's pace the sender keeps up: nothing is dropped on either road.
        send->waitForQueue();
        for (auto& camera : cameras) camera->delayedFrameCount();
        std::lock_guard lock(sink->mutex);
        reached += sink->enqueued.size();
        sink->enqueued.clear();
    }
    const double cpu = bench::selfCpu() - before;
    send->stop();
    send->waitForQueue();
    MainQueue::drain();
    if (reached < std::size_t(frames * 9 / 10)) return -1;
    return cpu / (frames / 30.0);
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

    // The watched 1080p30 stream feeding the devices, the two roads in alternating rounds.
    {
        const auto& c = cases[0];
        const auto samples = test::compressedSamples(test::ffmpegElementaryStream(c.encoding, c.format), c.codec);
        constexpr int rounds = 15;
        std::vector<double> twice, once;
        for (int round = 0; round < rounds; ++round) {
            twice.push_back(watchedAndFedCpuPerSecond(samples, c.frames, false));
            once.push_back(watchedAndFedCpuPerSecond(samples, c.frames, true));
            if (twice.back() < 0 || once.back() < 0) {
                std::fprintf(stderr, "watched and fed: too few frames reached the camera\n");
                return 1;
            }
        }
        const double before = bench::median(twice), after = bench::median(once);
        std::printf("  rounds, decoded twice:");
        for (double v : twice) std::printf(" %.3f", v);
        std::printf("\n  rounds, decoded once: ");
        for (double v : once) std::printf(" %.3f", v);
        std::printf("\n");
        std::printf("1080p30 H.264 watched + fed to the devices     decoded twice %.3f CPU s/s   once %.3f CPU s/s   "
                    "ratio %.2f (medians of %d alternating rounds, load %s)\n",
                    before, after, after / before, rounds, bench::loadAverage().c_str());
    }
    return worse == 0 ? 0 : 2;
}
