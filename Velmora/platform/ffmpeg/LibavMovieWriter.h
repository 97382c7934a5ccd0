// The movie writer over libavformat's MP4/QuickTime muxer (see MovieWriter).
//
// While writing, the muxer runs in fragmented mode with the movie header held back until the
// first fragment is cut (so it can carry the edit lists), and each fragment is flushed to the
// file as it is cut. finish() writes the last fragment, then copies the samples into an
// ordinary movie beside the file and renames it over the file; when that copy fails the
// fragmented movie stays (it is complete and readable) and the failure is logged.
#pragma once

#include "Velmora/platform/MovieWriter.h"

#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVStream;
struct AVPacket;

namespace velmora {

class AACAudioConverter;
class PCMFormatConverter;

class LibavMovieWriter final : public MovieWriter {
public:
    static Result<std::unique_ptr<MovieWriter>> open(const std::filesystem::path& path, const Settings& settings);
    ~LibavMovieWriter() override;
    LibavMovieWriter(const LibavMovieWriter&) = delete;
    LibavMovieWriter& operator=(const LibavMovieWriter&) = delete;

    Status status() const override { return status_; }
    const Error& error() const override { return error_; }
    Result<void> appendVideo(const SampleBuffer& sample, MediaTime time, bool keyFrame) override;
    Result<void> appendAudio(const PCMBuffer& pcm, MediaTime time) override;
    Result<void> finish(std::optional<MediaTime> endTime) override;
    void cancel() override;

    /// Copies the samples of the movie at `from` into an ordinary movie at `to`, leaving out
    /// sound that starts at or after `endSeconds`; `to` is made as Settings::ownerOnly says.
    static Result<void> remux(const std::filesystem::path& from, const std::filesystem::path& to, FileType fileType,
                              bool keepAudio, std::optional<double> endSeconds = std::nullopt, bool ownerOnly = false);

private:
    LibavMovieWriter(std::filesystem::path path, Settings settings);
    Result<void> openFile();
    Result<void> writeHeader();
    Result<void> fail(int code, const std::string& what);
    Result<void> writePending(std::int64_t nextPts);
    Result<void> write(AVPacket* packet);
    Result<void> feedAudio(const std::int16_t* samples, std::int64_t frames);
    Result<void> encodeChunk(const std::int16_t* chunk);
    Result<void> drainAudio(std::optional<std::int64_t> endSamples);
    void close();

    const std::filesystem::path path_;
    const Settings settings_;
    Status status_ = Status::writing;
    Error error_;

    AVFormatContext* context_ = nullptr;
    AVStream* video_ = nullptr;
    AVStream* audio_ = nullptr;
    AVPacket* pending_ = nullptr; // the last video sample, written once its duration is known
    bool hasPending_ = false;
    bool headerWritten_ = false;  // waits for the first video sample
    bool firstCutDone_ = false;
    std::int64_t lastVideoPts_ = -1;   // 90 kHz, file time
    std::int64_t lastCut_ = 0;         // 90 kHz, where the current fragment began
    std::int64_t frameInterval_ = 3000; // 90 kHz, the last gap between samples

    std::unique_ptr<AACAudioConverter> aac_;
    std::unique_ptr<PCMFormatConverter> converter_;
    std::vector<std::pair<PCMBuffer, MediaTime>> earlyAudio_; // before the header, at the track's format
    std::vector<std::int16_t> fifo_;      // interleaved samples waiting for a whole chunk
    std::int64_t audioFed_ = 0;           // file time, in samples, of the next sample taken
    bool audioStarted_ = false;
    std::int64_t audioPackets_ = 0;       // access units written
    std::int64_t chunksEncoded_ = 0;      // chunks handed to the encoder
};

} // namespace velmora
