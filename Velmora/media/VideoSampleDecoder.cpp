#include "Velmora/media/VideoSampleDecoder.h"

#include "Velmora/media/AnnexB.h"
#include "Velmora/media/ChromaLayout.h"
#include "Velmora/media/Libav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace velmora {
namespace {

// Annex-B bytes from length-prefixed NAL units; false when a length runs past the end.
bool appendAnnexB(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& data, int fieldSize)
{
    std::size_t offset = 0;
    const auto size = std::size_t(fieldSize);
    while (offset + size <= data.size()) {
        std::size_t length = 0;
        for (std::size_t b = 0; b < size; ++b) length = (length << 8) | data[offset + b];
        offset += size;
        if (length > data.size() - offset) return false;
        out.insert(out.end(), annexb::startCode, annexb::startCode + 4);
        out.insert(out.end(), data.begin() + long(offset), data.begin() + long(offset + length));
        offset += length;
    }
    return offset == data.size();
}

} // namespace

VideoSampleDecoder::VideoSampleDecoder() : frame_(av_frame_alloc()), packet_(av_packet_alloc()) {}

VideoSampleDecoder::~VideoSampleDecoder()
{
    close();
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

void VideoSampleDecoder::close()
{
    avcodec_free_context(&codec_);
    sws_freeContext(sws_);
    sws_ = nullptr;
    description_.reset();
}

bool VideoSampleDecoder::open(const VideoFormatDescription& description)
{
    libav::quietLogging();
    const AVCodec* decoder = avcodec_find_decoder(
        description.codec == VideoFormatDescription::Codec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return false;
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_) return false;
    // Pictures leave as soon as they are decoded: slice threads only, no frame delay.
    codec_->thread_type = FF_THREAD_SLICE;
    codec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    std::vector<std::uint8_t> extradata;
    for (const auto& set : description.parameterSets) {
        extradata.insert(extradata.end(), annexb::startCode, annexb::startCode + 4);
        extradata.insert(extradata.end(), set.begin(), set.end());
    }
    codec_->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec_->extradata) return false;
    std::memcpy(codec_->extradata, extradata.data(), extradata.size());
    codec_->extradata_size = int(extradata.size());
    return avcodec_open2(codec_, decoder, nullptr) >= 0;
}

SampleBufferRef VideoSampleDecoder::decode(const SampleBuffer& sample)
{
    const auto& description = sample.formatDescription();
    if (sample.kind() != SampleBuffer::Kind::compressedVideo || !description) return nullptr;
    if (!description_ || (description_ != description && *description_ != *description)) {
        close();
        if (!open(*description)) {
            close();
            ++failed_;
            return nullptr;
        }
        description_ = description;
    }
    std::vector<std::uint8_t> annexB;
    annexB.reserve(sample.data().size() + 64);
    if (!appendAnnexB(annexB, sample.data(), description->nalUnitHeaderLength)) {
        ++failed_;
        return nullptr;
    }
    if (av_new_packet(packet_, int(annexB.size())) < 0) return nullptr;
    std::memcpy(packet_->data, annexB.data(), annexB.size());
    const int sent = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (sent < 0 || avcodec_receive_frame(codec_, frame_) < 0) {
        ++failed_;
        return nullptr;
    }
    PixelBufferRef image = picture(*frame_);
    av_frame_unref(frame_);
    if (!image) {
        ++failed_;
        return nullptr;
    }
    return SampleBuffer::makeImage(std::move(image), sample.timing(), sample.attachments());
}

PixelBufferRef VideoSampleDecoder::picture(const AVFrame& frame)
{
    const auto* desc = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
    if (!desc) return nullptr;
    const bool tenBit = desc->comp[0].depth > 8;
    const PixelFormat format = tenBit ? PixelFormat::p010VideoRange : PixelFormat::nv12VideoRange;
    if (!pool_ || pool_->width() != frame.width || pool_->height() != frame.height || pool_->format() != format) {
        pool_ = std::make_unique<PixelBufferPool>(frame.width, frame.height, format, 8);
        sws_freeContext(sws_);
        sws_ = nullptr;
    }
    PixelBufferRef out = pool_->acquire();
    if (!out) return nullptr;
    if (frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUV420P10LE) {
        // The decoders' planar 4:2:0 to the bi-planar layout of the road: an exact copy.
        chroma::Planes in, dst;
        for (int i = 0; i < 3; ++i) {
            in.data[i] = frame.data[i];
            in.stride[i] = frame.linesize[i];
        }
        for (int i = 0; i < 2; ++i) {
            dst.data[i] = out->plane(i).data;
            dst.stride[i] = int(out->plane(i).stride);
        }
        chroma::toBiPlanar(in, dst, frame.width, frame.height, tenBit ? 2 : 1, tenBit ? 6 : 0);
        out->colorTags = libav::colorTags(frame.color_primaries, frame.color_trc, frame.colorspace);
        return out;
    }
    sws_ = sws_getCachedContext(sws_, frame.width, frame.height, AVPixelFormat(frame.format), frame.width,
                                frame.height, tenBit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12, SWS_POINT, nullptr,
                                nullptr, nullptr);
    if (!sws_) return nullptr;
    std::uint8_t* dst[4] = {out->plane(0).data, out->plane(1).data, nullptr, nullptr};
    int dstStride[4] = {int(out->plane(0).stride), int(out->plane(1).stride), 0, 0};
    sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, dst, dstStride);
    out->colorTags = libav::colorTags(frame.color_primaries, frame.color_trc, frame.colorspace);
    return out;
}

} // namespace velmora
