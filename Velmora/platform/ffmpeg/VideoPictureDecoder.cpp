#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"

#include "Velmora/platform/AnnexB.h"
#include "Velmora/platform/MP4TrackSetup.h"
#include "Velmora/platform/ffmpeg/Libav.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <optional>
#include <span>
#include <vector>

namespace velmora {
namespace {

Error failure(const char* what, int averror)
{
    return Error{VideoPictureDecoder::errorDomain, averror, std::string(what) + ": " + libav::errorText(averror)};
}

} // namespace

struct VideoPictureDecoder::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    VideoFormatDescription::Codec codec;
    // The description whose parameter sets the decoder has been given.
    std::optional<VideoFormatDescription> format;
    std::unique_ptr<PixelBufferPool> pool;
    PixelBufferScaler scaler;
    log::RateLimiter dropLog;

    explicit Codec(VideoFormatDescription::Codec c) : codec(c) {}
    ~Codec()
    {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }

    int open()
    {
        libav::quietLogging();
        const AVCodec* decoder =
            avcodec_find_decoder(codec == VideoFormatDescription::Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        if (!decoder) return AVERROR_DECODER_NOT_FOUND;
        if (!packet || !frame) return AVERROR(ENOMEM);
        context = avcodec_alloc_context3(decoder);
        if (!context) return AVERROR(ENOMEM);
        // Slice threads only: frame threads would hold each picture back by a frame per thread.
        context->thread_count = 0;
        context->thread_type = FF_THREAD_SLICE;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        return avcodec_open2(context, decoder, nullptr);
    }

    // The decoded frame in a pooled NV12 or P010 buffer with the stream's colour tags.
    PixelBufferRef picture(int poolBuffers, const std::string& logTag)
    {
        const auto* description = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
        if (!description) return nullptr;
        const bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
        const bool tenBit = description->comp[0].depth > 8;
        const PixelFormat format = tenBit ? (fullRange ? PixelFormat::p010FullRange : PixelFormat::p010VideoRange)
                                          : (fullRange ? PixelFormat::nv12FullRange : PixelFormat::nv12VideoRange);
        // 4:2:0 buffers have even sizes; an odd edge row or column is left out.
        const int width = frame->width & ~1;
        const int height = frame->height & ~1;
        if (!pool || pool->width() != width || pool->height() != height || pool->format() != format)
            pool = std::make_unique<PixelBufferPool>(width, height, format, poolBuffers);
        auto buffer = pool->acquire();
        if (!buffer) {
            if (auto n = dropLog.tick(std::chrono::steady_clock::now().time_since_epoch()))
                log::line(logTag + " no free picture buffer, dropped " + std::to_string(n) + " frames");
            return nullptr;
        }
        PixelBufferScaler::Planes source;
        source.avPixelFormat = frame->format;
        source.width = width;
        source.height = height;
        for (int i = 0; i < 4; ++i) {
            source.data[i] = frame->data[i];
            source.stride[i] = frame->linesize[i];
        }
        buffer->colorTags = libav::colorTags(frame->color_primaries, frame->color_trc, frame->colorspace);
        source.matrix = buffer->colorTags.matrix;
        source.fullRange = fullRange;
        if (!scaler.scale(source, *buffer)) return nullptr;
        return buffer;
    }
};

VideoPictureDecoder::VideoPictureDecoder(int poolBuffers, std::string logTag)
    : poolBuffers_(poolBuffers), logTag_(std::move(logTag))
{
}

VideoPictureDecoder::~VideoPictureDecoder() = default;

void VideoPictureDecoder::flush()
{
    if (!codec_) return;
    avcodec_flush_buffers(codec_->context);
    codec_->format.reset();
}

Result<PixelBufferRef> VideoPictureDecoder::decode(const SampleBuffer& sample)
{
    if (sample.kind() != SampleBuffer::Kind::compressedVideo || !sample.formatDescription()) {
        return failure("not a compressed video sample", AVERROR_INVALIDDATA);
    }
    const auto& format = *sample.formatDescription();
    if (!codec_ || codec_->codec != format.codec) {
        codec_ = std::make_unique<Codec>(format.codec);
        if (int error = codec_->open(); error < 0) {
            codec_.reset();
            return failure("decoder open failed", error);
        }
    }
    auto& d = *codec_;

    // Annex-B samples go to the decoder as they are; only a new description's parameter sets,
    // or the length-prefixed form, need bytes of their own.
    const bool newFormat = d.format != format;
    std::vector<std::uint8_t> bytes;
    if (newFormat) bytes = mp4::parameterSetsAnnexB(format);
    std::span<const std::uint8_t> packet = sample.data();
    if (newFormat || format.nalUnitHeaderLength != VideoFormatDescription::annexB) {
        // The parameter sets count as given only once a packet carrying them reached the
        // decoder: a malformed first sample must not leave every later one without them.
        if (!annexb::appendSample(bytes, sample.data(), format.nalUnitHeaderLength))
            return failure("malformed sample", AVERROR_INVALIDDATA);
        packet = bytes;
    }
    // The packet holds no reference, so the decoder copies what it keeps.
    d.packet->data = const_cast<std::uint8_t*>(packet.data());
    d.packet->size = int(packet.size());
    const auto pts = sample.presentationTimeStamp();
    d.packet->pts = pts.isValid() ? pts.convertScale(90000).value : AV_NOPTS_VALUE;
    int error = avcodec_send_packet(d.context, d.packet);
    d.packet->data = nullptr;
    d.packet->size = 0;
    if (error < 0 && error != AVERROR(EAGAIN)) return failure("decode failed", error);
    if (newFormat) d.format = format;
    PixelBufferRef newest;
    for (;;) {
        error = avcodec_receive_frame(d.context, d.frame);
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return newest;
        if (error < 0) return failure("decode failed", error);
        auto picture = d.picture(poolBuffers_, logTag_);
        av_frame_unref(d.frame);
        if (picture) newest = std::move(picture);
    }
}

} // namespace velmora
