// Decodes compressed video samples (as VideoAccessUnitParser and VideoEncoder make them) into
// picture samples: the platform's picture decoder, with each picture carrying its sample's
// timing and attachments.
//
// Pictures come out as NV12 (8-bit streams) or P010 (10-bit streams) at the stream's range,
// tagged with the stream's colour description. Decoding starts at a key frame (a sample
// without "NotSync"), and starts there again after a sample fails to decode or after
// restart(): an inter frame decoded without its references would show a damaged picture. Each
// sample's decoding is timed against the stream's clock (VideoPictureDecoder::decodeInTime()):
// HEVC decodes on one thread, and on two frame threads from the next key frame once one has
// fallen behind: those hold each picture back until the next sample, which the picture comes out
// with, carrying its own sample's timing and attachments.
// Failures are logged at most once a second. Not thread-safe: one thread at a time.
#pragma once

#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "base/Log.h"
#include "mediatypes/SampleBuffer.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velmora {

class VideoSampleDecoder {
public:
    VideoSampleDecoder();

    /// The newest picture decoding one compressed sample completed, with the timing and
    /// attachments of the sample it is (an earlier one's on frame threads), or null (not
    /// decodable, no picture yet, or an inter frame while waiting for a key frame).
    /// A new format description restarts the decoder with its parameter sets.
    SampleBufferRef decode(const SampleBuffer& sample);

    /// At the stream's end (its sender stopped, the connection ended): the pictures the decoder
    /// still holds back, oldest first, each with its own sample's timing and attachments (frame
    /// threads hold the last sample's until a next one, which never comes). The next picture
    /// then comes from the next key frame. None while pictures come out with their samples.
    std::vector<SampleBufferRef> drain();

    /// Forgets the decoder's state: the next picture comes from the next key frame. For an
    /// owner that skipped samples.
    void restart();
    /// restart(), keeping the parameter sets the decoder was given (VideoPictureDecoder::
    /// dropPictures()): for an owner that goes on with the same stream's next key frame.
    void dropPictures();

    /// Samples that could not be decoded (a sample that has no picture yet is no failure).
    std::int64_t failedCount() const { return failed_; }
    /// Samples passed over while waiting for a key frame.
    std::int64_t skippedCount() const { return skipped_; }
    /// The platform decoder's status of the last sample that failed (0: none failed yet).
    int lastFailure() const { return lastFailure_; }
    /// The threads HEVC decodes on now (1, or 2 frame threads once one fell behind the stream).
    int hevcThreads() const { return decoder_.hevcThreads(); }

private:
    // A sample whose picture a frame-threaded decoder may hand out with a later sample.
    struct InFlight {
        std::int64_t pts = 0; // 90 kHz, as the decoder gives a picture's time
        SampleTiming timing;
        Attachments attachments;
    };

    VideoPictureDecoder decoder_;
    // The sample's own timing of a picture a frame-threaded decoder hands out (`pts`, 90 kHz).
    const InFlight* inFlight(std::int64_t pts) const;

    std::array<InFlight, 4> inFlight_; // the newest samples on frame threads, a ring
    std::size_t inFlightCount_ = 0;     // samples put in the ring since it was last emptied
    bool awaitingKeyFrame_ = true;
    bool touched_ = false; // a sample reached the decoder since it last dropped its pictures
    std::int64_t failed_ = 0;
    std::int64_t skipped_ = 0;
    int lastFailure_ = 0;
    log::RateLimiter failureLog_;
};

} // namespace velmora
