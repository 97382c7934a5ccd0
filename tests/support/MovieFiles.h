// Movies for the recording tests: encoded samples as a compression session hands them on, a
// flash-and-beep source, and what ffprobe and ffmpeg read back from a written file.
#pragma once

#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"
#include "mediatypes/VideoCodecType.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

/// `count` pictures (`picture(i)`, by default the moving pattern) encoded at `fps` with a key
/// frame every `keyFrameInterval` frames; sample i is stamped i / fps.
std::vector<SampleBufferRef> encodeSamples(VideoCodecType codec, int width, int height, int count,
                                           int keyFrameInterval, int fps = 30,
                                           std::function<PixelBufferRef(int)> picture = {});

/// The sample with the format's parameter sets put in front of its own units, as a stream
/// carries them in band.
SampleBufferRef withParameterSetsInBand(const SampleBufferRef& sample);

/// A flat grey NV12 picture.
PixelBufferRef flatPicture(int width, int height, std::uint8_t luma);

/// `frames` stereo s16 frames of silence, with a full-scale 1 kHz tone from frame `beepAt` on
/// (none when negative).
std::vector<std::int16_t> beepTrack(std::int64_t frames, std::int64_t beepAt);

/// ffprobe's streams, packets and format of a file; null when ffprobe fails.
nlohmann::json probeMovie(const std::filesystem::path& file);
/// The probed streams of one kind ("video", "audio").
std::vector<nlohmann::json> streamsOf(const nlohmann::json& probe, const std::string& type);
/// Packets of the stream at `index`.
std::vector<nlohmann::json> packetsOf(const nlohmann::json& probe, int index);
/// ffmpeg -xerror decodes every stream of the file without an error.
bool decodesWhole(const std::filesystem::path& file);
/// The types of the file's top-level boxes, in order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& file);

/// When the picture first turns bright and the sound first turns loud, in seconds of the
/// file's own timeline as a player decodes it.
struct Onsets {
    std::optional<double> video;
    std::optional<double> audio;
};
Onsets measureOnsets(const std::filesystem::path& file);

} // namespace velmora::test
