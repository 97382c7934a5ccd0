// CPU per second of video for decode-and-send's picture work (decoding a compressed sample
// and turning the picture into the virtual camera's frame), at 1080p30 H.264 SDR (to BGRA)
// and 2160p30 HEVC HLG (tone-mapped to BGRA), against what a user would run instead: ffmpeg
// decoding the same stream and converting it to BGRA at the same size (zscale for the HLG
// stream). Goal: no more than 1.1 times ffmpeg's CPU. Prints both and the ratio.
//
// Run: build/default/bench/bench_velmora_av_send (needs ffmpeg with libx264, libx265, zimg).
#include "Velmora/avfeed/VelmoraPictureConverter.h"
#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "bench/BenchSupport.h"
#include "tests/platform/PictureFixtures.h"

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
    return worse == 0 ? 0 : 2;
}
