/*
 * Builds an ffmpeg command line for each codec from a generated picture or tone, runs it, and
 * reads the resulting file back packet by packet through libavformat. makeElementaryStream()
 * returns the path that readAccessUnits() takes, and ticksPerUnit() supplies the spacing for the
 * timestamps. Those timestamps are counted from the packet index, not taken from the file, so the
 * spacing passed in has to match the codec and frame rate of the fixture.
 */
#include "tests/support/ElementaryStreams.h"

#include "tests/support/Subprocess.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora::test {

bool isVideo(FixtureCodec codec)
{
    return codec == FixtureCodec::h264 || codec == FixtureCodec::hevc || codec == FixtureCodec::hevcMain10;
}

std::int64_t ticksPerUnit(FixtureCodec codec, int fps)
{
    switch (codec) {
    case FixtureCodec::aac:
        // 1024 samples × 90000 / 48000 = 1920 ticks.
        return 1920;
    case FixtureCodec::opus:
        return 1800;
    default:
        // Integer division: 30 fps gives 3000, while a rate that does not divide 90000 is rounded
        // down, as 7 fps gives 12857.
        return 90000 / fps;
    }
}

std::optional<std::filesystem::path> makeElementaryStream(FixtureCodec codec, const std::filesystem::path& directory,
                                                          const FixtureOptions& options, std::string* error)
{
    const std::string duration = std::to_string(options.seconds);
    const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
    // Each fragment begins with a space because the pieces are joined to the command without
    // separators.
    const std::string picture =
        " -f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(options.fps) + " -t " + duration;
    const std::string rate = options.videoBitrate > 0 ? " -b:v " + std::to_string(options.videoBitrate) : "";
    const std::string tone = " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + duration + " -ac 2";
    // The key frame interval is counted in frames, so using the frame rate puts key frames at most
    // one second apart.
    const std::string gop = std::to_string(options.fps);
    std::string args;
    std::string name;
    switch (codec) {
    case FixtureCodec::h264:
        name = "video.h264";
        args = picture + " -c:v libx264 -preset ultrafast -bf 0 -g " + gop + rate + " -pix_fmt yuv420p -f h264";
        break;
    case FixtureCodec::hevc:
    case FixtureCodec::hevcMain10: {
        const bool main10 = codec == FixtureCodec::hevcMain10;
        name = main10 ? "video10.hevc" : "video.hevc";
        // x265 spreads its threads over every CPU unless given a pool size.
        args = picture + " -c:v libx265 -preset ultrafast" + rate +
               " -x265-params bframes=0:keyint=" + gop + ":pools=2:log-level=error" +
               (main10 ? " -pix_fmt yuv420p10le -profile:v main10" : " -pix_fmt yuv420p") + " -f hevc";
        break;
    }
    case FixtureCodec::aac:
        name = "audio.aac";
        args = tone + " -c:a aac -b:a 128k -f adts";
        break;
    case FixtureCodec::opus:
        name = "audio.opus";
        args = tone + " -c:a libopus -b:a 64k -frame_duration 20 -f ogg";
        break;
    }
    const auto path = directory / name;
    const auto result = runCommand("ffmpeg -nostdin -v error -y" + args + " " + shellQuote(path.string()), 120, true);
    // Success needs both a zero exit code and the file itself; otherwise the caller gets the
    // command's output as the error text.
    if (result.exitCode != 0 || !std::filesystem::exists(path)) {
        if (error) *error = result.output;
        return std::nullopt;
    }
    return path;
}

std::vector<AccessUnit> readAccessUnits(const std::filesystem::path& file, std::int64_t ticksPerUnit,
                                        std::int64_t firstPTS)
{
    std::vector<AccessUnit> units;
    AVFormatContext* context = nullptr;
    // A file that cannot be opened gives an empty list, the same as a file without packets;
    // libavformat frees the context itself on this failure.
    if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return units;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
        AccessUnit unit;
        unit.data.assign(packet->data, packet->data + packet->size);
        // The size before the push is this unit's index: with 1920 ticks per unit, the third unit
        // gets firstPTS + 3840.
        unit.pts = firstPTS + static_cast<std::int64_t>(units.size()) * ticksPerUnit;
        unit.isKeyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        units.push_back(std::move(unit));
        // The bytes were copied into the unit, so the packet's buffer can be released before the
        // next read reuses the packet.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return units;
}

} // namespace velmora::test
