#include "Velmora/media/codec/AudioPacketFramer.h"

#include "Velmora/media/MediaTicks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

AudioPacketFramer::AudioPacketFramer(int frameSamples, int channels, double sampleRate, int codecDelay)
    : frameSamples_(frameSamples), channels_(channels), sampleRate_(sampleRate), codecDelay_(codecDelay)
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
        encode(chunk.data(), slotTime(slot), encodeChunk, deliver);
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
    if (!pcmBuffer_.empty()) {
        std::vector<std::int16_t> chunk(std::size_t(frameSamples_) * channels_, 0);
        std::memcpy(chunk.data(), pcmBuffer_.data(), pcmBuffer_.size());
        encode(chunk.data(), slotTime(0), encodeChunk, deliver);
        timelineEnd_ = slotTime(1);
    }
    // The held-back units take the slots after the last chunk.
    if (drain) {
        std::int64_t slot = chunksEncoded_;
        for (auto& unit : drain()) {
            if (unit) deliverAt(slot, std::move(*unit), deliver);
            ++slot;
        }
    }
    clear();
    recentChunkTimes_.clear();
    chunksEncoded_ = 0;
}

void AudioPacketFramer::encode(const std::int16_t* chunk, MediaTime time, const ChunkEncoder& encodeChunk,
                               const PacketSink& deliver)
{
    // Enough chunks to reach back to the one where the sound of the newest one's packet begins.
    const std::size_t kept = std::size_t((codecDelay_ + frameSamples_ - 1) / frameSamples_) + 1;
    recentChunkTimes_.push_back(time);
    while (recentChunkTimes_.size() > kept) recentChunkTimes_.pop_front();
    const std::int64_t slot = chunksEncoded_++;
    if (auto data = encodeChunk(chunk)) deliverAt(slot, std::move(*data), deliver);
}

void AudioPacketFramer::deliverAt(std::int64_t slot, std::vector<std::uint8_t> data, const PacketSink& deliver) const
{
    const MediaTime t = packetTime(slot);
    deliver(AudioEncoderPacket{std::move(data), ticks90kHz(t.value, t.timescale)});
}

MediaTime AudioPacketFramer::packetTime(std::int64_t slot) const
{
    if (recentChunkTimes_.empty()) return MediaTime::invalid();
    // The first sample the packet decodes to, counted in samples handed to the codec, and the
    // chunk it belongs to; before the first chunk kept (the codec's priming) or after the
    // last one (a drain), the count runs on from the nearest chunk.
    const std::int64_t sample = slot * frameSamples_ - codecDelay_;
    const std::int64_t oldest = chunksEncoded_ - std::int64_t(recentChunkTimes_.size());
    std::int64_t chunk = sample >= 0 ? sample / frameSamples_ : -((-sample + frameSamples_ - 1) / frameSamples_);
    chunk = std::clamp(chunk, oldest, chunksEncoded_ - 1);
    return recentChunkTimes_[std::size_t(chunk - oldest)] +
           offset(static_cast<double>(sample - chunk * frameSamples_) / sampleRate_);
}

void AudioPacketFramer::clear()
{
    pcmBuffer_.clear();
    bufferedSampleCount_ = 0;
    firstBufferedPTS_ = MediaTime::invalid();
}

} // namespace velmora
