#include "Velmora/media/codec/AudioPacketFramer.h"

#include "Velmora/media/MediaTicks.h"

#include <cmath>
#include <cstring>

namespace velmora {

AudioPacketFramer::AudioPacketFramer(int frameSamples, int channels, double sampleRate)
    : frameSamples_(frameSamples), channels_(channels), sampleRate_(sampleRate)
{
}

MediaTime AudioPacketFramer::slotTime(std::int64_t slot) const
{
    // The offset is rounded to 90 kHz before it is added, as a time made from seconds at
    // that timescale would be; an invalid anchor stays invalid.
    const double seconds = static_cast<double>(slot) * frameSamples_ / sampleRate_;
    return firstBufferedPTS_ + MediaTime(std::llround(seconds * 90000.0), 90000);
}

void AudioPacketFramer::append(const TransportAudioFrame& frame, const ChunkEncoder& encodeChunk,
                               const PacketSink& deliver)
{
    if (pcmBuffer_.empty()) {
        firstBufferedPTS_ = frame.presentationTime;
        bufferedSampleCount_ = 0;
    }
    pcmBuffer_.insert(pcmBuffer_.end(), frame.pcmData.begin(), frame.pcmData.end());
    bufferedSampleCount_ += frame.sampleCount;

    const std::size_t chunkBytes = std::size_t(frameSamples_) * channels_ * 2;
    std::size_t offset = 0;
    std::int64_t slot = 0;
    std::vector<std::int16_t> chunk(chunkBytes / 2);
    while (pcmBuffer_.size() - offset >= chunkBytes) {
        std::memcpy(chunk.data(), pcmBuffer_.data() + offset, chunkBytes);
        offset += chunkBytes;
        if (auto data = encodeChunk(chunk.data())) {
            const MediaTime t = slotTime(slot);
            deliver(AudioEncoderPacket{std::move(*data), ticks90kHz(t.value, t.timescale)});
        }
        ++slot;
    }
    pcmBuffer_.erase(pcmBuffer_.begin(), pcmBuffer_.begin() + static_cast<std::ptrdiff_t>(offset));

    if (pcmBuffer_.empty()) {
        firstBufferedPTS_ = MediaTime::invalid();
        bufferedSampleCount_ = 0;
    } else if (slot > 0) {
        firstBufferedPTS_ = slotTime(slot);
        bufferedSampleCount_ -= slot * frameSamples_;
    }
}

void AudioPacketFramer::clear()
{
    pcmBuffer_.clear();
    bufferedSampleCount_ = 0;
    firstBufferedPTS_ = MediaTime::invalid();
}

} // namespace velmora
