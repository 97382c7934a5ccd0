#include "Velmora/media/codec/VideoSampleDecoder.h"

#include <algorithm>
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
    const MediaTime pictureTime = decoder_.pictureTime();
    const MediaTime sampleTime = sample.presentationTimeStamp();
    const bool frameThreaded = decoder_.hevcThreads() >= 2 &&
                               sample.formatDescription()->codec == VideoFormatDescription::Codec::hevc;
    if (frameThreaded && sampleTime.isValid())
        inFlight_[inFlightCount_++ % inFlight_.size()] = {sampleTime.convertScale(90000).value, sample.timing(),
                                                          sample.attachments()};
    if (!*picture) return nullptr;
    // Frame threads hand a picture out with a later sample: it keeps its own sample's timing.
    if (frameThreaded && pictureTime.isValid() &&
        !(sampleTime.isValid() && sampleTime.convertScale(90000).value == pictureTime.value)) {
        if (const auto* own = inFlight(pictureTime.value))
            return SampleBuffer::makeImage(std::move(*picture), own->timing, own->attachments);
    }
    return SampleBuffer::makeImage(std::move(*picture), sample.timing(), sample.attachments());
}

const VideoSampleDecoder::InFlight* VideoSampleDecoder::inFlight(std::int64_t pts) const
{
    for (std::size_t i = 0; i < std::min(inFlightCount_, inFlight_.size()); ++i)
        if (inFlight_[i].pts == pts) return &inFlight_[i];
    return nullptr;
}

std::vector<SampleBufferRef> VideoSampleDecoder::drain()
{
    std::vector<SampleBufferRef> pictures;
    if (!touched_) return pictures; // nothing went in since the decoder last let go of its pictures
    for (;;) {
        auto picture = decoder_.drainPicture();
        if (!picture) {
            ++failed_;
            lastFailure_ = picture.error().code;
            break;
        }
        if (!*picture) break;
        // Only frame threads hold pictures back, and they come with the samples' times recorded.
        const MediaTime pictureTime = decoder_.pictureTime();
        if (const auto* own = pictureTime.isValid() ? inFlight(pictureTime.value) : nullptr)
            pictures.push_back(SampleBuffer::makeImage(std::move(*picture), own->timing, own->attachments));
    }
    // The decoder let go of its pictures (it keeps the parameter sets): what follows decodes
    // from a key frame.
    touched_ = false;
    dropPictures();
    return pictures;
}

void VideoSampleDecoder::restart()
{
    decoder_.flush();
    inFlightCount_ = 0;
    touched_ = false;
    awaitingKeyFrame_ = true;
}

void VideoSampleDecoder::dropPictures()
{
    // A decoder given nothing since its last flush holds nothing to drop (a flush makes the
    // H.264 decoder free its tables, to allocate them again for the next picture).
    if (touched_) decoder_.dropPictures();
    inFlightCount_ = 0;
    touched_ = false;
    awaitingKeyFrame_ = true;
}

} // namespace velmora
