/*
 * Feeds samples to a platform muxer on one serial queue and passes the segments it produces to the
 * owner's callbacks. The muxer is opened by the first sample, because its track settings come from
 * that sample's format and time. Video goes through unchanged, while audio is first measured
 * against its timestamps so that stalls can be filled with silence. The mutable state belongs to
 * the queue and needs no lock; finish() waits its turn there, so samples queued before it are
 * still handled.
 */
#include "VelmoraRecording/CMAFSegmentWriter.h"

#include "Velmora/platform/CMAFTrackMuxer.h"

#include <algorithm>
#include <cmath>

namespace velmora {

std::shared_ptr<CMAFSegmentWriter> CMAFSegmentWriter::video(double segmentDuration)
{
    return std::shared_ptr<CMAFSegmentWriter>(new CMAFSegmentWriter(Kind::video, 0, segmentDuration));
}

std::shared_ptr<CMAFSegmentWriter> CMAFSegmentWriter::audio(std::int64_t bitrate, double segmentDuration)
{
    return std::shared_ptr<CMAFSegmentWriter>(new CMAFSegmentWriter(Kind::audio, bitrate, segmentDuration));
}

// A length that is zero, negative or NaN fails the comparison and becomes 2 seconds.
CMAFSegmentWriter::CMAFSegmentWriter(Kind kind, std::int64_t bitrate, double segmentDuration)
    : kind_(kind), bitrate_(bitrate), segmentDuration_(segmentDuration > 0 ? segmentDuration : 2.0)
{
}

// Defined here because the header only forward-declares CMAFTrackMuxer, and unique_ptr needs the
// complete type to delete it.
CMAFSegmentWriter::~CMAFSegmentWriter() = default;

void CMAFSegmentWriter::append(SampleBufferRef sample)
{
    // Queued samples do not keep the writer alive: those still waiting when its last owner lets go
    // are skipped, so finish() has to come first if they matter.
    std::weak_ptr<CMAFSegmentWriter> weak = weak_from_this();
    queue_.async([weak, sample = std::move(sample)] {
        if (auto self = weak.lock()) self->perform(sample);
    });
}

// Opens the muxer from the first sample. On failure muxer_ stays empty and failed_ stays false, so
// the next sample tries again and may report again.
bool CMAFSegmentWriter::start(const SampleBufferRef& sample)
{
    CMAFTrackMuxer::Settings settings;
    settings.segmentDuration = segmentDuration_;
    settings.start = sample->presentationTimeStamp();
    if (kind_ == Kind::video) {
        if (!sample->formatDescription()) {
            report("First encoded sample has no format description");
            return false;
        }
        settings.track = CMAFTrackMuxer::VideoTrack{sample->formatDescription()};
    } else {
        const auto* pcm = sample->pcm();
        // The negated comparison also turns away a NaN rate.
        if (!pcm || pcm->format.channels < 1 || !(pcm->format.sampleRate >= 1)) {
            report("Cannot build CMAF track input from format description");
            return false;
        }
        settings.track = CMAFTrackMuxer::AudioTrack{int(pcm->format.sampleRate + 0.5), pcm->format.channels, bitrate_};
    }
    if (!settings.start.isValid()) settings.start = MediaTime::zero();
    CMAFTrackMuxer::Output output;
    // The muxer calls back inside our own calls on this queue; `this` outlives it.
    output.initSegment = [this](std::vector<std::uint8_t> bytes) {
        if (onInitSegment) onInitSegment(std::move(bytes));
    };
    output.mediaSegment = [this](std::vector<std::uint8_t> bytes, double seconds) {
        // The index advances even when nobody listens, so numbers follow the muxer's output order.
        const std::int64_t index = nextMediaSegmentIndex_++;
        const double duration = std::isfinite(seconds) && seconds > 0 ? seconds : segmentDuration_;
        if (onMediaSegment) onMediaSegment(index, duration, std::move(bytes));
    };
    auto muxer = CMAFTrackMuxer::open(settings, std::move(output));
    if (!muxer) {
        report("CMAF writer failed to start: " + (muxer.error().message.empty() ? std::string("unknown") : muxer.error().message));
        return false;
    }
    muxer_ = std::move(*muxer);
    // Taken from the muxer rather than from the sample, since the track's zero can lie before the
    // first sample.
    firstSampleTime_ = muxer_->trackStart();
    return true;
}

void CMAFSegmentWriter::perform(const SampleBufferRef& sample)
{
    if (finished_ || !sample) return;
    if (!muxer_ && !start(sample)) return;
    if (failed_) {
        report(errorText_);
        return;
    }
    Result<void> appended = kind_ == Kind::video ? muxer_->appendVideo(*sample) : appendAudio(*sample);
    if (!appended) {
        // A writer that failed stays failed and says so for every later sample.
        failed_ = true;
        errorText_ = appended.error().message.empty() ? std::string("CMAF writer failed") : appended.error().message;
        report(errorText_);
    }
}

Result<void> CMAFSegmentWriter::appendAudio(const SampleBuffer& sample)
{
    const auto* pcm = sample.pcm();
    if (!pcm) return {};
    const double rate = pcm->format.sampleRate;
    if (!(rate >= 1)) return muxer_->appendAudio(*pcm);
    const MediaTime pts = sample.presentationTimeStamp();
    // Fixed once: later gaps are measured from this point, not from the previous buffer, so
    // rounding and jitter do not shift the reference.
    if (!audioStart_.isValid()) audioStart_ = pts.isValid() ? pts : MediaTime::zero();
    // The muxer times sound by its sample count. A buffer that comes later than the sound fed
    // so far reaches (a microphone stall) gets silence in front of it for the gap; gaps under
    // one AAC frame are capture jitter and left alone.
    if (pts.isValid()) {
        constexpr std::int64_t aacFrame = 1024;
        // At 48000 Hz with 1.0 s fed, a buffer stamped 1.5 s after the start gives 24000 missing
        // frames. Small gaps left alone stay in the difference: two of 600 frames add up to 1200
        // and are then filled. An early buffer gives a negative gap and is appended as it is.
        std::int64_t gap = std::llround(((pts - audioStart_).seconds() - audioFedSeconds_) * rate);
        if (gap >= aacFrame) {
            const auto second = std::int64_t(rate);
            while (gap > 0) {
                // Silence goes in pieces of at most one second, which bounds the buffer made for a
                // long stall: 120000 frames at 48000 Hz become 48000, 48000 and 24000.
                const std::int64_t frames = std::min(gap, second);
                if (auto filled = muxer_->appendAudio(PCMBuffer::make(pcm->format, frames)); !filled) return filled;
                audioFedSeconds_ += double(frames) / rate;
                gap -= frames;
            }
        }
    }
    audioFedSeconds_ += double(pcm->frameCount) / rate;
    return muxer_->appendAudio(*pcm);
}

void CMAFSegmentWriter::finish()
{
    queue_.sync([this] {
        if (finished_) return;
        // Set before the muxer is flushed; from here perform() drops samples and a second finish()
        // returns at once.
        finished_ = true;
        // The last segment reaches onMediaSegment inside this call, so the owner has it when
        // finish() returns. A failed muxer is released without a flush.
        if (muxer_ && !failed_)
            if (auto done = muxer_->finish(); !done) report(done.error().message);
        muxer_.reset();
    });
}

std::optional<MediaTime> CMAFSegmentWriter::firstSampleTime()
{
    // Waits for samples already queued, and still answers after finish(), which leaves the stored
    // time in place.
    return queue_.sync([this] { return firstSampleTime_; });
}

} // namespace velmora
