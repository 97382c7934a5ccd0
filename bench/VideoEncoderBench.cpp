// Our encoder path (VideoEncoder on libavcodec) against the ffmpeg command doing the same
// encode: the same 1080p NV12 frames, the same encoder, preset, profile (H.264 Constrained
// Baseline, as ours encodes it) and rate settings.
// Prints the CPU time of both and their ratio (goal: at most 1.1).
#include "Velmora/media/codec/VideoEncoder.h"
#include "bench/BenchSupport.h"
#include "bench/RawPictures.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPattern.h"

#include <cstdio>
#include <fstream>

using namespace velmora;

// Encodes the same 150 frames twice for each codec, first in this process through VideoEncoder,
// then in an ffmpeg child process, and prints CPU time rather than elapsed time. The pictures and
// the raw file are made once, before any clock reading, so their cost is in neither figure. A
// failed encoder or ffmpeg run ends the program with 1; a ratio over the goal is only printed.
int main()
{
    const int w = 1920, h = 1080, frames = 150, fps = 30;
    std::vector<PixelBufferRef> pictures;
    for (int i = 0; i < 30; ++i) pictures.push_back(test::movingPattern(w, h, PixelFormat::nv12VideoRange, i));
    test::TemporaryDirectory dir;
    {
        bench::writeRawNV12(dir / "frames.nv12", pictures, frames, w);
    }
    struct Case {
        const char* name;
        TransportProfile::VideoCodec codec;
        // Goes after -i in the command, so ffmpeg applies these options to the output.
        std::vector<std::string> ffmpegCodec;
    };
    // libx265 takes planar input, so the HEVC case converts from NV12 first, and that conversion
    // counts in ffmpeg's time.
    const std::vector<Case> cases = {
        {"H.264", TransportProfile::VideoCodec::h264,
         {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "baseline", "-x264-params", "scenecut=0", "-forced-idr", "1"}},
        {"HEVC", TransportProfile::VideoCodec::hevc,
         {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "main",
          "-x265-params", "scenecut=0:open-gop=0:keyint=30:min-keyint=30:log-level=error", "-forced-idr", "1"}},
    };
    for (const Case& c : cases) {
        const auto profile = TransportProfile::Video::make(Size{double(w), double(h)}, fps, c.codec, 8000000, 1.0,
                                                           TransportProfile::Video::BitrateMode::average);
        auto created = VideoEncoder::create(profile, false, false, true);
        if (!created) {
            std::printf("%s: encoder failed: %s\n", c.name, created.error().message.c_str());
            return 1;
        }
        auto encoder = std::move(*created);
        std::size_t bytes = 0;
        encoder->onEncoded = [&](const VideoEncoder::CompressedFrame& f) { bytes += f.data.size(); };
        const double ourStart = bench::selfCpu();
        // The 30 pictures repeat while the timestamps run on: frame 30 is picture 0 again, at
        // 30/30 = 1 s.
        for (int i = 0; i < frames; ++i) encoder->encode(pictures[std::size_t(i % 30)], MediaTime(i, fps));
        // Stays inside the timed span, so work done while stopping is charged to our side.
        encoder->stop();
        const double ours = bench::selfCpu() - ourStart;

        // Raw video has no header, so format, size and rate must precede -i. The literals repeat
        // w, h and fps and must change with them.
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080",
                                         "-r", "30", "-i", (dir / "frames.nv12").string()};
        args.insert(args.end(), c.ffmpegCodec.begin(), c.ffmpegCodec.end());
        // 8M equals the 8000000 given to our profile; the null muxer discards the output, so no
        // file writing is timed.
        for (const char* a : {"-b:v", "8M", "-maxrate", "8M", "-bufsize", "8M", "-g", "30", "-bf", "0", "-f", "null", "-"})
            args.emplace_back(a);
        // A difference, so the HEVC figure leaves out the H.264 child's time.
        const double theirStart = bench::childrenCpu();
        const auto r = test::runProcess(args, 300);
        const double theirs = bench::childrenCpu() - theirStart;
        if (r.exitCode != 0) {
            std::printf("%s: ffmpeg failed\n", c.name);
            return 1;
        }
        // For example, 150 frames in 1.5 s of CPU print as 100.0 fps of CPU.
        std::printf("%s 1080p, %d frames: ours %.2f s CPU (%.1f fps of CPU, %zu bytes), ffmpeg %.2f s CPU; ratio %.2f (goal <= 1.1)\n",
                    c.name, frames, ours, frames / ours, bytes, theirs, ours / theirs);
    }
    return 0;
}
