// Media for the CMAF module's tests: encoded camera samples from our own encoder, PCM tones,
// and the real peers' verdicts on what the module wrote.
#pragma once

#include "Velmora/media/codec/VideoEncoder.h"
#include "VelmoraRecording/CMAFSegmentWriter.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "mediatypes/SampleBuffer.h"
#include "tests/support/EncodedPattern.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/TestPattern.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

inline TransportProfile::Video studioProfile(int width = 320, int height = 240)
{
    return TransportProfile::Video::make(Size{double(width), double(height)}, 30, TransportProfile::VideoCodec::h264,
                                         800'000, 1.0);
}

/// `count` pictures of the moving pattern at 30 fps from `firstPts` on, coded by our encoder
/// (a key frame every second) as the compressed samples a video writer receives.
inline std::vector<SampleBufferRef> encodedSamples(int count, int width = 320, int height = 240)
{
    auto encoder = VideoEncoder::create(studioProfile(width, height), false, false, true, offlineSessionFactory());
    std::vector<SampleBufferRef> samples;
    if (!encoder) return samples;
    std::mutex mutex;
    (*encoder)->onEncodedSample = [&](const SampleBufferRef& sample, std::int64_t) {
        std::lock_guard lock(mutex);
        samples.push_back(sample);
    };
    for (int i = 0; i < count; ++i)
        (*encoder)->encode(movingPattern(width, height, PixelFormat::nv12VideoRange, i), MediaTime(1000 + i, 30));
    (*encoder)->stop();
    std::lock_guard lock(mutex);
    return samples;
}

/// `frames` frames of a 440 Hz stereo tone at 48 kHz, s16, starting at `start`.
inline SampleBufferRef toneBlock(std::int64_t firstFrame, int frames, MediaTime start)
{
    PCMBuffer pcm = PCMBuffer::make(AudioFormat{SampleFormat::s16, true, 2, 48000.0}, frames);
    auto* out = reinterpret_cast<std::int16_t*>(pcm.data.data());
    for (int i = 0; i < frames; ++i) {
        const double t = double(firstFrame + i) / 48000.0;
        const auto v = std::int16_t(8000 * std::sin(2 * M_PI * 440 * t));
        out[2 * i] = out[2 * i + 1] = v;
    }
    SampleTiming timing;
    timing.presentationTimeStamp = start + MediaTime(firstFrame, 48000);
    timing.duration = MediaTime(1, 48000);
    return SampleBuffer::makeAudio(std::move(pcm), timing);
}

inline std::string readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

/// ffprobe's answer for `entries` (for example "stream=codec_type,nb_read_frames") as CSV lines.
inline std::string probe(const std::filesystem::path& file, const std::string& entries, bool count = false)
{
    std::vector<std::string> args{"ffprobe", "-v", "error"};
    if (count) args.push_back("-count_frames");
    for (const auto& a : {"-show_entries", entries.c_str(), "-of", "csv=p=0"}) args.emplace_back(a);
    args.push_back(file.string());
    return runProcess(args, 120).out;
}

/// ffprobe's start time of the file's first stream of `stream` ("v:0", "a:0").
inline double startTime(const std::filesystem::path& file, const char* stream)
{
    const auto line = runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                  "stream=start_time", "-of", "csv=p=0", file.string()})
                          .out;
    return std::atof(line.c_str());
}

/// One track's initialization segment followed by its fragments (the server's copy of a
/// take's track: "video_init.mp4", "video_00000_...", ... by index), as one file.
inline std::string joinedTrack(const std::map<std::string, std::string>& files, const std::string& kind)
{
    const auto init = files.find(kind + "_init.mp4");
    std::string joined = init == files.end() ? std::string() : init->second;
    for (const auto& [name, body] : files)
        if (name.rfind(kind + "_0", 0) == 0) joined += body; // five-digit indexes sort in order
    return joined;
}

/// Stages a take's video (and sound when asked) in one-second fragments as the recorder does:
/// 75 pictures, three fragments of each track.
inline void stageTake(const std::filesystem::path& folder, bool audio)
{
    std::filesystem::create_directories(folder);
    auto video = CMAFSegmentWriter::video(1.0);
    video->onInitSegment = [&](std::vector<std::uint8_t> b) { writeText(folder / "video_init.mp4", std::string(b.begin(), b.end())); };
    video->onMediaSegment = [&](std::int64_t i, double d, std::vector<std::uint8_t> b) {
        writeText(folder / cmaf::fragmentName("video", i, d), std::string(b.begin(), b.end()));
    };
    for (const auto& s : encodedSamples(75)) video->append(s);
    video->finish();
    if (!audio) return;
    auto sound = CMAFSegmentWriter::audio(128000, 1.0);
    sound->onInitSegment = [&](std::vector<std::uint8_t> b) { writeText(folder / "audio_init.mp4", std::string(b.begin(), b.end())); };
    sound->onMediaSegment = [&](std::int64_t i, double d, std::vector<std::uint8_t> b) {
        writeText(folder / cmaf::fragmentName("audio", i, d), std::string(b.begin(), b.end()));
    };
    for (int i = 0; i < 75; ++i) sound->append(toneBlock(i * 1600, 1600, MediaTime(1000, 30)));
    sound->finish();
}

} // namespace velmora::test
