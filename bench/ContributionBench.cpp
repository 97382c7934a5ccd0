// The contribution on loopback: glass-to-glass time and CPU per 1080p30 stream.
//
// Glass to glass: each picture carries its number in a row of black and white blocks; it is
// stamped when it enters SRTContribution and read again when our receiver has received,
// demuxed and decoded it. The goal is at most one frame interval over the SRT latency.
// Each stage on the way notes when it sees a picture (all on the steady clock of this one
// process), and the report splits the median time between the stages.
// CPU: one 1080p30 + Opus stream into the relay stand-in (a process of its own, charged to
// neither side), for the codec the app takes by default on this machine (HEVC only with a
// hardware HEVC encoder) and for the other one, against ffmpeg sending the same kind of
// stream with the encoder settings ours uses in software (libx264 veryfast baseline or
// libx265 ultrafast; zerolatency, no scene cuts, 8 Mbit/s constant), both on the same
// pictures: a second of testsrc2 in a loop, which ours takes from memory and ffmpeg reads as
// raw NV12 from a file. Each line gives pictures in and out per second beside the CPU: an
// encoder that cannot keep up shows as fewer out than in (ours drops late pictures, ffmpeg
// runs slower than real time). Pin it to cores (taskset -c 4-7) for a budget of four.
//   bench_contribution [--latency-only] [--seconds N] [--reference]
// (--latency-only: skip the CPU comparison; --seconds: length of the glass-to-glass stream, 8 s
// by default, of which the first second is left out. libsrt corrects the clock offset each
// connection starts with only after some 20 to 30 s: --seconds 40 shows the steady state in
// its last third. --reference: srt-live-transmit in place of the relay stand-in.)
#include "BenchSupport.h"

#include "Velmora/media/SRTContribution.h"
#include "Velmora/media/codec/VideoAccessUnitParser.h"
#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "Velmora/media/mpegts/MPEGTSDemuxer.h"
#include "Velmora/media/srt/SRTReceiver.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "Velmora/media/SRTConfig.h"
#include "base/Format.h"
#include "base/Log.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ContributionConfig.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/srt/SRTRelay.h"
#include "tests/support/srt/SRTRelayProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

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

// One second of ffmpeg's testsrc2 at 1080p as NV12, written to `file` (what ffmpeg encodes in
// the comparison) and read back as pictures (what ours encodes); none when ffmpeg fails.
std::vector<PixelBufferRef> testPictures(const std::filesystem::path& file)
{
    const auto made = test::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                                       "-frames:v 30 -pix_fmt nv12 -f rawvideo '" + file.string() + "'",
                                       60);
    if (made.exitCode != 0) return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < fps; ++i) {
        auto image = PixelBuffer::create(width, height, PixelFormat::nv12VideoRange);
        for (int p = 0; p < 2; ++p) {
            const auto& plane = image->plane(p);
            const int rowBytes = p == 0 ? plane.width : plane.width * 2;
            for (int row = 0; row < plane.height; ++row)
                in.read(reinterpret_cast<char*>(plane.data + row * plane.stride), rowBytes);
        }
        if (!in) return {};
        pictures.push_back(std::move(image));
    }
    return pictures;
}

// Feeds `seconds` of live media (paced to real time); `entered` gets each picture's entry time.
// The pictures are numbered ones, or `pictures` in a loop when given.
void feed(SRTContribution& contribution, double seconds, std::vector<Steady::time_point>* entered,
          const std::vector<PixelBufferRef>* pictures = nullptr)
{
    const auto start = Steady::now();
    const int frames = static_cast<int>(seconds * fps);
    for (int f = 0; f < frames; ++f) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(f * 1'000'000LL / fps));
        SampleTiming timing;
        timing.presentationTimeStamp = MediaTime(f, fps);
        auto picture = SampleBuffer::makeImage(
            pictures ? (*pictures)[static_cast<std::size_t>(f) % pictures->size()] : numberedPicture(f), timing);
        if (entered) (*entered)[static_cast<std::size_t>(f)] = Steady::now();
        contribution.appendVideo(picture);
        for (int a = f * 100 / fps; a < (f + 1) * 100 / fps; ++a) contribution.appendAudio(tone(a), false);
    }
}

// When one stage saw each picture: the first and the last time, keyed by a number (the
// picture's number, or its PTS in the stream until the stream's time base is known).
class StageTimes {
public:
    void note(std::int64_t key, Steady::time_point at)
    {
        std::lock_guard lock(mutex_);
        auto [it, added] = times_.try_emplace(key, at, at);
        if (!added) it->second.second = at;
    }
    std::map<std::int64_t, std::pair<Steady::time_point, Steady::time_point>> snapshot()
    {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_; // guards times_
    std::map<std::int64_t, std::pair<Steady::time_point, Steady::time_point>> times_;
};

// Notes, for the video PID, when each PES (keyed by its PTS) starts and when its last
// transport packet passes. Fed whole SRT messages (whole 188-byte packets).
class TransportTimes {
public:
    void feed(const std::uint8_t* bytes, std::size_t length)
    {
        const auto now = Steady::now();
        for (std::size_t i = 0; i + 188 <= length; i += 188) {
            const std::uint8_t* p = bytes + i;
            if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != 0x100) continue;
            std::size_t start = 4;
            if (p[3] & 0x20) start = 5 + p[4];
            if (start >= 188) continue;
            const std::uint8_t* pes = p + start;
            if ((p[1] & 0x40) && start + 14 <= 188 && pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80))
                current_ = (std::int64_t(pes[9] & 0x0E) << 29) | (std::int64_t(pes[10]) << 22) |
                           (std::int64_t(pes[11] >> 1) << 15) | (std::int64_t(pes[12]) << 7) | (pes[13] >> 1);
            if (current_ >= 0) times.note(current_, now);
        }
    }
    StageTimes times;

private:
    std::int64_t current_ = -1; // PTS of the PES being passed; one feeding thread per instance
};

// The caller bridge over libsrt, noting when the sender hands each picture's packets over.
class TimedBridge final : public SRTCallerBridge {
public:
    explicit TimedBridge(TransportTimes& sent) : sent_(sent) {}
    int connect(const std::string& host, int port, int latency, const std::optional<std::string>& streamID,
                bool isSender, std::function<bool()> cancelled) override
    {
        return inner_->connect(host, port, latency, streamID, isSender, std::move(cancelled));
    }
    int send(int socket, const std::uint8_t* bytes, int length) override
    {
        const int result = inner_->send(socket, bytes, length);
        if (result >= 0) sent_.feed(bytes, static_cast<std::size_t>(length));
        return result;
    }
    int recv(int socket, std::uint8_t* buffer, int capacity) override { return inner_->recv(socket, buffer, capacity); }
    void close(int socket) override { inner_->close(socket); }
    std::optional<srt_wrapper_stats> stats(int socket) override { return inner_->stats(socket); }
    int lastError() override { return inner_->lastError(); }
    std::string lastErrorText() override { return inner_->lastErrorText(); }

private:
    std::shared_ptr<SRTCallerBridge> inner_ = SRTCallerBridge::libsrt();
    TransportTimes& sent_;
};

// The libavcodec session, noting when each picture goes into the encoder and comes out.
class TimedSession final : public VideoCompressionSession {
public:
    TimedSession(std::unique_ptr<VideoCompressionSession> inner, StageTimes& submitted)
        : inner_(std::move(inner)), submitted_(submitted)
    {
    }
    int setProperty(Property key, const Value& value) override { return inner_->setProperty(key, value); }
    int prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    int encodeFrame(const PixelBufferRef& picture, MediaTime presentationTime, bool forceKeyFrame) override
    {
        submitted_.note(presentationTime.value, Steady::now());
        return inner_->encodeFrame(picture, presentationTime, forceKeyFrame);
    }
    void completeFrames() override { inner_->completeFrames(); }
    void invalidate() override { inner_->invalidate(); }
    std::string encoderName() const override { return inner_->encoderName(); }

private:
    std::unique_ptr<VideoCompressionSession> inner_;
    StageTimes& submitted_;
};

VideoCompressionSession::Factory timedFactory(StageTimes& submitted, StageTimes& encoded)
{
    return [&submitted, &encoded, inner = LibavCompressionSession::factory()](
               const VideoCompressionSession::Request& request, VideoCompressionSession::OutputHandler output)
               -> Result<std::unique_ptr<VideoCompressionSession>> {
        auto session = inner(request, [&encoded, output](int status, std::uint32_t flags, const SampleBufferRef& sample) {
            if (sample) encoded.note(sample->presentationTimeStamp().value, Steady::now());
            output(status, flags, sample);
        });
        if (!session) return session.error();
        return std::unique_ptr<VideoCompressionSession>(new TimedSession(std::move(*session), submitted));
    };
}

double median(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The stages a picture passes, in order, and what the time between one and the next is.
enum Stage { entered, submitted, encoded, sentFirst, sentLast, forwarded, read, demuxed, decoded, stageCount };
constexpr const char* stepNames[stageCount] = {
    "",
    "into the contribution -> into the encoder (contribution, encoder queue)",
    "into the encoder -> out of the encoder (libx264)",
    "out of the encoder -> first packet to libsrt (muxer, sender queue)",
    "first -> last packet to libsrt (the picture's own packets)",
    "last packet to libsrt -> forwarded by the relay (SRT hop 1)",
    "forwarded by the relay -> read by our receiver (SRT hop 2)",
    "read by our receiver -> demuxed (a unit comes out with its last packet)",
    "demuxed -> decoded",
};

struct GlassToGlass {
    std::vector<double> total;                       // per picture, steady state
    std::vector<std::vector<double>> steps;          // per stage step, per picture
};

// A UDP port free on loopback right now, for a program that cannot be told to take port 0.
int freeUDPPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

// Streams `seconds` of pictures through the relay into our receiver, demuxer and decoder.
// With `throughTransmit`, srt-live-transmit (two listeners, the same latency) stands in for
// the relay as the reference: it reports nothing, so both hops show as one.
GlassToGlass measureGlassToGlass(double seconds, bool throughTransmit)
{
    std::vector<StageTimes> stages(stageCount);
    TransportTimes sentTimes, forwardedTimes, readTimes;
    std::unique_ptr<test::SRTRelay> relay;
    std::unique_ptr<test::ChildProcess> transmit;
    int port = 0, readPort = 0;
    if (throughTransmit) {
        port = freeUDPPort();
        readPort = freeUDPPort();
        const std::string options = "?mode=listener&latency=" + std::to_string(latencyMicros / 1000);
        transmit = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "srt-live-transmit", "srt://:" + std::to_string(port) + options,
            "srt://:" + std::to_string(readPort) + options});
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // until it listens
        if (!transmit->running()) return {};
    } else {
        test::SRTRelay::Options relayOptions;
        relayOptions.onForwarded = [&forwardedTimes](const std::uint8_t* bytes, std::size_t length) {
            forwardedTimes.feed(bytes, length);
        };
        auto started = test::SRTRelay::start(std::move(relayOptions));
        if (!started) return {};
        relay = std::move(*started);
        port = readPort = relay->srtPort();
    }

    SRTContribution::Environment environment;
    environment.senderBridge = std::make_shared<TimedBridge>(sentTimes);
    environment.sessionFactory = timedFactory(stages[submitted], stages[encoded]);
    auto contribution = SRTContribution::make(environment);
    if (!contribution->start(test::presetConfig(StreamingQualityPreset::wifi, "127.0.0.1", port, "bench/g2g",
                                                SRTAudioCodec::opus, latencyMicros),
                             CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back))
        return {};
    std::vector<Steady::time_point> enteredAt(static_cast<std::size_t>(seconds * fps) + 1);
    std::mutex mutex;                 // guards ptsOfNumber
    std::map<int, std::int64_t> ptsOfNumber;
    MPEGTSDemuxer demuxer;
    VideoAccessUnitParser packager(TransportProfile::VideoCodec::h264);
    VideoSampleDecoder decoder;
    packager.onCompressedSample = [&](const SampleBufferRef& sample) {
        auto picture = decoder.decode(*sample);
        if (!picture || !picture->imageBuffer()) return;
        const auto now = Steady::now();
        const int number = pictureNumber(*picture->imageBuffer());
        if (number < 0 || static_cast<std::size_t>(number) >= enteredAt.size()) return;
        stages[decoded].note(number, now);
        std::lock_guard lock(mutex);
        ptsOfNumber[number] = picture->presentationTimeStamp().convertScale(90000).value;
    };
    demuxer.onVideoFrame = [&](std::span<const std::uint8_t> unit, std::int64_t pts) {
        stages[demuxed].note(pts, Steady::now());
        packager.parse(unit, pts);
    };
    auto receiver = SRTReceiver::create("127.0.0.1", readPort, {"read:bench/g2g"}, static_cast<int>(latencyMicros));
    receiver->onData = [&](std::vector<std::uint8_t> data) {
        readTimes.feed(data.data(), data.size());
        demuxer.feed(data);
    };
    receiver->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the reader joins before the pictures start
    feed(*contribution, seconds, &enteredAt);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    receiver->stop();
    contribution->stop();
    if (relay) relay->stop();
    transmit.reset();

    // The stream's PTS of picture n is n * 3000 minus the muxer's time base.
    std::map<int, std::int64_t> numbers;
    {
        std::lock_guard lock(mutex);
        numbers = ptsOfNumber;
    }
    if (numbers.empty()) return {};
    const std::int64_t base = numbers.begin()->first * 3000LL - numbers.begin()->second;
    for (int f = 0; f < static_cast<int>(enteredAt.size()); ++f) stages[entered].note(f, enteredAt[std::size_t(f)]);
    // Picture n's time at each stage: the first sighting, except for the last packet to libsrt.
    std::vector<std::map<std::int64_t, std::pair<Steady::time_point, Steady::time_point>>> byStage(stageCount);
    for (int s = 0; s < stageCount; ++s) byStage[std::size_t(s)] = stages[std::size_t(s)].snapshot();
    byStage[sentFirst] = sentTimes.times.snapshot();
    byStage[sentLast] = byStage[sentFirst];
    byStage[forwarded] = throughTransmit ? byStage[sentLast] : forwardedTimes.times.snapshot();
    byStage[read] = readTimes.times.snapshot();
    const auto keyOf = [&](int stage, int number) -> std::int64_t {
        const bool byPTS = stage >= sentFirst && stage <= demuxed;
        return byPTS ? number * 3000LL - base : number;
    };
    const auto timeOf = [&](int stage, int number) -> std::optional<Steady::time_point> {
        const auto& m = byStage[std::size_t(stage)];
        const auto it = m.find(keyOf(stage, number));
        if (it == m.end()) return std::nullopt;
        // From libsrt on, a picture counts as passed when its last packet has.
        return stage == sentFirst ? it->second.first : it->second.second;
    };
    GlassToGlass result;
    result.steps.resize(stageCount);
    for (const auto& [number, pts] : numbers) {
        if (number < fps) continue; // the first second includes the encoder's start-up
        std::vector<std::optional<Steady::time_point>> at(stageCount);
        bool complete = true;
        for (int s = 0; s < stageCount; ++s) complete = (at[std::size_t(s)] = timeOf(s, number)).has_value() && complete;
        if (!complete) continue;
        const auto ms = [](Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        result.total.push_back(ms(*at[decoded] - *at[entered]));
        for (int s = 1; s < stageCount; ++s)
            result.steps[std::size_t(s)].push_back(ms(*at[std::size_t(s)] - *at[std::size_t(s - 1)]));
    }
    return result;
}


// One six-second encode of the CPU comparison: CPU seconds per second of stream, pictures in
// per second of wall time and out per second of stream time, and (ours) the pictures the encoder dropped as late and the encoder's name.
struct EncodeRun {
    bool ok = false;
    double cores = NAN, inPerSecond = NAN, outPerSecond = NAN;
    long long dropped = 0;
    std::string encoder;
};

int usableCpus()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Ours: the contribution as the app makes it for `codec`, paced to real time.
EncodeRun encodeOurs(int port, StreamingVideoCodec codec, const std::vector<PixelBufferRef>& pictures)
{
    // Pictures out in the stream's seconds 1 to 6: the first half second is the start-up frames
    // the encoder leaves out, as in the app.
    std::atomic<long long> encoded{0};
    auto names = std::make_shared<std::string>();
    SRTContribution::Environment environment;
    environment.sessionFactory = [&encoded, names, inner = LibavCompressionSession::factory()](
                                     const VideoCompressionSession::Request& request,
                                     VideoCompressionSession::OutputHandler output)
        -> Result<std::unique_ptr<VideoCompressionSession>> {
        auto session = inner(request, [&encoded, output](int status, std::uint32_t flags, const SampleBufferRef& sample) {
            if (sample && sample->presentationTimeStamp().seconds() >= 1.0) ++encoded;
            output(status, flags, sample);
        });
        return session;
    };
    auto contribution = SRTContribution::make(environment);
    SRTConfig config = test::presetConfig(StreamingQualityPreset::wifi, "127.0.0.1", port, "bench/cpu", SRTAudioCodec::opus,
                                          latencyMicros);
    config.videoCodec = codec;
    EncodeRun run;
    if (!contribution->start(config, CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back)) return run;
    const double before = bench::selfCpu();
    const auto droppedBefore = (VideoEncoder::droppedFrameCount() + VideoEncoder::lateDropsInProcess());
    const auto start = Steady::now();
    feed(*contribution, 6.0, nullptr, &pictures);
    const double fed = std::chrono::duration<double>(Steady::now() - start).count();
    contribution->stop();
    run.ok = true;
    // A figure bought with dropped pictures would flatter ours: say how many there were.
    run.dropped = static_cast<long long>((VideoEncoder::droppedFrameCount() + VideoEncoder::lateDropsInProcess()) - droppedBefore);
    // The pictures come from memory, as ffmpeg reads them from a cached file.
    run.cores = (bench::selfCpu() - before) / 6.0; // CPU seconds per second of stream
    run.inPerSecond = 6 * fps / fed;
    run.outPerSecond = double(encoded.load()) / 5.0;
    run.encoder = codec == StreamingVideoCodec::hevc ? "libx265 ultrafast" : "libx264 veryfast";
    if (LibavCompressionSession::hardwareEncoderAvailable(codec == StreamingVideoCodec::hevc ? VideoCodecType::hevc
                                                                                             : VideoCodecType::h264))
        run.encoder = codec == StreamingVideoCodec::hevc ? "hevc_vaapi" : "h264_vaapi";
    return run;
}

// ffmpeg sending the same kind of stream with the encoder settings ours uses in software
// (zerolatency, no scene cuts, 8 Mbit/s constant, a key frame a second; libx264 veryfast
// baseline, libx265 ultrafast with its pool bounded to the usable CPUs), paced by -re.
EncodeRun encodeFFmpeg(int port, StreamingVideoCodec codec, const std::filesystem::path& rawPictures)
{
    const std::string video =
        codec == StreamingVideoCodec::hevc
            ? "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params scenecut=0:open-gop=0:keyint=30:min-keyint=30:"
              "pools=" + std::to_string(usableCpus()) + ":log-level=error -forced-idr 1"
            : "-c:v libx264 -preset veryfast -tune zerolatency -profile:v baseline -x264-params scenecut=0 -forced-idr 1";
    const double before = bench::childrenCpu();
    const auto result = test::runCommand(
        "ffmpeg -nostdin -v info -nostats -benchmark -re -stream_loop -1 -f rawvideo -pix_fmt nv12 -video_size 1920x1080 "
        "-framerate 30 -i '" + rawPictures.string() + "' -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 6 " + video + " -b:v 8M -maxrate 8M -minrate 8M -bufsize 8M "
        "-g 30 -c:a libopus -b:a 128k -ac 2 -f mpegts 'srt://127.0.0.1:" +
            std::to_string(port) + "?streamid=publish:bench/ffmpeg&latency=" + std::to_string(latencyMicros) + "'",
        120, true);
    EncodeRun run;
    const auto rtime = result.output.find("rtime=");
    if (result.exitCode != 0 || rtime == std::string::npos) return run;
    run.ok = true;
    run.cores = (bench::childrenCpu() - before) / 6.0;
    // Its own time for the encode (paced by -re, so at least 6 s), start-up left out.
    run.outPerSecond = 6 * fps / std::atof(result.output.c_str() + rtime + 6);
    return run;
}
} // namespace

int main(int argc, char** argv)
{
    bool latencyOnly = false;
    bool throughTransmit = false;
    double seconds = 8.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--latency-only") == 0) {
            latencyOnly = true;
        } else if (std::strcmp(argv[i], "--reference") == 0) {
            throughTransmit = true;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::clamp(std::atof(argv[++i]), 2.0, 600.0);
        } else {
            std::fprintf(stderr, "usage: bench_contribution [--latency-only] [--seconds N] [--reference]\n");
            return 2;
        }
    }
    log::setSink([](log::Stream, std::string_view) {}); // keep the report readable
    // The relay runs in its own process, so its work is charged to neither sender.
    auto relay = test::SRTRelayProcess::launch();
    if (!relay) {
        std::fprintf(stderr, "relay: the relay program did not start\n");
        return 1;
    }
    const int port = relay->srtPort();

    // 1. CPU of one stream: six seconds into the relay, nobody reading, for the codec the app
    // takes by default on this machine and for the other one.
    // Both sides encode the same pictures: ffmpeg's testsrc2, made once beforehand, in a loop.
    test::TemporaryDirectory scratch;
    const auto rawPictures = scratch / "testsrc2.nv12";
    const auto pictures = latencyOnly ? std::vector<PixelBufferRef>{} : testPictures(rawPictures);
    if (!latencyOnly && pictures.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the test pictures\n");
        return 1;
    }
    std::vector<std::string> cpuLines;
    if (!latencyOnly) {
        const bool hardwareHEVC = LibavCompressionSession::hardwareEncoderAvailable(VideoCodecType::hevc);
        const StreamingVideoCodec defaultCodec = hardwareHEVC ? StreamingVideoCodec::hevc : StreamingVideoCodec::h264;
        for (const StreamingVideoCodec codec : {defaultCodec, defaultCodec == StreamingVideoCodec::h264
                                                                  ? StreamingVideoCodec::hevc
                                                                  : StreamingVideoCodec::h264}) {
            const bool hevc = codec == StreamingVideoCodec::hevc;
            const EncodeRun ours = encodeOurs(port, codec, pictures);
            if (!ours.ok) {
                std::fprintf(stderr, "start failed\n");
                return 1;
            }
            const EncodeRun theirs = test::haveProgram("ffmpeg") ? encodeFFmpeg(port, codec, rawPictures) : EncodeRun{};
            cpuLines.push_back(strprintf(
                "CPU per 1080p30 %s stream (%s%s): ours %.2f cores, pictures in %.1f/s out %.1f/s, %lld dropped; "
                "ffmpeg %.2f cores, out %.1f/s; ratio %.2f",
                hevc ? "HEVC" : "H.264", ours.encoder.c_str(), codec == defaultCodec ? ", the app's default here" : "",
                ours.cores, ours.inPerSecond, ours.outPerSecond, ours.dropped, theirs.cores, theirs.outPerSecond,
                ours.cores / theirs.cores));
        }
    }
    relay->terminate();

    // 2. Glass to glass: our receiver, demuxer and decoder read the stream through the relay.
    const GlassToGlass g2g = measureGlassToGlass(seconds, throughTransmit);
    const double latencyMs = latencyMicros / 1000.0;
    const double frameMs = 1000.0 / fps;
    const double med = median(g2g.total);
    std::vector<double> sorted = g2g.total;
    std::sort(sorted.begin(), sorted.end());
    const double p95 = sorted.empty() ? NAN : sorted[sorted.size() * 95 / 100];
    // The relay (stand-in or reference) is a second SRT hop with the same latency, as the media server is.
    const double pathLatencyMs = 2 * latencyMs;
    std::printf("glass to glass, 1080p30 H.264 on loopback through %s, SRT latency %.0f ms per hop (%.0f ms "
                "on the path): %zu pictures, median %.1f ms, 95th percentile %.1f ms; over the path's SRT latency "
                "by %.1f ms (goal: at most %.1f ms) -> %s\n",
                throughTransmit ? "srt-live-transmit" : "the relay stand-in", latencyMs, pathLatencyMs,
                g2g.total.size(), med, p95, med - pathLatencyMs, frameMs, med - pathLatencyMs <= frameMs ? "met" : "missed");
    if (!g2g.steps.empty()) {
        // libsrt corrects a connection's initial clock offset only after a while, so the
        // last third of a long stream shows the steady state.
        const auto lastThird = [](const std::vector<double>& v) {
            return median(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(v.size() * 2 / 3), v.end()));
        };
        std::printf("  stage (median / 95th percentile / median of the last third, ms):\n");
        for (int s = 1; s < stageCount; ++s) {
            std::vector<double> v = g2g.steps[std::size_t(s)];
            const double late = lastThird(v);
            std::sort(v.begin(), v.end());
            std::printf("  %7.1f / %7.1f / %7.1f  %s\n", median(v), v.empty() ? NAN : v[v.size() * 95 / 100], late,
                        stepNames[s]);
        }
        std::printf("  %7.1f / %7.1f / %7.1f  in all\n", med, p95, lastThird(g2g.total));
        // What no change on our side removes: the SRT latency of both hops. (The demuxer no
        // longer holds a picture until the next one starts: it delivers it with its last packet.)
        std::printf("  floor: %.1f ms (SRT latency on the path)\n", pathLatencyMs);
    }
    for (const std::string& line : cpuLines) std::printf("%s\n", line.c_str());
    return 0;
}
