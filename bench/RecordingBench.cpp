// Local recordings, by CPU time:
// - the camera recorder (HEVC + AAC into MP4) on 1080p30 pictures and 48 kHz stereo sound,
//   against the ffmpeg command doing the same encode into MP4 (goal: at most 1.1x);
// - the stream recorder on an 8 Mbit/s H.264 stream with Opus sound, as a share of one core
//   per second of stream (goal: under 2 %, since it copies the video), beside the ffmpeg
//   command doing the same work (the same H.264 copied, the same sound, decoded from Opus,
//   encoded to AAC at 256 kbit/s, into a movie with 10 s fragments) and beside that AAC
//   encode alone, the part a copy cannot avoid.
//   bench_recording [stream]   ("stream": the stream recorder alone)
#include "Velmora/platform/AnnexB.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "Velmora/recording/LocalVideoRecorder.h"
#include "Velmora/recording/StreamRecorder.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "bench/BenchSupport.h"
#include "bench/RawPictures.h"
#include "bridge/opus_bridge.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPattern.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

using namespace velmora;

namespace {

constexpr int w = 1920, h = 1080, fps = 30, durationSeconds = 5, frames = fps * durationSeconds;
// The stream recording runs longer: its CPU time is small beside the noise of a loaded machine.
constexpr int streamSeconds = 20, streamFrames = fps * streamSeconds;

double cameraRecorder(const std::vector<PixelBufferRef>& pictures, const std::vector<std::int16_t>& pcm,
                      const std::filesystem::path& folder)
{
    CaptureRecorder::Configuration c;
    c.videoBitrate = 14000000;
    c.frameRate = fps;
    c.sampleRate = 48000;
    c.channels = 2;
    c.audioBitrate = 192000;
    c.fileType = "mp4";
    c.outputDirectory = folder;
    c.filenamePrefix = "bench";
    auto recorder = LocalVideoRecorder::create(c, {LibavCompressionSession::factory(""), MovieWriter::libavFactory()});
    bool done = false;
    recorder->setOnFinish([&](const Result<std::filesystem::path>& r) {
        if (!r) std::printf("camera recorder failed: %s\n", r.error().message.c_str());
        done = true;
    });
    const double start = bench::selfCpu();
    recorder->prepare(CaptureVideoOrientation::landscapeLeft);
    for (int i = 0; i < frames; ++i) {
        const MediaTime t(i, fps);
        recorder->appendVideo(SampleBuffer::makeImage(pictures[std::size_t(i % pictures.size())], {MediaTime(1, fps), t, {}}));
        auto block = PCMBuffer::make(AudioFormat{}, 1600);
        std::memcpy(block.data.data(), pcm.data() + std::size_t(i) * 3200, 6400);
        recorder->appendAudio(SampleBuffer::makeAudio(std::move(block), {MediaTime(1600, 48000), t, {}}), false);
        recorder->drain(); // as a camera delivers: one picture at a time
    }
    recorder->stop();
    recorder->drain();
    MainQueue::drain();
    const double used = bench::selfCpu() - start;
    return done ? used : -1;
}

double ffmpegRecording(const std::filesystem::path& raw, const std::filesystem::path& sound, const std::filesystem::path& out)
{
    const double start = bench::childrenCpu();
    const auto r = test::runProcess(
        {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30", "-i",
         raw.string(), "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", sound.string(), "-pix_fmt", "yuv420p", "-c:v",
         "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "main", "-x265-params",
         "scenecut=0:open-gop=0:keyint=60:min-keyint=60:log-level=error", "-b:v", "14M", "-bf", "0", "-c:a", "aac",
         "-b:a", "192k", out.string()},
        600);
    return r.exitCode == 0 ? bench::childrenCpu() - start : -1;
}

double streamRecorder(const std::vector<SampleBufferRef>& samples, const std::vector<std::vector<std::uint8_t>>& packets,
                      const std::filesystem::path& folder)
{
    UserDefaults settings(folder / "defaults.json");
    settings.set("recordFolder", (folder / "stream").string());
    auto recorder = StreamRecorder::create({MovieWriter::libavFactory(), &settings, {}, {}, {}});
    const double start = bench::selfCpu();
    recorder->start("bench");
    std::size_t audio = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        while (audio < packets.size() && audio * 900 <= i * 3000) {
            recorder->appendAudio(packets[audio], std::int64_t(audio) * 900);
            ++audio;
        }
        recorder->appendVideo(samples[i], std::int64_t(i) * 3000);
    }
    recorder->stop();
    recorder->drain();
    MainQueue::drain();
    return bench::selfCpu() - start;
}

// The ffmpeg command on the same stream: H.264 copied from an Annex B file, the sound as PCM.
double ffmpegStreamRecording(const std::filesystem::path& video, const std::filesystem::path& sound,
                             const std::filesystem::path& out, bool withVideo, bool startOnly = false)
{
    std::vector<std::string> command{"ffmpeg", "-v", "error", "-y"};
    if (startOnly) command.insert(command.end(), {"-t", "0.04"}); // the command's own start-up and set-up
    if (withVideo) command.insert(command.end(), {"-f", "h264", "-framerate", "30", "-i", video.string()});
    command.insert(command.end(), {"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", sound.string()});
    if (withVideo) command.insert(command.end(), {"-c:v", "copy"});
    if (startOnly) command.insert(command.end(), {"-t", "0.04"});
    command.insert(command.end(), {"-c:a", "aac", "-b:a", "256k", "-movflags", "frag_keyframe+delay_moov",
                                   "-frag_duration", "10000000", out.string()});
    const double start = bench::childrenCpu();
    const auto r = test::runProcess(command, 600);
    return r.exitCode == 0 ? bench::childrenCpu() - start : -1;
}

// H.264 samples as an Annex B stream, the parameter sets ahead of each key frame.
void writeAnnexB(const std::vector<SampleBufferRef>& samples, const std::filesystem::path& path)
{
    std::ofstream out(path, std::ios::binary);
    static const char startCode[] = {0, 0, 0, 1};
    for (const auto& sample : samples) {
        const auto& format = *sample->formatDescription();
        const auto data = sample->data();
        if (StreamRecorder::isKeyframe(data, format.codec, format.nalUnitHeaderLength)) {
            for (const auto& set : format.parameterSets) {
                out.write(startCode, 4);
                out.write(reinterpret_cast<const char*>(set.data()), std::streamsize(set.size()));
            }
        }
        std::vector<std::uint8_t> units;
        annexb::appendSample(units, data, format.nalUnitHeaderLength);
        out.write(reinterpret_cast<const char*>(units.data()), std::streamsize(units.size()));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool streamOnly = argc > 1 && std::string(argv[1]) == "stream";
    MainQueue::drain();
    test::TemporaryDirectory dir;
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < 30; ++i) pictures.push_back(test::movingPattern(w, h, PixelFormat::nv12VideoRange, i));
    const auto pcm = test::beepTrack(48000 * durationSeconds, 0);
    {
        bench::writeRawNV12(dir / "frames.nv12", pictures, frames, w);
        std::ofstream(dir / "sound.s16", std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    }
    if (!streamOnly) {
        const double ours = cameraRecorder(pictures, pcm, dir / "camera");
        const double theirs = ffmpegRecording(dir / "frames.nv12", dir / "sound.s16", dir / "ffmpeg.mp4");
        if (ours < 0 || theirs < 0) {
            std::printf("camera recording failed (ours %.2f, ffmpeg %.2f)\n", ours, theirs);
            return 1;
        }
        std::printf("camera recording 1080p30 HEVC + AAC, %d s: ours %.2f s CPU (%.2f per second), ffmpeg %.2f s CPU; ratio %.2f (goal <= 1.1)\n",
                    durationSeconds, ours, ours / durationSeconds, theirs, ours / theirs);
    }

    // An 8 Mbit/s H.264 stream (encoded beforehand, outside the measurement) with Opus sound.
    std::vector<SampleBufferRef> samples;
    {
        using Property = VideoCompressionSession::Property;
        auto made = LibavCompressionSession::factory("")({VideoCodecType::h264, w, h, false},
                                                         [&](int status, std::uint32_t, const SampleBufferRef& s) {
                                                             if (status == 0 && s) samples.push_back(s);
                                                         });
        if (!made) return 1;
        auto& session = **made;
        session.setProperty(Property::realTime, true);
        session.setProperty(Property::expectedFrameRate, std::int64_t(fps));
        session.setProperty(Property::averageBitRate, std::int64_t(8000000));
        session.setProperty(Property::maxKeyFrameInterval, std::int64_t(fps));
        session.prepareToEncodeFrames();
        for (int i = 0; i < streamFrames; ++i)
            session.encodeFrame(pictures[std::size_t(i % 30)], MediaTime(i, fps), false);
        session.completeFrames();
        session.invalidate();
    }
    std::vector<std::vector<std::uint8_t>> packets;
    {
        void* encoder = opus_bridge_encoder_create(48000, 2, 128000, 480, nullptr);
        std::vector<std::uint8_t> out(4000);
        const auto streamPCM = test::beepTrack(48000 * streamSeconds, 0);
        for (std::size_t at = 0; encoder && at + 960 <= streamPCM.size(); at += 960) {
            const int n = opus_bridge_encode(encoder, streamPCM.data() + at, 480, out.data(), int(out.size()));
            if (n > 0) packets.emplace_back(out.begin(), out.begin() + n);
        }
        opus_bridge_encoder_destroy(encoder);
    }
    std::size_t bytes = 0;
    for (const auto& s : samples) bytes += s->data().size();
    const double streamCpu = streamRecorder(samples, packets, dir.path());
    std::printf("stream recording of %.1f Mbit/s H.264 + Opus, %d s: %.3f s CPU, %.2f %% of one core (goal < 2 %%)\n",
                double(bytes) * 8 / streamSeconds / 1e6, streamSeconds, streamCpu, streamCpu / streamSeconds * 100);
    // The same work by the ffmpeg command, on the sound the recorder wrote (decoded from the Opus packets).
    writeAnnexB(samples, dir / "stream.h264");
    {
        void* decoder = opus_bridge_decoder_create(48000, 2, nullptr);
        std::vector<std::int16_t> decoded(5760 * 2);
        std::ofstream sound(dir / "stream.s16", std::ios::binary);
        for (const auto& packet : packets) {
            const int n = opus_bridge_decode(decoder, packet.data(), std::int32_t(packet.size()), decoded.data(), 5760);
            if (n > 0) sound.write(reinterpret_cast<const char*>(decoded.data()), std::streamsize(n) * 4);
        }
        opus_bridge_decoder_destroy(decoder);
    }
    // Each command's start-up (the same command stopped after 40 ms) is taken off: a 5 s stream
    // would otherwise be mostly loading libraries.
    // The median of three runs each.
    auto run = [&](bool withVideo) {
        std::vector<double> used;
        for (int i = 0; i < 3; ++i) {
            const double whole = ffmpegStreamRecording(dir / "stream.h264", dir / "stream.s16", dir / "peer.mov", withVideo);
            const double start =
                ffmpegStreamRecording(dir / "stream.h264", dir / "stream.s16", dir / "peer.mov", withVideo, true);
            if (whole < 0 || start < 0) return -1.0;
            used.push_back(std::max(whole - start, 0.0));
        }
        std::sort(used.begin(), used.end());
        return used[1];
    };
    const double peer = run(true);
    const double aacAlone = run(false);
    std::printf("  ffmpeg copying the same video and encoding the same sound to AAC 256 kbit/s (start-up taken off): "
                "%.3f s CPU, %.2f %% of one core; ratio ours/ffmpeg %.2f; the AAC encode alone: %.2f %%\n",
                peer, peer / streamSeconds * 100, peer > 0 ? streamCpu / peer : 0.0, aacAlone / streamSeconds * 100);
    return 0;
}
