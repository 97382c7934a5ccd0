// What the capture fan-out needs of the local movie recorder (LocalVideoRecorder).
//
// The recorder queues each buffer for its writer and returns at once. Its queues are
// bounded by the configuration's maximums: with every slot taken a buffer is discarded and
// counted (BoundedSlots), so a slow disk costs frames, never memory or capture buffers.
#pragma once

#include "base/Error.h"
#include "mediatypes/CaptureVideoOrientation.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class CaptureRecorder {
public:
    struct Configuration {
        std::int64_t videoBitrate = 0;
        int frameRate = 0;
        int sampleRate = 0;
        int channels = 0;
        std::int64_t audioBitrate = 0;
        std::string fileType; // "mp4" or "mov"
        std::filesystem::path outputDirectory;
        std::string filenamePrefix;
        std::optional<int> maximumQueuedVideoBuffers;
        std::optional<int> maximumQueuedAudioBuffers;
    };

    enum class RecorderState { idle, preparing, recording, finishing };

    virtual ~CaptureRecorder() = default;

    /// The state; never waits for the writer (the capture queue asks it for every buffer).
    virtual RecorderState state() const = 0;
    /// Creates the output folder and names the file; the writer starts with the first picture.
    virtual Result<void> prepare(CaptureVideoOrientation requestedOrientation) = 0;
    /// Queues the end of the recording and returns; the end is reported through onFinish.
    virtual void stop() = 0;
    virtual void appendVideo(const SampleBufferRef& buffer) = 0;
    virtual void appendAudio(const SampleBufferRef& buffer, bool muted) = 0;
    virtual void setOnStart(std::function<void()> onStart) = 0;
    virtual void setOnFinish(std::function<void(Result<std::filesystem::path>)> onFinish) = 0;
};

} // namespace velmora
