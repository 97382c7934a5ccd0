/*
 * Makes encoded video, flat pictures and beep tracks for recording tests, and examines movie files
 * afterwards. Inspection mostly runs ffprobe or ffmpeg as a child process and reads its exit code
 * or printed text; only the box list is parsed here directly. probeMovie() comes first, and
 * streamsOf() and packetsOf() then pick from its JSON. measureOnsets() has ffmpeg print one
 * measurement per frame and lets firstAbove() find the first that passes a threshold.
 */
#include "tests/support/MovieFiles.h"

#include "tests/support/EncodedPattern.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPattern.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::test {

std::vector<SampleBufferRef> encodeSamples(VideoCodecType codec, int width, int height, int count,
                                           int keyFrameInterval, int fps, std::function<PixelBufferRef(int)> picture)
{
    using Property = VideoCompressionSession::Property;
    std::vector<SampleBufferRef> samples;
    // The output handler appends to the local `samples` by reference, so the session is completed
    // and invalidated before the normal return. Outputs with an error status or no sample are left
    // out, so the list can be shorter than `count`.
    auto made = offlineSessionFactory(true)(
        {codec, width, height, false},
        [&samples](int status, std::uint32_t, const SampleBufferRef& sample) {
            if (status == 0 && sample) samples.push_back(sample);
        });
    if (!made) return samples;
    auto& session = **made;
    session.setProperty(Property::realTime, true);
    session.setProperty(Property::expectedFrameRate, std::int64_t(fps));
    // Four bits per second for each pixel: 320 x 240 asks for 307200. The cast comes first so that
    // the product is computed in 64 bits.
    session.setProperty(Property::averageBitRate, std::int64_t(width) * height * 4);
    session.setProperty(Property::maxKeyFrameInterval, std::int64_t(keyFrameInterval));
    session.setProperty(Property::allowFrameReordering, false);
    if (session.prepareToEncodeFrames() != 0) return samples;
    for (int i = 0; i < count; ++i) {
        auto p = picture ? picture(i) : movingPattern(width, height, PixelFormat::nv12VideoRange, i);
        // Key frames are also forced here: an interval of 30 forces frames 0, 30 and 60.
        // `keyFrameInterval` must not be zero, as it is the divisor.
        session.encodeFrame(p, MediaTime(i, fps), i % keyFrameInterval == 0);
    }
    session.completeFrames();
    session.invalidate();
    return samples;
}

SampleBufferRef withParameterSetsInBand(const SampleBufferRef& sample)
{
    // Each set in the sample's own form: behind a start code or behind its length.
    const bool annexB = sample->formatDescription()->nalUnitHeaderLength == VideoFormatDescription::annexB;
    std::vector<std::uint8_t> data;
    for (const auto& set : sample->formatDescription()->parameterSets) {
        const auto n = std::uint32_t(set.size());
        // Big-endian, so a set of 300 bytes gets 00 00 01 2C. The prefix has four bytes in either
        // form, which suits samples whose own lengths take four bytes.
        const std::uint8_t length[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
        const std::uint8_t startCode[4] = {0, 0, 0, 1};
        const auto* prefix = annexB ? startCode : length;
        data.insert(data.end(), prefix, prefix + 4);
        data.insert(data.end(), set.begin(), set.end());
    }
    data.insert(data.end(), sample->data().begin(), sample->data().end());
    // The format description is passed on unchanged, so the sets are now both in it and in the
    // data.
    return SampleBuffer::makeCompressed(std::move(data), sample->formatDescription(), sample->timing(),
                                        sample->attachments());
}

PixelBufferRef flatPicture(int width, int height, std::uint8_t luma)
{
    auto p = PixelBuffer::create(width, height, PixelFormat::nv12VideoRange);
    // Filled row by row because a row's stride may be larger than its visible width.
    for (int y = 0; y < p->plane(0).height; ++y) std::memset(p->plane(0).data + y * p->plane(0).stride, luma, p->plane(0).width);
    // Chroma of 128 is neutral, which makes the picture grey; each chroma position holds two
    // bytes, hence the doubled width.
    for (int y = 0; y < p->plane(1).height; ++y) std::memset(p->plane(1).data + y * p->plane(1).stride, 128, p->plane(1).width * 2);
    return p;
}

std::vector<std::int16_t> beepTrack(std::int64_t frames, std::int64_t beepAt)
{
    std::vector<std::int16_t> samples(std::size_t(frames) * 2, 0);
    // A negative `beepAt` starts the loop at its end, leaving pure silence.
    for (std::int64_t i = beepAt < 0 ? frames : beepAt; i < frames; ++i) {
        // The phase counts from `beepAt`, so the tone starts at zero and first peaks at 30000
        // twelve samples later, a quarter of its 48-sample period.
        const auto v = std::int16_t(std::lround(30000 * std::sin(2 * M_PI * 1000.0 * double(i - beepAt) / 48000.0)));
        samples[std::size_t(i) * 2] = samples[std::size_t(i) * 2 + 1] = v;
    }
    return samples;
}

nlohmann::json probeMovie(const std::filesystem::path& file)
{
    const auto r = runProcess({"ffprobe", "-v", "error", "-show_streams", "-show_packets", "-show_format", "-of",
                               "json", file.string()});
    if (r.exitCode != 0) return nullptr;
    // Parsing without exceptions turns malformed output into a discarded value. Like the null
    // above, it is not an object, so streamsOf() and packetsOf() return empty lists for it.
    return nlohmann::json::parse(r.out, nullptr, false);
}

std::vector<nlohmann::json> streamsOf(const nlohmann::json& probe, const std::string& type)
{
    std::vector<nlohmann::json> out;
    if (probe.is_object() && probe.contains("streams"))
        for (const auto& s : probe["streams"])
            if (s.value("codec_type", "") == type) out.push_back(s);
    return out;
}

std::vector<nlohmann::json> packetsOf(const nlohmann::json& probe, int index)
{
    std::vector<nlohmann::json> out;
    if (probe.is_object() && probe.contains("packets"))
        for (const auto& p : probe["packets"])
            if (p.value("stream_index", -1) == index) out.push_back(p);
    return out;
}

bool decodesWhole(const std::filesystem::path& file)
{
    // The null output throws the decoded frames away; the exit code alone carries the result.
    const auto r = runProcess({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
    return r.exitCode == 0;
}

std::vector<std::string> topLevelBoxes(const std::filesystem::path& file)
{
    std::vector<std::string> boxes;
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto total = std::uint64_t(in.tellg());
    std::uint64_t at = 0;
    // A box starts with a 4-byte big-endian size and a 4-byte type. The size includes this header,
    // so 00 00 00 20 at offset 0 puts the next box at 32.
    while (at + 8 <= total) {
        in.seekg(std::streamoff(at));
        unsigned char header[16] = {};
        in.read(reinterpret_cast<char*>(header), 16);
        std::uint64_t size = (std::uint64_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // Size 1 means the real size is in the 8 bytes after the type, which is why 16 bytes are
        // read; size 0 means the box runs to the end of the file.
        if (size == 1) {
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
        } else if (size == 0) {
            size = total - at;
        }
        // A size below 8 cannot cover the box's own header, and a step of 0 would loop forever.
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

namespace {

// Times and values of one metadata key that ffmpeg's metadata filters print per frame.
std::optional<double> firstAbove(const std::string& printed, const std::string& key, double threshold)
{
    std::istringstream lines(printed);
    std::string line;
    double time = 0;
    while (std::getline(lines, line)) {
        if (const auto at = line.find("pts_time:"); at != std::string::npos) {
            // The time is printed on a line before the values of its frame, so it is kept for the
            // lines that follow; 9 is the length of "pts_time:".
            time = std::atof(line.c_str() + at + 9);
        } else if (line.rfind(key + "=", 0) == 0) {
            const std::string value = line.substr(key.size() + 1);
            if (value != "-inf" && std::atof(value.c_str()) > threshold) return time;
        }
    }
    return std::nullopt;
}

} // namespace

Onsets measureOnsets(const std::filesystem::path& file)
{
    Onsets onsets;
    const auto video = runProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v", "-vf",
                                   "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
    // YAVG is the mean luma of a frame, so a flat picture of luma 16 stays below the threshold and
    // one of 235 passes it. If ffmpeg fails, the onset stays empty.
    if (video.exitCode == 0) onsets.video = firstAbove(video.out, "lavfi.signalstats.YAVG", 128);
    // 1 ms windows of sound.
    const auto audio = runProcess(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a", "-af",
         "asetnsamples=n=48:p=0,astats=metadata=1:reset=1,ametadata=mode=print:key=lavfi.astats.Overall.Peak_level:file=-",
         "-f", "null", "-"});
    // The peak is in dB relative to full scale, and -12 is about a quarter of it; a tone peaking
    // at 30000 reaches about -0.8. Statistics restart with each window, so earlier sound does not
    // carry over.
    if (audio.exitCode == 0) onsets.audio = firstAbove(audio.out, "lavfi.astats.Overall.Peak_level", -12);
    return onsets;
}

} // namespace velmora::test
