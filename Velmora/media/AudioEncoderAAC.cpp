/*
 * Encodes 16-bit PCM to AAC with libavcodec and puts an ADTS header before each access unit.
 * create() opens the codec; encode() then hands frames to queue_, where framer_ passes chunks to
 * encodeChunk() and the resulting packets reach onPacket. flush() and the destructor also go
 * through queue_, so the codec is not freed under a running encode. Once flushed, an encoder drops
 * whatever it is given.
 */
#include "Velmora/media/AudioEncoderAAC.h"

#include "Velmora/platform/Libav.h"
#include "base/Format.h"
#include "base/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cassert>
#include <cmath>

namespace velmora {

Result<std::unique_ptr<AudioEncoderAAC>> AudioEncoderAAC::create(int channels, std::int64_t bitrate, double sampleRate)
{
    auto fail = [](int code) {
        return Error{"io.velmora.transport", code, strprintf("AAC encoder init failed (%d)", code)};
    };
    libav::quietLogging();
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return fail(AVERROR_ENCODER_NOT_FOUND);
    // Checked before the cast to int below, which is undefined for NaN or a value out of range.
    if (channels < 1 || !std::isfinite(sampleRate) || sampleRate < 1 || sampleRate > 1e6) return fail(AVERROR(EINVAL));
    AVCodecContext* ctx = avcodec_alloc_context3(aac);
    if (!ctx) return fail(AVERROR(ENOMEM));
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&ctx->ch_layout, channels);
    // Must agree with adtsFrame(), whose third byte hard-codes the low-complexity profile.
    ctx->profile = FF_PROFILE_AAC_LOW;
    // A bitrate the codec rejects leaves it its own choice, as a refused setting would.
    ctx->bit_rate = bitrate > 0 && bitrate <= 4294967295LL ? bitrate : 0;
    const int status = avcodec_open2(ctx, aac, nullptr);
    // On failure the context is freed here; on success the new object owns it and frees it in
    // releaseCodec().
    if (status < 0) {
        avcodec_free_context(&ctx);
        return fail(status);
    }
    log::line(strprintf("[AudioEncoderAAC] Actual output: %.1fHz, %dch, framesPerPacket=%d", double(ctx->sample_rate),
                        ctx->ch_layout.nb_channels, ctx->frame_size));
    log::line(strprintf("[AudioEncoderAAC] Initialized: %dHz, %dch, %lldkbps", static_cast<int>(sampleRate), channels,
                        static_cast<long long>(bitrate / 1000)));
    return std::unique_ptr<AudioEncoderAAC>(new AudioEncoderAAC(ctx, channels, sampleRate));
}

AudioEncoderAAC::AudioEncoderAAC(AVCodecContext* codec, int channels, double sampleRate)
    : codec_(codec), frame_(av_frame_alloc()), packet_(av_packet_alloc()), channels_(channels),
      sampleRate_(sampleRate), framer_(frameSamples, channels, sampleRate)
{
    // Only the frame's shape is set here; encodeChunk() allocates the sample buffers from it on
    // the first chunk.
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = frameSamples;
    frame_->sample_rate = codec->sample_rate;
    av_channel_layout_copy(&frame_->ch_layout, &codec->ch_layout);
}

AudioEncoderAAC::~AudioEncoderAAC()
{
    // Set before the wait, so that tasks still queued return early instead of encoding. The wait
    // is skipped on queue_ itself, where it would block on its own task.
    released_ = true;
    if (!queue_.isCurrent()) queue_.sync([] {}); // let a frame in progress finish
    releaseCodec();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

// avcodec_free_context() also nulls the pointer, so a second call after flush() does nothing and
// the check in encode() sees that the codec is gone.
void AudioEncoderAAC::releaseCodec() { avcodec_free_context(&codec_); }

void AudioEncoderAAC::encode(const TransportAudioFrame& frame)
{
    queue_.async([this, frame] {
        if (released_ || !codec_) return;
        framer_.append(
            frame, [this](const std::int16_t* chunk) { return encodeChunk(chunk); },
            [this](AudioEncoderPacket packet) {
                if (!loggedCadence_) {
                    log::line(strprintf("[AudioEncoderAAC] cadence=%.1fms frameSamples=%d rawPTS=%lld",
                                        frameSamples / sampleRate_ * 1000.0, frameSamples,
                                        static_cast<long long>(packet.pts)));
                    loggedCadence_ = true;
                }
                if (onPacket) onPacket(packet);
            });
    });
}

std::optional<std::vector<std::uint8_t>> AudioEncoderAAC::encodeChunk(const std::int16_t* chunk)
{
    // The codec may still hold the previous frame's samples: make_writable gives fresh ones then.
    if (!frame_->buf[0] ? av_frame_get_buffer(frame_, 0) < 0 : av_frame_make_writable(frame_) < 0) return std::nullopt;
    // Splits interleaved samples into one float plane per channel, as the planar format needs. In
    // stereo, sample 5 of channel 1 is chunk[11]; the scale turns -32768 into -1.0 and 16384 into
    // 0.5.
    for (int c = 0; c < channels_; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
        for (int i = 0; i < frameSamples; ++i) plane[i] = chunk[i * channels_ + c] * (1.0f / 32768.0f);
    }
    // Counted in samples and advanced before the send, so a chunk the codec refuses still takes up
    // its time.
    frame_->pts = samplesIn_;
    samplesIn_ += frameSamples;
    // An empty result covers both an error and a codec that took the chunk but has no packet ready
    // yet, as can happen at the start.
    if (avcodec_send_frame(codec_, frame_) < 0) return std::nullopt;
    // One chunk in, at most one access unit out: the codec never has two ready at once.
    if (avcodec_receive_packet(codec_, packet_) < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> out;
    // ADTS carries a 13-bit frame length; a larger unit cannot be framed.
    if (packet_->size > 0 && packet_->size + 7 <= 0x1FFF) out = adtsFrame(packet_->data, std::size_t(packet_->size), sampleRate_, channels_);
    // Has to come after adtsFrame() has copied the bytes, since the packet owns them and is reused
    // for the next chunk.
    av_packet_unref(packet_);
    return out;
}

void AudioEncoderAAC::flush()
{
    // Discards what the codec still holds rather than draining it. Because the call is
    // synchronous, it must not be made from queue_, and so not from onPacket.
    queue_.sync([this] {
        releaseCodec();
        framer_.clear();
    });
}

int AudioEncoderAAC::samplingFrequencyIndex(double sampleRate)
{
    assert(std::isfinite(sampleRate));
    // The cast drops any fraction, so 44100.5 still matches 44100.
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

std::vector<std::uint8_t> AudioEncoderAAC::adtsFrame(const std::uint8_t* payload, std::size_t size, double sampleRate,
                                                     int channels)
{
    // The caller must keep this within 8191; higher bits would be lost in the header.
    // encodeChunk() checks it beforehand.
    const std::size_t length = size + 7; // 13-bit frame length, header included
    const unsigned s = unsigned(samplingFrequencyIndex(sampleRate)) & 15;
    const unsigned c = unsigned(channels) & 0xFF;
    std::vector<std::uint8_t> out;
    out.reserve(length);
    out.push_back(0xFF);
    out.push_back(0xF9); // MPEG-2, layer 0, no CRC
    // Two profile bits, four rate index bits, a private bit and the top bit of the channel count:
    // 48000 Hz stereo gives 0x40 + 12 + 0 = 0x4C.
    out.push_back(std::uint8_t(0x40 + s * 4 + ((c >> 2) & 1)));
    // The length is spread over this byte and the next two. A 200-byte stereo payload has length
    // 207, giving 0x80, 0x19 and 0xFF.
    out.push_back(std::uint8_t((c & 3) * 64 + ((length >> 11) & 3)));
    out.push_back(std::uint8_t((length >> 3) & 0xFF));
    out.push_back(std::uint8_t((length & 7) * 32 + 0x1F));
    out.push_back(0xFC); // buffer fullness 0x7FF (variable rate), one raw data block
    out.insert(out.end(), payload, payload + size);
    return out;
}

} // namespace velmora
