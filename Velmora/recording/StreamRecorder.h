// Records a watched stream as it arrives into QuickTime movie parts in the user's recording
// folder. Video is stored untouched (H.264 or HEVC sample data, never decoded); Opus packets
// are decoded to PCM, which the movie writer encodes as AAC. A recording is a series of
// parts: part 1 opens on the first key frame after start(), and a key frame in a new video
// format closes the open part and opens the next. Each part is written as movie fragments
// every 10 s, so a crash loses at most the last 10 s.
//
// The viewer screen owns the use of the one instance (shared()): it feeds every compressed
// video sample and every Opus packet of the program and starts and stops recordings.
//
// A part that cannot be opened or written ends the recording: problem says why and onError is
// called. Nothing is shown in the file manager then: the parts already completed stay in the
// recording folder, and the failed part keeps the fragments written before the failure.
//
// Threads: start(), stop(), appendVideo() and appendAudio() may be called from any thread;
// they read or write the recording flag under its lock and post their work to the queue
// "io.velmora.stream-recorder", which owns the part state. Parts are completed (and rewritten
// as ordinary movies) on a second queue so the next part can open meanwhile. The published
// values and the callbacks onChange, onError and selectInFileManager live on the main thread.
#pragma once

#include "Velmora/platform/MovieWriter.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "mediatypes/SampleBuffer.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

class UserDefaults;

class StreamRecorder : public std::enable_shared_from_this<StreamRecorder> {
public:
    struct Dependencies {
        MovieWriter::Factory makeWriter;
        /// The settings holding "recordFolder".
        UserDefaults* settings = nullptr;
        /// The folder used without "recordFolder".
        std::function<std::filesystem::path()> defaultFolder;
        /// Shows the finished parts in the file manager (main thread).
        std::function<void(const std::vector<std::filesystem::path>&)> selectInFileManager;
        std::function<std::chrono::system_clock::time_point()> now;
    };

    /// The one instance of the process: the libavformat writer, the user's settings, the
    /// Velmora folder in the user's videos folder.
    static std::shared_ptr<StreamRecorder> shared();
    static std::shared_ptr<StreamRecorder> create(Dependencies dependencies);
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    /// The recording folder: "recordFolder" when set, else the default folder. Looked up
    /// again for every part.
    std::filesystem::path folder() const;

    /// Starts a recording whose part names carry `label` (made safe for a file name).
    void start(const std::string& label);
    /// Ends the running recording; the parts are offered to the file manager once completed.
    void stop();
    /// Whether a recording runs: the authoritative flag, read under its lock (any thread).
    bool isRecording() const;
    /// One compressed video sample of the stream; `pts` in 90 kHz ticks overrides its time.
    void appendVideo(const SampleBufferRef& sample, std::optional<std::int64_t> pts = std::nullopt);
    /// One Opus packet and its presentation time in 90 kHz ticks.
    void appendAudio(std::span<const std::uint8_t> packet, std::int64_t pts);

    /// Waits until everything posted so far, part completions included, has run (tests and
    /// shutdown).
    void drain();

    // Published for views; main thread.
    bool recordingUI() const { return recordingUI_; }
    std::optional<std::chrono::system_clock::time_point> startedAt() const { return startedAt_; }
    const std::optional<std::string>& problem() const { return problem_; }
    /// Called on the main thread after any published value changed.
    std::function<void()> onChange;
    /// Called on the main thread when a part cannot be opened or written.
    std::function<void(const Error&)> onError;
    /// Replaces the file-manager hook of the dependencies (main thread): the app gives the one
    /// shared instance the desktop's file manager.
    void setSelectInFileManager(std::function<void(const std::vector<std::filesystem::path>&)> select)
    {
        selectInFileManager_ = std::move(select);
    }

    /// Whether a sample opens a picture that needs no other: the NAL unit type rule of the
    /// sample's codec (H.264 IDR; HEVC IRAP, types 16 to 23), whatever the track is tagged.
    static bool isKeyframe(std::span<const std::uint8_t> data, VideoFormatDescription::Codec codec,
                           int lengthSize = 4);
    /// The file name of a part: "Velmora", the label (when not empty), the local date and
    /// time, "part N" from the second part on, joined by spaces, then ".mov".
    static std::string partFileName(const std::string& label, std::chrono::system_clock::time_point opened, int part);

private:
    explicit StreamRecorder(Dependencies dependencies);

    struct Part; // the open part
    void setRecording(bool recording);
    void publish(std::function<void(StreamRecorder&)> change);
    void writeVideo(const SampleBufferRef& sample, MediaTime time);
    void writeAudio(const std::vector<std::uint8_t>& packet, std::int64_t pts);
    bool openPart(const std::shared_ptr<const VideoFormatDescription>& format, MediaTime time);
    void finishPart(std::function<void(std::vector<std::filesystem::path>)> then);
    void failRecording(const Error& error, const std::string& logLine);

    const Dependencies deps_;

    mutable Mutex recordingMutex_;
    bool recording_ VELMORA_GUARDED_BY(recordingMutex_) = false;

    // Main thread.
    std::function<void(const std::vector<std::filesystem::path>&)> selectInFileManager_;
    bool recordingUI_ = false;
    std::optional<std::chrono::system_clock::time_point> startedAt_;
    std::optional<std::string> problem_;

    // Owned by queue_.
    bool armed_ = false;
    std::string label_;
    int part_ = 0;
    std::unique_ptr<MovieWriter> writer_;
    std::shared_ptr<const VideoFormatDescription> format_;
    std::filesystem::path partPath_;
    std::optional<MediaTime> sessionStart_;
    std::optional<MediaTime> lastVideoPTS_;
    std::optional<std::int64_t> audioNext_;
    void* opus_ = nullptr;
    std::vector<std::int16_t> pcm_;
    std::vector<std::filesystem::path> written_;

    // Parts whose writer completed; guarded, written on finishQueue_.
    Mutex completedMutex_;
    std::vector<std::filesystem::path> completed_ VELMORA_GUARDED_BY(completedMutex_);

    DispatchQueue finishQueue_{"io.velmora.stream-recorder.finish"};
    DispatchQueue queue_{"io.velmora.stream-recorder"}; // last: drained first on destruction
};

} // namespace velmora
