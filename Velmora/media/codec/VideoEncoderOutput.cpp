// VideoEncoder's output side: turns each encoded sample into one Annex-B access unit.
#include "Velmora/media/codec/VideoEncoder.h"

#include "Velmora/media/MediaTicks.h"
#include "Velmora/platform/AnnexB.h"
#include "base/Clock.h"
#include "base/Format.h"

#include <algorithm>

namespace velmora {

// Takes the compression session's result for one frame and hands it on twice: first the sample
// itself through onEncodedSample, then the bytes built by annexBData through onEncoded. Dropped,
// failed or empty results stop before either callback, and a sample that cannot be rewritten
// reaches only the first. The time of the last parameter sets is kept between calls, so whether a
// delta frame carries them depends on the frames before it.
void VideoEncoder::handleEncodedSample(int status, std::uint32_t infoFlags, const SampleBufferRef& sampleBuffer)
{
    if (infoFlags & VideoCompressionSession::frameDroppedFlag) {
        const std::int64_t dropped = ++droppedFrameCount_;
        // Logs the first drop, then the 30th, 60th and so on, so a long run of drops does not
        // flood the log.
        if (dropped == 1 || dropped % 30 == 0)
            log::line(strprintf("[VideoEncoder] the encoder dropped a frame (%lld so far)", static_cast<long long>(dropped)));
    }
    if (status != 0 || !sampleBuffer || sampleBuffer->kind() != SampleBuffer::Kind::compressedVideo) return;
    // A session ended by the destructor (an owner that did not stop first) delivers nothing.
    if (released_) return;

    const MediaTime time = sampleBuffer->presentationTimeStamp();
    const std::int64_t pts = ticks90kHz(time.value, time.timescale);
    // Runs before the Annex-B conversion, so this receiver and encodedCount_ also cover samples
    // that annexBData then refuses.
    if (onEncodedSample) onEncodedSample(sampleBuffer, pts);
    ++encodedCount_;

    const auto& attachments = sampleBuffer->attachments();
    const bool isKeyFrame = attachments.find("NotSync") == attachments.end();
    auto data = annexBData(*sampleBuffer, pts, isKeyFrame);
    if (!data) return;

    if (isKeyFrame) {
        ++keyframeCount_;
        const auto now = std::chrono::steady_clock::now();
        // With no earlier log the huge elapsed time makes the first key frame log at once.
        const double elapsed =
            lastKeyframeLog_ ? std::chrono::duration<double>(now - *lastKeyframeLog_).count() : 1e9;
        if (elapsed >= 1.0) {
            // Key frames are counted since the last log: 3 of them over 1.5 s give 2.0 per second.
            const double rate = double(keyframeCount_) / std::max(elapsed, 0.001);
            log::verbose(strprintf("[VideoEncoder] keyframe at rawPTS=%lld size=%zu bytes (keyframes/sec=%.1f total=%lld)",
                                   static_cast<long long>(pts), data->size(), rate,
                                   static_cast<long long>(frameCount_.load())));
            lastKeyframeLog_ = now;
            keyframeCount_ = 0;
        }
    }
    if (onEncoded) onEncoded(CompressedFrame{std::move(*data), pts, isKeyFrame, profile_.codec});
}

std::vector<std::uint8_t> VideoEncoder::accessUnitDelimiter() const
{
    // HEVC unit headers take two bytes and H.264's one, hence the different lengths after the
    // start code.
    if (profile_.codec == TransportProfile::VideoCodec::hevc) return {0, 0, 0, 1, 0x46, 0x01, 0x50};
    return {0, 0, 0, 1, 0x09, 0xF0};
}

std::vector<std::vector<std::uint8_t>> VideoEncoder::parameterSets(const VideoFormatDescription& description)
{
    return description.parameterSets;
}

std::optional<std::vector<std::uint8_t>> VideoEncoder::annexBData(const SampleBuffer& sample, std::int64_t pts,
                                                                   bool isKeyFrame)
{
    const auto& description = sample.formatDescription();
    if (!description) return std::nullopt;
    const std::vector<std::uint8_t>& raw = sample.data();

    std::vector<std::uint8_t> out = accessUnitDelimiter();
    out.reserve(raw.size() + 256);
    // Times are in 90 kHz ticks, so 90000 is one second, and a negative last time means no sets
    // were written yet. After sets at 180000, a delta frame at 269999 goes without and one at
    // 270000 repeats them, letting a receiver that joins late get them between key frames.
    if (isKeyFrame || lastParameterSetPTS_ < 0 || pts - lastParameterSetPTS_ >= 90000) {
        const auto sets = parameterSets(*description);
        for (std::size_t i = 0; i < sets.size(); ++i) {
            out.insert(out.end(), annexb::startCode, annexb::startCode + 4);
            out.insert(out.end(), sets[i].begin(), sets[i].end());
            // The empty check guards the read of the set's first byte for its type.
            if (isKeyFrame && !sets[i].empty())
                log::verbose(strprintf("[VideoEncoder] keyframe paramSet[%zu] type=%d size=%zu", i,
                                       annexb::nalType(sets[i][0], profile_.codec), sets[i].size()));
        }
        lastParameterSetPTS_ = pts;
    }

    // An Annex-B sample (what the session hands on) is taken as it is; a length-prefixed one is
    // rewritten unit by unit.
    const int lengthSize = description->nalUnitHeaderLength;
    // On failure the delimiter and sets already in out are discarded with it. lastParameterSetPTS_
    // has moved on by then, but a key frame writes its sets whatever that time says.
    if (!annexb::appendSample(out, raw, lengthSize)) {
        // A unit that runs past the end: the access unit cannot be delivered whole, and a
        // decoder would see a broken picture. Drop it, count it, and restart the reference
        // chain with a key frame.
        ++truncatedFrameCount_;
        forceNextKeyframe_ = true;
        if (truncatedLog_.tick(Clock::system().now().time_since_epoch()) > 0)
            log::line(strprintf("[VideoEncoder] WARNING a NAL length runs past the sample (rawLen=%zu)", raw.size()));
        return std::nullopt;
    }
    // Splitting the sample a second time serves the log alone, so it is done only when verbose
    // logging is on.
    if (isKeyFrame && log::verboseEnabled()) {
        const auto units = annexb::sampleUnits(raw, lengthSize);
        for (std::size_t index = 0; units && index < std::min<std::size_t>(units->size(), 3); ++index)
            log::verbose(strprintf("[VideoEncoder] keyframe NAL[%zu] type=%d size=%zu", index,
                                   annexb::nalType((*units)[index][0], profile_.codec), (*units)[index].size()));
    }
    return out;
}

} // namespace velmora
