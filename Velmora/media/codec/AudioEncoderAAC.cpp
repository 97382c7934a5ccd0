/*
 * Turns interleaved 16-bit PCM into AAC packets with ADTS headers. encode() posts a copy of the
 * frame to the queue, where the framer cuts it into chunks, calls back into encodeChunk() for each
 * and passes the stamped result through deliver() to onPacket. flush() sends the buffered rest and
 * the codec's tail down the same path, then drops the converter, so frames posted later do
 * nothing. Encoding and framing run on the queue, which is why neither takes a lock.
 */
#include "Velmora/media/codec/AudioEncoderAAC.h"

#include "base/Format.h"
#include "base/Log.h"

#include <cassert>
#include <cmath>

namespace velmora {

Result<std::unique_ptr<AudioEncoderAAC>> AudioEncoderAAC::create(int channels, std::int64_t bitrate, double sampleRate)
{
    auto converter = AACAudioConverter::create(channels, bitrate, sampleRate);
    if (!converter) {
        const long code = converter.error().code;
        return Error{"io.velmora.transport", code, strprintf("AAC encoder init failed (%ld)", code)};
    }
    const auto& output = (*converter)->outputDescription();
    log::line(strprintf("[AudioEncoderAAC] Actual output: %.1fHz, %dch, framesPerPacket=%d", output.sampleRate,
                        output.channels, output.framesPerPacket));
    log::line(strprintf("[AudioEncoderAAC] Initialized: %dHz, %dch, %lldkbps", static_cast<int>(sampleRate), channels,
                        static_cast<long long>(bitrate / 1000)));
    return std::unique_ptr<AudioEncoderAAC>(new AudioEncoderAAC(std::move(*converter), channels, sampleRate));
}

// converter_ is declared before framer_, so it is set when framer_ reads the delay from it; the
// parameter has been moved from by then. With 1024 frames per packet and 1024 of priming the delay
// is 2048 samples, which puts the first packet 42.7 ms before the first sample at 48 kHz.
AudioEncoderAAC::AudioEncoderAAC(std::unique_ptr<AACAudioConverter> converter, int channels, double sampleRate)
    : converter_(std::move(converter)), channels_(channels), sampleRate_(sampleRate),
      // The held-back chunk and the priming: the sound of a chunk's packet begins that far before it.
      framer_(frameSamples, channels, sampleRate,
              converter_->outputDescription().framesPerPacket + converter_->outputDescription().primingFrames)
{
}

AudioEncoderAAC::~AudioEncoderAAC()
{
    // Set before the wait, so frames still queued return at once. On the queue itself the wait is
    // skipped, as a sync from there would wait for its own end.
    released_ = true;
    if (!queue_.isCurrent()) queue_.sync([] {}); // let a frame in progress finish
    releaseCodec();
}

void AudioEncoderAAC::releaseCodec() { converter_.reset(); }

void AudioEncoderAAC::encode(const TransportAudioFrame& frame)
{
    queue_.async([this, frame] {
        // Tested when the task runs, because a flush() or the destructor may have come after the
        // post.
        if (released_ || !converter_) return;
        framer_.append(
            frame, [this](const std::int16_t* chunk) { return encodeChunk(chunk); },
            [this](AudioEncoderPacket packet) { deliver(std::move(packet)); });
    });
}

void AudioEncoderAAC::deliver(AudioEncoderPacket packet)
{
    if (!loggedCadence_) {
        log::line(strprintf("[AudioEncoderAAC] cadence=%.1fms frameSamples=%d rawPTS=%lld",
                            frameSamples / sampleRate_ * 1000.0, frameSamples, static_cast<long long>(packet.pts)));
        loggedCadence_ = true;
    }
    if (onPacket) onPacket(packet);
}

std::optional<std::vector<std::uint8_t>> AudioEncoderAAC::encodeChunk(const std::int16_t* chunk)
{
    return framed(converter_->encode(chunk));
}

// The largest unit that passes has 8184 bytes: with the 7 of the header that makes 8191.
std::optional<std::vector<std::uint8_t>> AudioEncoderAAC::framed(const std::optional<std::vector<std::uint8_t>>& unit) const
{
    // ADTS carries a 13-bit frame length; a larger unit cannot be framed.
    if (!unit || unit->empty() || unit->size() + 7 > 0x1FFF) return std::nullopt;
    return adtsFrame(*unit, sampleRate_, channels_);
}

void AudioEncoderAAC::flush()
{
    queue_.sync([this] {
        if (converter_ && !released_) {
            // The last partial chunk goes in padded with silence, then the codec gives up
            // what it holds back: the stream ends with the last sample handed in.
            framer_.finish(
                [this](const std::int16_t* chunk) { return encodeChunk(chunk); },
                [this] {
                    // A unit that framed() refuses still gets an empty entry: finish() counts
                    // entries as slots, and leaving one out would stamp the later units 1024
                    // samples early.
                    std::vector<std::optional<std::vector<std::uint8_t>>> units;
                    for (auto& unit : converter_->drain()) units.push_back(framed(unit));
                    return units;
                },
                [this](AudioEncoderPacket packet) { deliver(std::move(packet)); });
        }
        releaseCodec();
        framer_.clear();
    });
}

int AudioEncoderAAC::samplingFrequencyIndex(double sampleRate)
{
    assert(std::isfinite(sampleRate));
    // The cast cuts off the fraction, so 44100.9 still gives index 4.
    switch (static_cast<long long>(sampleRate)) {
    case 96000: return 0;
    case 88200: return 1;
    case 64000: return 2;
    case 44100: return 4;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    case 11025: return 10;
    case 8000: return 11;
    case 7350: return 12;
    default: return 3; // 48000, and every rate the table lacks
    }
}

std::vector<std::uint8_t> AudioEncoderAAC::adtsFrame(const std::vector<std::uint8_t>& payload, double sampleRate,
                                                     int channels)
{
    return adtsFrame(payload.data(), payload.size(), sampleRate, channels);
}

// For 300 payload bytes at 48000 Hz stereo, length is 307, the index 3 and the header FF F9 4C 80
// 26 7F FC. The length is split over three bytes: its top 2 bits, the middle 8, then the low 3.
// The caller keeps it within 8191, since higher bits are cut off here.
std::vector<std::uint8_t> AudioEncoderAAC::adtsFrame(const std::uint8_t* payload, std::size_t size, double sampleRate,
                                                     int channels)
{
    const std::size_t length = size + 7; // 13-bit frame length, header included
    const unsigned s = unsigned(samplingFrequencyIndex(sampleRate)) & 15;
    const unsigned c = unsigned(channels) & 0xFF;
    std::vector<std::uint8_t> out;
    out.reserve(length);
    out.push_back(0xFF);
    out.push_back(0xF9); // MPEG-2, layer 0, no CRC
    out.push_back(std::uint8_t(0x40 + s * 4 + ((c >> 2) & 1)));
    out.push_back(std::uint8_t((c & 3) * 64 + ((length >> 11) & 3)));
    out.push_back(std::uint8_t((length >> 3) & 0xFF));
    out.push_back(std::uint8_t((length & 7) * 32 + 0x1F));
    out.push_back(0xFC); // buffer fullness 0x7FF (variable rate), one raw data block
    out.insert(out.end(), payload, payload + size);
    return out;
}

} // namespace velmora
