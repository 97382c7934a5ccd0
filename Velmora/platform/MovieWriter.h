// A movie file being written: the stand-in for the platform's asset writer.
//
// A writer is made for one file with one video track (compressed samples passed through
// untouched) and, optionally, one audio track that the writer encodes to AAC from the PCM it
// is handed. The session starts at a media time that becomes the file's zero; the writer
// drops what comes before it. While writing, the file is a fragmented movie whose fragments
// are cut every `fragmentInterval` of video time and flushed to the file, so a process that
// dies loses at most the fragment being gathered. finish() turns it into an ordinary movie
// (one sample table, no fragments) under the same name.
//
// AAC's encoder delay (its priming samples) is hidden by the file's edit list, so sound and
// picture stay in step in every player.
//
// Not thread-safe: its owner's queue is the guard.
#pragma once

#include "base/Error.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/PCMBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velmora {

class MovieWriter {
public:
    enum class FileType { mpeg4, quickTimeMovie };
    enum class Status { writing, completed, failed, cancelled };

    struct AudioSettings {
        int sampleRate = 48000;
        int channels = 2;
        std::int64_t bitrate = 0;
    };

    struct Settings {
        FileType fileType = FileType::mpeg4;
        /// The video format of the first sample (the parameter sets the track is made with).
        std::shared_ptr<const VideoFormatDescription> videoFormat;
        /// Rotation the player applies to the picture, clockwise in degrees: 0, 90, 180 or 270.
        int rotationDegrees = 0;
        /// No value: a file without sound.
        std::optional<AudioSettings> audio;
        /// Video time between movie fragments while writing.
        MediaTime fragmentInterval{2, 1};
        /// Where the session starts: the file's zero.
        MediaTime sessionStart = MediaTime::zero();
        /// The file (and the copy finish() writes beside it) is its owner's alone: created 0600
        /// whatever the umask, never through a symbolic link in its place. Otherwise a new file
        /// takes the umask's mode, as any other.
        bool ownerOnly = false;
    };

    /// Opens `path` (replacing a file there) and writes the file header, or an error in the
    /// domain "MovieWriter" with the library's text.
    using Factory = std::function<Result<std::unique_ptr<MovieWriter>>(const std::filesystem::path& path,
                                                                       const Settings& settings)>;

    virtual ~MovieWriter() = default;

    virtual Status status() const = 0;
    /// The error that made the writer fail (empty while it has not).
    virtual const Error& error() const = 0;

    /// Appends one compressed sample (length-prefixed NAL units) at `time`. Samples must
    /// arrive in presentation order; one at or before the previous is refused, as is any
    /// sample once the writer failed. A write error fails the writer.
    virtual Result<void> appendVideo(const SampleBuffer& sample, MediaTime time, bool keyFrame) = 0;
    /// Appends PCM captured at `time`; holes up to the next block are filled with silence
    /// and overlaps trimmed, so the track stays in step with its timestamps.
    virtual Result<void> appendAudio(const PCMBuffer& pcm, MediaTime time) = 0;
    /// Ends the video track at `endTime` (the last sample lasts until then; no value: one
    /// frame interval of the samples before), completes the file and rewrites it as an
    /// ordinary movie. The status afterwards is completed or failed.
    virtual Result<void> finish(std::optional<MediaTime> endTime) = 0;
    /// Stops writing and removes the file.
    virtual void cancel() = 0;

    /// The writer over libavformat.
    static Factory libavFactory();
};

} // namespace velmora
