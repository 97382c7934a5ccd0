/*
 * Turns interleaved 16-bit samples into planar floats for libavcodec's AAC encoder and hands back
 * raw access units one at a time. create() opens the codec before it builds the object, so a
 * converter starts with an open context. encode() fills one reused frame, sends it and lets
 * takeReady() move finished packets into a queue, from which it gives the oldest. drain() ends the
 * stream and empties that queue, so it comes last.
 */
#include "Velmora/platform/ffmpeg/AACAudioConverter.h"

#include "Velmora/platform/ffmpeg/Libav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <iterator>

namespace velmora {

Result<std::unique_ptr<AACAudioConverter>> AACAudioConverter::create(int channels, std::int64_t bitrate,
                                                                     double sampleRate)
{
    auto fail = [](int code) { return Error{"AACAudioConverter", code, libav::errorText(code)}; };
    libav::quietLogging();
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return fail(AVERROR_ENCODER_NOT_FOUND);
    // Checked before the cast to int below, which is undefined for a NaN or a value int cannot
    // hold.
    if (channels < 1 || !std::isfinite(sampleRate) || sampleRate < 1 || sampleRate > 1e6) return fail(AVERROR(EINVAL));
    AVCodecContext* ctx = avcodec_alloc_context3(aac);
    if (!ctx) return fail(AVERROR(ENOMEM));
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->bit_rate = bitrate > 0 && bitrate <= 4294967295LL ? bitrate : 0;
    const int status = avcodec_open2(ctx, aac, nullptr);
    if (status < 0) {
        avcodec_free_context(&ctx);
        return fail(status);
    }
    return std::unique_ptr<AACAudioConverter>(new AACAudioConverter(ctx));
}

// Owns the context from here on. frame_size and initial_padding are read here because
// avcodec_open2() has set them by now.
AACAudioConverter::AACAudioConverter(AVCodecContext* codec)
    : codec_(codec), frame_(av_frame_alloc()), packet_(av_packet_alloc()),
      output_{double(codec->sample_rate), codec->ch_layout.nb_channels, codec->frame_size, codec->initial_padding}
{
    // av_frame_get_buffer() sizes the planes from these fields, so they are set before the first
    // encode().
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = codec->frame_size;
    frame_->sample_rate = codec->sample_rate;
    av_channel_layout_copy(&frame_->ch_layout, &codec->ch_layout);
}

AACAudioConverter::~AACAudioConverter()
{
    avcodec_free_context(&codec_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

std::optional<std::vector<std::uint8_t>> AACAudioConverter::encode(const std::int16_t* interleaved)
{
    // The codec may still hold the previous frame's samples: make_writable gives fresh ones then.
    if (!frame_->buf[0] ? av_frame_get_buffer(frame_, 0) < 0 : av_frame_make_writable(frame_) < 0) return std::nullopt;
    const int channels = output_.channels;
    const int frames = output_.framesPerPacket;
    for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
        // Scales to the range from -1 to just under 1: -32768 gives -1.0 and 16384 gives 0.5. In
        // stereo, channel 1 reads items 1, 3, 5 and so on.
        for (int i = 0; i < frames; ++i) plane[i] = interleaved[i * channels + c] * (1.0f / 32768.0f);
    }
    frame_->pts = samplesIn_;
    samplesIn_ += frames;
    // takeReady() runs inside this call only when the codec refuses the frame; the call after it
    // collects what the frame completed.
    if (libav::sendFrame(codec_, frame_, [this] { return takeReady(); }) < 0) return std::nullopt;
    if (takeReady() < 0) return std::nullopt;
    // One chunk in, one unit out, oldest first: units the codec made ahead (it held some back
    // and refused a chunk until they were taken) wait here for the chunks after.
    if (ready_.empty()) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> out = std::move(ready_.front());
    ready_.pop_front();
    return out;
}

int AACAudioConverter::takeReady()
{
    for (;;) {
        const int status = avcodec_receive_packet(codec_, packet_);
        // The codec wants more input, or is fully drained: both end the loop as success.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) return status;
        if (packet_->size > 0) ready_.emplace_back(packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_);
    }
}

std::vector<std::vector<std::uint8_t>> AACAudioConverter::drain()
{
    const int status = libav::sendFrame(codec_, nullptr, [this] { return takeReady(); });
    if (status >= 0) takeReady();
    std::vector<std::vector<std::uint8_t>> units(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
    ready_.clear();
    return units;
}

} // namespace velmora
