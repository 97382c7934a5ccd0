#include "Velmora/media/codec/VideoSampleDecoder.h"

#include <chrono>
#include <string>

namespace velmora {

// Eight pictures may wait downstream (an encoder, a measurement, a display hand-off) while
// the next is filled.
VideoSampleDecoder::VideoSampleDecoder() : decoder_(8, "[VideoSampleDecoder]") {}

SampleBufferRef VideoSampleDecoder::decode(const SampleBuffer& sample)
{
    if (awaitingKeyFrame_) {
        if (sample.attachments().contains("NotSync")) {
            ++skipped_;
            return nullptr;
        }
        awaitingKeyFrame_ = false;
    }
    touched_ = true;
    // Timed against the stream: HEVC turns to two threads at a key frame once one falls behind.
    auto picture = decoder_.decodeInTime(sample);
    if (!picture) {
        ++failed_;
        lastFailure_ = picture.error().code;
        restart();
        if (auto n = failureLog_.tick(std::chrono::steady_clock::now().time_since_epoch()))
            log::line("[VideoSampleDecoder] " + picture.error().message + " (" + std::to_string(n) +
                      " failed samples); waiting for the next key frame");
        return nullptr;
    }
    if (!*picture) return nullptr;
    return SampleBuffer::makeImage(std::move(*picture), sample.timing(), sample.attachments());
}

void VideoSampleDecoder::restart()
{
    decoder_.flush();
    touched_ = false;
    awaitingKeyFrame_ = true;
}

void VideoSampleDecoder::dropPictures()
{
    // A decoder given nothing since its last flush holds nothing to drop (a flush makes the
    // H.264 decoder free its tables, to allocate them again for the next picture).
    if (touched_) decoder_.dropPictures();
    touched_ = false;
    awaitingKeyFrame_ = true;
}

} // namespace velmora
