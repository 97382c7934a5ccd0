// AAC-LC encoding of interleaved 16-bit PCM, one codec frame at a time: libavcodec's "aac"
// encoder in the role the platform's audio converter plays for AAC.
//
// The codec holds back its first chunk, so the first encode() gives no unit, and its units
// open with `primingFrames` of encoder delay: the k-th unit decodes to the sound that begins
// k x framesPerPacket - primingFrames frames into what was handed in. Not thread-safe: its
// owner's queue is the guard.
#pragma once

#include "base/Error.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace velmora {

class AACAudioConverter {
public:
    /// What the codec settled on once opened.
    struct OutputDescription {
        double sampleRate = 0;
        int channels = 0;
        int framesPerPacket = 0;
        int primingFrames = 0; // decoded before the first frame handed in
    };

    /// Opens the codec; an error whose code is libavcodec's status when it cannot. A bitrate
    /// the codec cannot take (<= 0 or above 32 bits) leaves it its own choice.
    static Result<std::unique_ptr<AACAudioConverter>> create(int channels, std::int64_t bitrate, double sampleRate);
    ~AACAudioConverter();
    AACAudioConverter(const AACAudioConverter&) = delete;
    AACAudioConverter& operator=(const AACAudioConverter&) = delete;

    const OutputDescription& outputDescription() const { return output_; }

    /// Encodes one chunk of framesPerPacket interleaved frames; the oldest raw access unit
    /// completed and not given yet, if any (none also when the codec fails). A codec that made
    /// units ahead keeps them here, one given per chunk, the rest by drain().
    std::optional<std::vector<std::uint8_t>> encode(const std::int16_t* interleaved);

    /// Ends the stream: the access units the codec still holds (its delay and the last
    /// chunks' lookahead), in order. encode() gives nothing afterwards.
    std::vector<std::vector<std::uint8_t>> drain();

private:
    explicit AACAudioConverter(AVCodecContext* codec);
    /// Receives every packet the codec has ready into ready_; libavcodec's status on failure.
    int takeReady();

    AVCodecContext* codec_;
    AVFrame* frame_;
    AVPacket* packet_;
    OutputDescription output_;
    std::int64_t samplesIn_ = 0; // codec-side timestamps, in samples
    std::deque<std::vector<std::uint8_t>> ready_; // units made and not yet given, oldest first
};

} // namespace velmora
