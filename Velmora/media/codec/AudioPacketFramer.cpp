#include "Velmora/media/codec/AudioPacketFramer.h"

#include "Velmora/media/MediaTicks.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace velmora {

AudioPacketFramer::AudioPacketFramer(int frameSamples, int channels, double sampleRate)
    : frameSamples_(frameSamples), channels_(channels), sampleRate_(sampleRate)
{
}

MediaTime AudioPacketFramer::offset(double seconds) const
{
    // Rounded to 90 kHz, as a time made from seconds at that timescale would be.
    return MediaTime(std::llround(seconds * 90000.0), 90000);
}

MediaTime AudioPacketFramer::slotTime(std::int64_t slot) const
{
    // An invalid anchor stays invalid.
    return firstBufferedPTS_ + offset(static_cast<double>(slot) * frameSamples_ / sampleRate_);
}

double AudioPacketFramer::bufferedSeconds() const
{
    // What is buffered is what gets chunked, whatever the frames' sample counts said.
    return static_cast<double>(pcmBuffer_.size() / (std::size_t(channels_) * 2)) / sampleRate_;
}

void AudioPacketFramer::anchor(MediaTime firstSampleTime)
{
    // The samples already buffered run on without a gap into the frame that starts at
    // `firstSampleTime`; chunks already taken keep their times, so nothing starts before
    // the last one ended.
    MediaTime start = firstSampleTime - offset(bufferedSeconds());
    if (start.isValid() && timelineEnd_.isValid() && start < timelineEnd_) start = timelineEnd_;
    firstBufferedPTS_ = start;
}

void AudioPacketFramer::append(const TransportAudioFrame& frame, const ChunkEncoder& encodeChunk,
                               const PacketSink& deliver)
{
    if (pcmBuffer_.empty()) {
        bufferedSampleCount_ = 0;
        anchor(frame.presentationTime);
    } else if (frame.presentationTime.isValid() && firstBufferedPTS_.isValid()) {
        // Small differences are capture jitter and the count wins; a larger one means the
        // source stalled or lost sound, and following the count would slide the sound away
        // from the picture by the whole jump.
        const MediaTime counted = firstBufferedPTS_ + offset(bufferedSeconds());
        const MediaTime difference = frame.presentationTime - counted;
        if (difference > reanchorThreshold || difference < MediaTime::zero() - reanchorThreshold)
            anchor(frame.presentationTime);
    }
    pcmBuffer_.insert(pcmBuffer_.end(), frame.pcmData.begin(), frame.pcmData.end());
    bufferedSampleCount_ += frame.sampleCount;

    const std::size_t chunkBytes = std::size_t(frameSamples_) * channels_ * 2;
    std::size_t taken = 0;
    std::int64_t slot = 0;
    std::vector<std::int16_t> chunk(chunkBytes / 2);
    while (pcmBuffer_.size() - taken >= chunkBytes) {
        std::memcpy(chunk.data(), pcmBuffer_.data() + taken, chunkBytes);
        taken += chunkBytes;
        if (auto data = encodeChunk(chunk.data())) {
            const MediaTime t = slotTime(slot);
            deliver(AudioEncoderPacket{std::move(*data), ticks90kHz(t.value, t.timescale)});
        }
        ++slot;
    }
    pcmBuffer_.erase(pcmBuffer_.begin(), pcmBuffer_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (slot > 0) timelineEnd_ = slotTime(slot);

    if (pcmBuffer_.empty()) {
        firstBufferedPTS_ = MediaTime::invalid();
        bufferedSampleCount_ = 0;
    } else if (slot > 0) {
        firstBufferedPTS_ = timelineEnd_;
        bufferedSampleCount_ -= slot * frameSamples_;
    }
}

void AudioPacketFramer::finish(const ChunkEncoder& encodeChunk, const TailDrain& drain, const PacketSink& deliver)
{
    std::vector<std::optional<std::vector<std::uint8_t>>> units;
    if (pcmBuffer_.empty()) {
        // The held-back units follow the last chunk taken.
        firstBufferedPTS_ = timelineEnd_;
    } else {
        std::vector<std::int16_t> chunk(std::size_t(frameSamples_) * channels_, 0);
        std::memcpy(chunk.data(), pcmBuffer_.data(), pcmBuffer_.size());
        units.push_back(encodeChunk(chunk.data()));
    }
    if (drain) {
        auto rest = drain();
        units.insert(units.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    }
    std::int64_t slot = 0;
    for (auto& unit : units) {
        if (unit) {
            const MediaTime t = slotTime(slot);
            deliver(AudioEncoderPacket{std::move(*unit), ticks90kHz(t.value, t.timescale)});
        }
        ++slot;
    }
    if (slot > 0) timelineEnd_ = slotTime(slot);
    clear();
}

void AudioPacketFramer::clear()
{
    pcmBuffer_.clear();
    bufferedSampleCount_ = 0;
    firstBufferedPTS_ = MediaTime::invalid();
}

} // namespace velmora
