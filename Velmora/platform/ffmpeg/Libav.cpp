/*
 * Translates between the app's types and FFmpeg's: colour tags both ways, bytes copied into
 * packets, error codes as text, and a second try for a frame that an encoder refuses. The way back
 * for colour tags searches with the forward mapping, so the two cannot drift apart. Apart from the
 * one-time log setting, nothing here keeps state between calls.
 */
#include "Velmora/platform/ffmpeg/Libav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstring>
#include <mutex>
#include <vector>

namespace velmora::libav {

int sendFrame(AVCodecContext* codec, const AVFrame* frame, const std::function<int()>& takeHeld)
{
    const int status = avcodec_send_frame(codec, frame);
    if (status != AVERROR(EAGAIN)) return status;
    if (const int taken = takeHeld(); taken < 0) return taken;
    // One retry is enough: libavcodec does not refuse input while it also has no packet to give.
    return avcodec_send_frame(codec, frame);
}

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

void quietLogging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Only ever makes the log quieter: a program that already chose errors only keeps that
        // level.
        if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    });
}

AVColorPrimaries primaries(ColorPrimaries p)
{
    switch (p) {
    case ColorPrimaries::bt709: return AVCOL_PRI_BT709;
    case ColorPrimaries::bt2020: return AVCOL_PRI_BT2020;
    // SMPTE432 is P3 with the D65 white point of displays; SMPTE431 would be the cinema variant.
    case ColorPrimaries::p3: return AVCOL_PRI_SMPTE432;
    case ColorPrimaries::unknown: break;
    }
    return AVCOL_PRI_UNSPECIFIED;
}

AVColorTransferCharacteristic transfer(TransferFunction t)
{
    switch (t) {
    case TransferFunction::bt709: return AVCOL_TRC_BT709;
    case TransferFunction::srgb: return AVCOL_TRC_IEC61966_2_1;
    case TransferFunction::hlg: return AVCOL_TRC_ARIB_STD_B67;
    case TransferFunction::pq: return AVCOL_TRC_SMPTE2084;
    case TransferFunction::linear: return AVCOL_TRC_LINEAR;
    case TransferFunction::appleLog: // no stream can say it
    case TransferFunction::unknown: break;
    }
    return AVCOL_TRC_UNSPECIFIED;
}

AVColorSpace matrix(YCbCrMatrix m)
{
    switch (m) {
    case YCbCrMatrix::bt601: return AVCOL_SPC_SMPTE170M;
    case YCbCrMatrix::bt709: return AVCOL_SPC_BT709;
    case YCbCrMatrix::bt2020: return AVCOL_SPC_BT2020_NCL;
    case YCbCrMatrix::unknown: break;
    }
    return AVCOL_SPC_UNSPECIFIED;
}

ColorTags colorTags(AVColorPrimaries p, AVColorTransferCharacteristic t, AVColorSpace m)
{
    ColorTags tags;
    // Looks for the value of ours that maps to `p`; when there is none, the field keeps its
    // default.
    for (auto c : {ColorPrimaries::bt709, ColorPrimaries::bt2020, ColorPrimaries::p3})
        if (primaries(c) == p) tags.primaries = c;
    for (auto c : {TransferFunction::bt709, TransferFunction::srgb, TransferFunction::hlg, TransferFunction::pq,
                   TransferFunction::linear})
        if (transfer(c) == t) tags.transfer = c;
    // FFmpeg has two codes for the BT.601 matrix, with the same coefficients. matrix() gives only
    // SMPTE170M, so the search below would miss this one.
    if (m == AVCOL_SPC_BT470BG) tags.matrix = YCbCrMatrix::bt601;
    for (auto c : {YCbCrMatrix::bt601, YCbCrMatrix::bt709, YCbCrMatrix::bt2020})
        if (matrix(c) == m) tags.matrix = c;
    return tags;
}

bool holdSample(AVPacket* packet, const std::uint8_t* data, std::size_t size, std::int64_t pts, int streamIndex,
                bool keyFrame)
{
    // Releases the old bytes first, since av_new_packet() resets the fields without freeing what
    // they held.
    av_packet_unref(packet);
    if (av_new_packet(packet, int(size)) < 0) return false;
    std::memcpy(packet->data, data, size);
    packet->pts = packet->dts = pts;
    packet->stream_index = streamIndex;
    packet->flags = keyFrame ? AV_PKT_FLAG_KEY : 0;
    return true;
}

std::pair<int, int> parsedPictureSize(AVCodecID codec, std::span<const std::uint8_t> annexB)
{
    AVCodecParserContext* parser = av_parser_init(codec);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    std::pair<int, int> size{0, 0};
    if (parser && context) {
        // Says that the buffer holds a whole picture, so the parser does not wait for the start of
        // the next one to find its end.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        // libavcodec's bit readers read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end of
        // what they are given (read in place, a packet from the network ran off the end of its
        // memory on a crafted stream).
        std::vector<std::uint8_t> padded(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        if (!annexB.empty()) std::memcpy(padded.data(), annexB.data(), annexB.size());
        std::uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, context, &out, &outSize, padded.data(), int(annexB.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        // Each dimension comes from the parser when it found one, else from the context, and stays
        // 0 when neither knows it.
        size = {parser->width > 0 ? parser->width : context->width, parser->height > 0 ? parser->height : context->height};
    }
    if (parser) av_parser_close(parser);
    avcodec_free_context(&context);
    return size;
}

} // namespace velmora::libav
