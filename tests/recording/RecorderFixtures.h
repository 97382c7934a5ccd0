// Shared pieces of the recorder tests: a movie writer that records what it is given and
// fails on request, and Opus packets of a known sound.
#pragma once

#include "Velmora/platform/MovieWriter.h"
#include "Velmora/recording/LocalVideoRecorder.h"
#include "Velmora/recording/SavePanel.h"
#include "bridge/opus_bridge.h"
#include "tests/support/MovieFiles.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::test {

/// What the fake writers of one factory were given; shared with the test.
struct WriterLog {
    std::mutex mutex;
    std::vector<std::filesystem::path> opened;
    std::vector<MovieWriter::Settings> settings;
    std::vector<MediaTime> videoTimes;
    std::vector<bool> keyFrames;
    std::vector<MediaTime> audioTimes;
    std::vector<std::int64_t> audioFrames;
    std::vector<int> audioPeaks; // largest magnitude of each s16 block
    std::vector<std::optional<MediaTime>> finishedAt;
    int failOpenAt = 0;        // the n-th open (from 1) fails; 0: none
    int failVideoAppendAt = 0; // the n-th video append (counted over all writers) fails the writer
    int failFinishAt = 0;      // the n-th finish fails
    // When valid, each finish waits for it first: a test holds a recording's end where it
    // must come after something else, whatever the machine's speed.
    std::shared_future<void> finishHeld;
};

class FakeMovieWriter final : public MovieWriter {
public:
    FakeMovieWriter(std::shared_ptr<WriterLog> log, std::filesystem::path path) : log_(std::move(log)), path_(std::move(path)) {}
    Status status() const override { return status_; }
    const Error& error() const override { return error_; }
    Result<void> appendVideo(const SampleBuffer&, MediaTime time, bool keyFrame) override
    {
        std::lock_guard lock(log_->mutex);
        if (status_ != Status::writing) return error_;
        log_->videoTimes.push_back(time);
        log_->keyFrames.push_back(keyFrame);
        if (int(log_->videoTimes.size()) == log_->failVideoAppendAt) return failWith("No space left on device");
        return {};
    }
    Result<void> appendAudio(const PCMBuffer& pcm, MediaTime time) override
    {
        std::lock_guard lock(log_->mutex);
        if (status_ != Status::writing) return error_;
        log_->audioTimes.push_back(time);
        log_->audioFrames.push_back(pcm.frameCount);
        int peak = 0;
        if (pcm.format.sampleFormat == SampleFormat::s16)
            for (std::size_t i = 0; i + 1 < pcm.data.size(); i += 2)
                peak = std::max(peak, std::abs(int(std::int16_t(pcm.data[i] | (pcm.data[i + 1] << 8)))));
        log_->audioPeaks.push_back(peak);
        return {};
    }
    Result<void> finish(std::optional<MediaTime> endTime) override
    {
        std::shared_future<void> held;
        {
            std::lock_guard lock(log_->mutex);
            held = log_->finishHeld;
        }
        if (held.valid()) held.wait();
        std::lock_guard lock(log_->mutex);
        if (status_ != Status::writing) return error_;
        log_->finishedAt.push_back(endTime);
        if (int(log_->finishedAt.size()) == log_->failFinishAt) return failWith("The disk was removed");
        status_ = Status::completed;
        std::ofstream(path_) << "movie";
        return {};
    }
    void cancel() override { status_ = Status::cancelled; }

    static Factory factory(std::shared_ptr<WriterLog> log)
    {
        return [log](const std::filesystem::path& path, const Settings& settings) -> Result<std::unique_ptr<MovieWriter>> {
            std::lock_guard lock(log->mutex);
            log->opened.push_back(path);
            log->settings.push_back(settings);
            if (int(log->opened.size()) == log->failOpenAt) return Error{"MovieWriter", 28, "cannot open: No space left on device"};
            return std::unique_ptr<MovieWriter>(new FakeMovieWriter(log, path));
        };
    }

private:
    Error failWith(const std::string& text)
    {
        status_ = Status::failed;
        error_ = Error{"MovieWriter", 28, text};
        return error_;
    }
    std::shared_ptr<WriterLog> log_;
    std::filesystem::path path_;
    Status status_ = Status::writing;
    Error error_;
};

/// A save panel that answers with a scripted choice and remembers what it was asked.
class ScriptedPanel : public SavePanel {
public:
    std::optional<std::filesystem::path> choice;
    std::vector<Request> asked;
    std::function<void()> afterAnswer; // called once the answer has returned
    void present(const Request& request, Answer answer) override
    {
        asked.push_back(request);
        answer(choice);
        if (afterAnswer) afterAnswer();
    }
};

/// A camera recorder's configuration at a small bitrate, writing into `folder`.
inline CaptureRecorder::Configuration cameraConfiguration(const std::filesystem::path& folder, const std::string& prefix,
                                                          int fps)
{
    CaptureRecorder::Configuration c;
    c.videoBitrate = 1000000;
    c.frameRate = fps;
    c.sampleRate = 48000;
    c.channels = 2;
    c.audioBitrate = 128000;
    c.fileType = "mp4";
    c.outputDirectory = folder;
    c.filenamePrefix = prefix;
    return c;
}

/// Feeds frames [from, to) as a camera delivers them, a small picture and 1/fps of `pcm`
/// (interleaved stereo s16 at 48 kHz) each, waiting for each to be written.
inline void feedCamera(LocalVideoRecorder& recorder, const std::vector<std::int16_t>& pcm, int from, int to, int fps)
{
    const std::int64_t block = 48000 / fps;
    for (int i = from; i < to; ++i) {
        const MediaTime t(i, fps);
        recorder.appendVideo(SampleBuffer::makeImage(flatPicture(160, 120, std::uint8_t(16 + i % 200)),
                                                     {MediaTime(1, fps), t, MediaTime::invalid()}));
        auto sound = PCMBuffer::make(AudioFormat{}, block);
        std::memcpy(sound.data.data(), pcm.data() + std::size_t(i) * std::size_t(block) * 2, std::size_t(block) * 4);
        recorder.appendAudio(SampleBuffer::makeAudio(std::move(sound), {MediaTime(block, 48000), t, MediaTime::invalid()}),
                             false);
        recorder.drain();
    }
}

/// Opus packets (10 ms each) of interleaved stereo s16 `pcm`.
inline std::vector<std::vector<std::uint8_t>> opusPackets(const std::vector<std::int16_t>& pcm)
{
    std::vector<std::vector<std::uint8_t>> packets;
    void* encoder = opus_bridge_encoder_create(48000, 2, 128000, 480, nullptr);
    if (!encoder) return packets;
    std::vector<std::uint8_t> out(4000);
    for (std::size_t at = 0; at + 960 <= pcm.size(); at += 960) {
        const int n = opus_bridge_encode(encoder, pcm.data() + at, 480, out.data(), int(out.size()));
        if (n < 1) break;
        packets.emplace_back(out.begin(), out.begin() + n);
    }
    opus_bridge_encoder_destroy(encoder);
    return packets;
}

} // namespace velmora::test
