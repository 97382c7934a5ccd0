// The contribution on loopback: glass-to-glass time and CPU per 1080p30 stream.
//
// Glass to glass: each picture carries its number in a row of black and white blocks; it is
// stamped when it enters SRTContribution and read again when our receiver has received,
// demuxed and decoded it. The goal is at most one frame interval over the SRT latency.
// CPU: one 1080p30 H.264 + Opus stream into the relay stand-in, against ffmpeg sending the
// same kind of stream with libx264 (ultrafast, zerolatency) and libopus over SRT.
#include "BenchSupport.h"

#include "Velmora/media/MPEGTSDemuxer.h"
#include "Velmora/media/SRTContribution.h"
#include "Velmora/media/SRTReceiver.h"
#include "Velmora/media/VideoDecoderVT.h"
#include "Velmora/media/VideoSampleDecoder.h"
#include "base/Log.h"
#include "tests/support/ContributionConfig.h"
#include "tests/support/Subprocess.h"
#include "tests/support/srt/SRTRelay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int width = 1920, height = 1080, fps = 30, bits = 16, block = 64;
constexpr std::int64_t latencyMicros = 120000;

PixelBufferRef numberedPicture(int index)
{
    auto image = PixelBuffer::create(width, height, PixelFormat::nv12VideoRange);
    const auto& y = image->plane(0);
    for (int row = 0; row < y.height; ++row) std::memset(y.data + row * y.stride, (row / 4 + index * 3) & 0x7F, width);
    const auto& uv = image->plane(1);
    for (int row = 0; row < uv.height; ++row) std::memset(uv.data + row * uv.stride, 128, uv.width * 2);
    for (int b = 0; b < bits; ++b)
        for (int row = 0; row < block; ++row)
            std::memset(y.data + row * y.stride + b * block, (index >> b) & 1 ? 235 : 16, block);
    return image;
}

int pictureNumber(const PixelBuffer& image)
{
    const auto& y = image.plane(0);
    int number = 0;
    for (int b = 0; b < bits; ++b) {
        int sum = 0;
        for (int row = 16; row < 48; ++row)
            for (int x = 16; x < 48; ++x) sum += y.data[row * y.stride + b * block + x];
        if (sum / (32 * 32) > 128) number |= 1 << b;
    }
    return number;
}

SampleBufferRef tone(int index)
{
    PCMBuffer pcm = PCMBuffer::make({SampleFormat::s16, true, 2, 48000}, 480);
    auto* s = reinterpret_cast<std::int16_t*>(pcm.data.data());
    for (int i = 0; i < 480; ++i)
        s[2 * i] = s[2 * i + 1] =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * (index * 480 + i) / 48000.0));
    SampleTiming timing;
    timing.presentationTimeStamp = MediaTime(static_cast<std::int64_t>(index) * 480, 48000);
    return SampleBuffer::makeAudio(std::move(pcm), timing);
}

// Feeds `seconds` of live media (paced to real time); `entered` gets each picture's entry time.
void feed(SRTContribution& contribution, double seconds, std::vector<Steady::time_point>* entered)
{
    const auto start = Steady::now();
    const int frames = static_cast<int>(seconds * fps);
    for (int f = 0; f < frames; ++f) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(f * 1'000'000LL / fps));
        SampleTiming timing;
        timing.presentationTimeStamp = MediaTime(f, fps);
        auto picture = SampleBuffer::makeImage(numberedPicture(f), timing);
        if (entered) (*entered)[static_cast<std::size_t>(f)] = Steady::now();
        contribution.appendVideo(picture);
        for (int a = f * 100 / fps; a < (f + 1) * 100 / fps; ++a) contribution.appendAudio(tone(a), false);
    }
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    log::setSink([](log::Stream, std::string_view) {}); // keep the report readable
    auto relay = test::SRTRelay::start({});
    if (!relay) {
        std::fprintf(stderr, "relay: %s\n", relay.error().message.c_str());
        return 1;
    }
    const int port = (*relay)->srtPort();

    // 1. CPU of one stream: six seconds into the relay, nobody reading.
    double ourCpuPerSecond = 0;
    {
        auto contribution = SRTContribution::make();
        if (!contribution->start(test::presetConfig(StreamingQualityPreset::wifi, "127.0.0.1", port, "bench/cpu",
                                                    SRTAudioCodec::opus, latencyMicros),
                                 CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back)) {
            std::fprintf(stderr, "start failed\n");
            return 1;
        }
        const double before = bench::selfCpu();
        feed(*contribution, 6.0, nullptr);
        contribution->stop();
        // The source's own cost (drawing 1080p pictures) is part of this figure.
        ourCpuPerSecond = (bench::selfCpu() - before) / 6.0;
    }
    double ffmpegCpuPerSecond = NAN;
    if (test::haveProgram("ffmpeg")) {
        const double before = bench::childrenCpu();
        const auto result = test::runCommand(
            "ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000 -t 6 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 8M "
            "-g 30 -c:a libopus -b:a 128k -ac 2 -f mpegts 'srt://127.0.0.1:" +
                std::to_string(port) + "?streamid=publish:bench/ffmpeg&latency=" + std::to_string(latencyMicros) + "'",
            60);
        if (result.exitCode == 0) ffmpegCpuPerSecond = (bench::childrenCpu() - before) / 6.0;
    }

    // 2. Glass to glass: our receiver, demuxer and decoder read the stream through the relay.
    auto contribution = SRTContribution::make();
    if (!contribution->start(test::presetConfig(StreamingQualityPreset::wifi, "127.0.0.1", port, "bench/g2g",
                                                SRTAudioCodec::opus, latencyMicros),
                             CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back))
        return 1;
    const double seconds = 8.0;
    std::vector<Steady::time_point> entered(static_cast<std::size_t>(seconds * fps) + 1);
    std::mutex mutex; // guards latencies (the reader thread writes, main reads at the end)
    std::vector<double> latencies;
    std::vector<double> decodeTimes;                   // demuxed to decoded
    std::map<std::int64_t, Steady::time_point> demuxed; // by PTS; reader thread only
    MPEGTSDemuxer demuxer;
    VideoDecoderVT packager(TransportProfile::VideoCodec::h264);
    VideoSampleDecoder decoder;
    packager.onSampleBuffer = [&](const SampleBufferRef& sample) {
        auto picture = decoder.decode(*sample);
        if (!picture || !picture->imageBuffer()) return;
        const auto now = Steady::now();
        const int number = pictureNumber(*picture->imageBuffer());
        if (number < 0 || static_cast<std::size_t>(number) >= entered.size()) return;
        const MediaTime pts = picture->presentationTimeStamp();
        const auto at = demuxed.find(pts.convertScale(90000).value);
        std::lock_guard lock(mutex);
        latencies.push_back(std::chrono::duration<double, std::milli>(now - entered[static_cast<std::size_t>(number)]).count());
        if (at != demuxed.end()) decodeTimes.push_back(std::chrono::duration<double, std::milli>(now - at->second).count());
    };
    demuxer.onVideoFrame = [&](std::span<const std::uint8_t> unit, std::int64_t pts) {
        demuxed[pts] = Steady::now();
        packager.decode(unit, pts);
    };
    auto receiver = SRTReceiver::create("127.0.0.1", port, {"read:bench/g2g"}, static_cast<int>(latencyMicros));
    receiver->onData = [&](std::vector<std::uint8_t> data) { demuxer.feed(data); };
    receiver->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the reader joins before the pictures start
    feed(*contribution, seconds, &entered);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    receiver->stop();
    contribution->stop();

    std::vector<double> measured;
    double decodeMedian = NAN;
    {
        std::lock_guard lock(mutex);
        measured = latencies;
        decodeMedian = median(decodeTimes);
    }
    // The first second includes the encoder's start-up; report the steady state.
    if (measured.size() > static_cast<std::size_t>(fps)) measured.erase(measured.begin(), measured.begin() + fps);
    const double latencyMs = latencyMicros / 1000.0;
    const double frameMs = 1000.0 / fps;
    const double med = median(measured);
    std::vector<double> sorted = measured;
    std::sort(sorted.begin(), sorted.end());
    const double p95 = sorted.empty() ? NAN : sorted[sorted.size() * 95 / 100];
    // The relay stand-in is a second SRT hop with the same latency, as the media server is.
    const double pathLatencyMs = 2 * latencyMs;
    std::printf("glass to glass, 1080p30 H.264 on loopback through the relay, SRT latency %.0f ms per hop (%.0f ms "
                "on the path): %zu pictures, median %.1f ms, 95th percentile %.1f ms (of which decoding %.1f ms); "
                "over the path's SRT latency by %.1f ms (goal: at most %.1f ms) -> %s\n",
                latencyMs, pathLatencyMs, measured.size(), med, p95, decodeMedian, med - pathLatencyMs, frameMs,
                med - pathLatencyMs <= frameMs ? "met" : "missed");
    std::printf("CPU per 1080p30 stream: ours %.2f cores (source drawing included), ffmpeg %.2f cores, ratio %.2f\n",
                ourCpuPerSecond, ffmpegCpuPerSecond, ourCpuPerSecond / ffmpegCpuPerSecond);
    (*relay)->stop();
    return 0;
}
