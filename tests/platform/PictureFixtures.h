// Pictures and coded video for the display tests: solid-colour buffers, and H.264/HEVC
// streams made by ffmpeg cut into the compressed sample buffers a player delivers.
#pragma once

#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

/// A picture of one YCbCr colour (8-bit values; 10-bit formats get them shifted up).
inline PixelBufferRef solidPicture(int width, int height, PixelFormat format, int y, int cb, int cr,
                                   ColorTags tags = {})
{
    auto buffer = PixelBuffer::create(width, height, format);
    const bool tenBit = isTenBit(format);
    auto put = [&](std::uint8_t* p, int value) {
        if (tenBit) {
            const std::uint16_t v = std::uint16_t(value << 8); // 10 bits in the high bits of 16
            p[0] = std::uint8_t(v & 0xff);
            p[1] = std::uint8_t(v >> 8);
        } else {
            p[0] = std::uint8_t(value);
        }
    };
    const int sample = tenBit ? 2 : 1;
    const auto& luma = buffer->plane(0);
    for (int row = 0; row < luma.height; ++row)
        for (int x = 0; x < luma.width; ++x) put(luma.data + row * luma.stride + x * sample, y);
    const auto& chroma = buffer->plane(1);
    for (int row = 0; row < chroma.height; ++row)
        for (int x = 0; x < chroma.width; ++x) {
            put(chroma.data + row * chroma.stride + (2 * x) * sample, cb);
            put(chroma.data + row * chroma.stride + (2 * x + 1) * sample, cr);
        }
    buffer->colorTags = tags;
    return buffer;
}

inline bool haveFFmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

/// Runs ffmpeg with `arguments` writing a raw elementary stream to a temporary file and
/// returns its bytes; empty when ffmpeg fails.
inline std::vector<std::uint8_t> ffmpegElementaryStream(const std::string& arguments, const std::string& format)
{
    char pattern[] = "/tmp/velmora-display-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) return {};
    const std::filesystem::path file = std::filesystem::path(dir) / "out.es";
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " -f " + format +
                                " '" + file.string() + "'";
    std::vector<std::uint8_t> bytes;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove_all(dir);
    return bytes;
}

/// Cuts an Annex-B stream with access unit delimiters into compressed sample buffers:
/// parameter sets go into the format description, delimiters and SEI are left out, the
/// rest stays behind four-byte start codes as the player hands it on (`lengthSize` 0), or is
/// length-prefixed (4). One sample per access unit, 90 kHz times 3000 apart.
inline std::vector<SampleBufferRef> compressedSamples(const std::vector<std::uint8_t>& stream,
                                                      VideoFormatDescription::Codec codec,
                                                      int lengthSize = VideoFormatDescription::annexB)
{
    std::vector<std::pair<std::size_t, std::size_t>> nals; // start, end
    std::size_t i = 0, start = std::string::npos;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                while (end > start && stream[end - 1] == 0) --end;
                nals.emplace_back(start, end);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) nals.emplace_back(start, stream.size());

    const bool hevc = codec == VideoFormatDescription::Codec::hevc;
    auto type = [&](std::size_t at) { return hevc ? (stream[at] >> 1) & 0x3f : stream[at] & 0x1f; };
    std::vector<SampleBufferRef> samples;
    std::vector<std::vector<std::uint8_t>> sets;
    std::shared_ptr<VideoFormatDescription> format;
    std::vector<std::uint8_t> data;
    auto finish = [&] {
        if (data.empty() || !format) return;
        const MediaTime pts(std::int64_t(samples.size()) * 3000, 90000);
        samples.push_back(SampleBuffer::makeCompressed(std::move(data), format, {MediaTime::invalid(), pts, {}}));
        data.clear();
    };
    for (auto [s, e] : nals) {
        if (s >= e) continue;
        const int t = type(s);
        const bool delimiter = hevc ? t == 35 : t == 9;
        const bool sei = hevc ? (t == 39 || t == 40) : t == 6;
        const bool parameterSet = hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
        if (delimiter) {
            finish();
            sets.clear();
        } else if (parameterSet) {
            sets.emplace_back(stream.begin() + s, stream.begin() + e);
            if (sets.size() == (hevc ? 3u : 2u) && (!format || format->parameterSets != sets)) {
                format = std::make_shared<VideoFormatDescription>();
                format->codec = codec;
                format->parameterSets = sets;
                format->nalUnitHeaderLength = lengthSize;
            }
        } else if (!sei) {
            const auto n = std::uint32_t(lengthSize == VideoFormatDescription::annexB ? 1 : e - s);
            for (int shift = 24; shift >= 0; shift -= 8) data.push_back(std::uint8_t(n >> shift));
            data.insert(data.end(), stream.begin() + s, stream.begin() + e);
        }
    }
    finish();
    return samples;
}

/// `format` with length-prefixed samples (4 bytes): for samples whose NAL lengths run past their
/// data, which only that form can say.
inline std::shared_ptr<const VideoFormatDescription> lengthPrefixed(const std::shared_ptr<const VideoFormatDescription>& format)
{
    auto copy = std::make_shared<VideoFormatDescription>(*format);
    copy->nalUnitHeaderLength = 4;
    return copy;
}

/// `frames` frames of ffmpeg's SMPTE colour bars (made in BT.601, carried over to BT.709) at `size` ("320x240"), coded with `encoder`
/// ("libx264", "libx265") in `pixelFormat`, as compressed samples; empty when ffmpeg fails.
inline std::vector<SampleBufferRef> codedBars(const std::string& size, int frames, const std::string& encoder,
                                              const std::string& pixelFormat = "yuv420p",
                                              int lengthSize = VideoFormatDescription::annexB)
{
    const bool hevc = encoder == "libx265";
    const std::string arguments =
        "-f lavfi -i smptebars=size=" + size + ":rate=30 -frames:v " + std::to_string(frames) +
        " -vf format=gbrp,scale=out_color_matrix=bt709:out_range=tv,format=" + pixelFormat + " -c:v " + encoder + " -bf 0 -g 30 -colorspace bt709 -color_primaries bt709 -color_trc bt709 " +
        (hevc ? "-x265-params log-level=error:pools=2 -bsf:v hevc_metadata=aud=insert"
              : "-bsf:v h264_metadata=aud=insert");
    return compressedSamples(ffmpegElementaryStream(arguments, hevc ? "hevc" : "h264"),
                             hevc ? VideoFormatDescription::Codec::hevc : VideoFormatDescription::Codec::h264,
                             lengthSize);
}

} // namespace velmora::test
