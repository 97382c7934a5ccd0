// Joins a video track and an optional audio track, each read from a (fragmented) MP4 file,
// into one ordinary MP4 without re-encoding: the stand-in for a passthrough export of a
// composition. Each track keeps its own times, delayed by its offset, and both are moved
// together so the earliest sample starts the result (an empty edit delays the later track);
// the movie header goes to the front of the file.
#pragma once

#include "base/Error.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::FragmentedMovieExport {

struct Track {
    std::filesystem::path file;
    double offsetSeconds = 0;
};

/// Error domain "FragmentedMovieExport".
inline constexpr int noVideoTrack = 1;
inline constexpr int exportError = 2;

/// Writes `output`. Errors: `noVideoTrack` when the video file has none; `exportError` (with
/// the library's text) for anything else. A file without an audio track only drops the sound.
Result<void> exportMovie(const Track& video, const std::optional<Track>& audio, const std::filesystem::path& output);

struct SampleCounts {
    std::int64_t video = 0;
    std::int64_t audio = 0;
};
/// Reads `file` back sample by sample: how many samples its first video and first audio
/// track hold. `exportError` when a sample cannot be read or its bytes run past the file.
Result<SampleCounts> readBack(const std::filesystem::path& file);

} // namespace velmora::FragmentedMovieExport
