#include "Velmora/platform/SampleBufferDisplayLayer.h"

#include "Velmora/platform/PixelBufferScaler.h"
#include "base/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <chrono>
#include <optional>
#include <string>

namespace velmora {
namespace {

// Decoded pictures waiting in the view plus the one being filled.
constexpr int poolBuffers = 4;

YCbCrMatrix matrixOf(AVColorSpace space)
{
    switch (space) {
    case AVCOL_SPC_BT709: return YCbCrMatrix::bt709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return YCbCrMatrix::bt601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return YCbCrMatrix::bt2020;
    default: return YCbCrMatrix::unknown;
    }
}

ColorPrimaries primariesOf(AVColorPrimaries primaries)
{
    switch (primaries) {
    case AVCOL_PRI_BT709: return ColorPrimaries::bt709;
    case AVCOL_PRI_BT2020: return ColorPrimaries::bt2020;
    case AVCOL_PRI_SMPTE432: return ColorPrimaries::p3;
    default: return ColorPrimaries::unknown;
    }
}

TransferFunction transferOf(AVColorTransferCharacteristic transfer)
{
    switch (transfer) {
    case AVCOL_TRC_BT709: return TransferFunction::bt709;
    case AVCOL_TRC_IEC61966_2_1: return TransferFunction::srgb;
    case AVCOL_TRC_ARIB_STD_B67: return TransferFunction::hlg;
    case AVCOL_TRC_SMPTE2084: return TransferFunction::pq;
    case AVCOL_TRC_LINEAR: return TransferFunction::linear;
    default: return TransferFunction::unknown;
    }
}

void appendAnnexB(std::vector<std::uint8_t>& out, const std::uint8_t* nal, std::size_t size)
{
    static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
    out.insert(out.end(), startCode, startCode + 4);
    out.insert(out.end(), nal, nal + size);
}

// Length-prefixed NAL units to Annex-B; none when a length runs past the data.
std::optional<std::vector<std::uint8_t>> toAnnexB(const std::vector<std::uint8_t>& data, int lengthSize,
                                                  std::vector<std::uint8_t> out)
{
    if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return std::nullopt;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < std::size_t(lengthSize)) return std::nullopt;
        std::size_t length = 0;
        for (int i = 0; i < lengthSize; ++i) length = (length << 8) | data[at + i];
        at += lengthSize;
        if (length > data.size() - at) return std::nullopt;
        appendAnnexB(out, data.data() + at, length);
        at += length;
    }
    return out;
}

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

struct SampleBufferDisplayLayer::Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    VideoFormatDescription::Codec codec;
    // The description whose parameter sets the decoder has been given.
    std::optional<VideoFormatDescription> format;
    std::unique_ptr<PixelBufferPool> pool;
    PixelBufferScaler scaler;
    log::RateLimiter dropLog;

    explicit Decoder(VideoFormatDescription::Codec c) : codec(c) {}
    ~Decoder()
    {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }

    int open()
    {
        const AVCodec* decoder =
            avcodec_find_decoder(codec == VideoFormatDescription::Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        if (!decoder) return AVERROR_DECODER_NOT_FOUND;
        context = avcodec_alloc_context3(decoder);
        if (!context) return AVERROR(ENOMEM);
        // Slice threads only: frame threads would hold each picture back by a frame per thread.
        context->thread_count = 0;
        context->thread_type = FF_THREAD_SLICE;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        return avcodec_open2(context, decoder, nullptr);
    }

    // The decoded frame in a pooled NV12 or P010 buffer with the stream's colour tags.
    PixelBufferRef picture()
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
                log::line("[SampleBufferDisplayLayer] no free picture buffer, dropped " + std::to_string(n) +
                          " frames");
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
        source.matrix = matrixOf(frame->colorspace);
        source.fullRange = fullRange;
        if (!scaler.scale(source, *buffer)) return nullptr;
        buffer->colorTags = {primariesOf(frame->color_primaries), transferOf(frame->color_trc), source.matrix};
        return buffer;
    }
};

SampleBufferDisplayLayer::SampleBufferDisplayLayer() = default;
SampleBufferDisplayLayer::~SampleBufferDisplayLayer() = default;

void SampleBufferDisplayLayer::enqueue(const SampleBufferRef& sample)
{
    if (!sample || status_ == Status::failed) return;
    if (sample->kind() == SampleBuffer::Kind::image) {
        show(sample->imageBuffer());
        status_ = Status::rendering;
    } else if (sample->kind() == SampleBuffer::Kind::compressedVideo) {
        if (decode(*sample)) status_ = Status::rendering;
    }
}

void SampleBufferDisplayLayer::flush()
{
    if (decoder_) {
        avcodec_flush_buffers(decoder_->context);
        decoder_->format.reset(); // the parameter sets go in again with the next sample
    }
    status_ = Status::unknown;
}

void SampleBufferDisplayLayer::flushAndRemoveImage()
{
    flush();
    show(nullptr);
}

void SampleBufferDisplayLayer::show(PixelBufferRef image)
{
    image_ = std::move(image);
    ++imageGeneration_;
}

void SampleBufferDisplayLayer::fail(const char* what, int averror)
{
    status_ = Status::failed;
    log::line(std::string("[SampleBufferDisplayLayer] ") + what + ": " + avError(averror));
}

bool SampleBufferDisplayLayer::decode(const SampleBuffer& sample)
{
    const auto& format = *sample.formatDescription();
    if (!decoder_ || decoder_->codec != format.codec) {
        decoder_ = std::make_unique<Decoder>(format.codec);
        if (int error = decoder_->open(); error < 0) {
            decoder_.reset();
            fail("decoder open failed", error);
            return false;
        }
    }
    auto& d = *decoder_;

    // New parameter sets (first sample, new description, after a flush) travel in band
    // ahead of the picture, where the decoder reads them as a stream would carry them.
    std::vector<std::uint8_t> prefix;
    if (d.format != format) {
        for (const auto& set : format.parameterSets) appendAnnexB(prefix, set.data(), set.size());
        d.format = format;
    }
    auto bytes = toAnnexB(sample.data(), format.nalUnitHeaderLength, std::move(prefix));
    if (!bytes) {
        fail("malformed sample", AVERROR_INVALIDDATA);
        return false;
    }
    d.packet->data = bytes->data();
    d.packet->size = int(bytes->size());
    const auto pts = sample.presentationTimeStamp();
    d.packet->pts = pts.isValid() ? pts.convertScale(90000).value : AV_NOPTS_VALUE;
    int error = avcodec_send_packet(d.context, d.packet);
    d.packet->data = nullptr;
    d.packet->size = 0;
    if (error < 0 && error != AVERROR(EAGAIN)) {
        fail("decode failed", error);
        return false;
    }
    for (;;) {
        error = avcodec_receive_frame(d.context, d.frame);
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return true;
        if (error < 0) {
            fail("decode failed", error);
            return false;
        }
        auto picture = d.picture();
        av_frame_unref(d.frame);
        if (picture) show(std::move(picture));
    }
}

} // namespace velmora
