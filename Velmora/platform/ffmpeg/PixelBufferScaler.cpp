#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"

#include "Velmora/platform/ffmpeg/Libav.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <vector>
#include <tuple>


namespace velmora {
namespace {

int swsColorspace(YCbCrMatrix matrix, int height)
{
    switch (matrix) {
    case YCbCrMatrix::bt601: return SWS_CS_ITU601;
    case YCbCrMatrix::bt709: return SWS_CS_ITU709;
    case YCbCrMatrix::bt2020: return SWS_CS_BT2020;
    case YCbCrMatrix::unknown: break;
    }
    return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
}

// libswscale's vector code writes whole blocks of pixels, past the last pixel of a row that
// ends inside a block. One thread then overwrites what spilled into the next row when it gets
// there; with slice threads the next row may be another thread's, already written. Rows are
// split over threads only when every plane's rows have room for whole blocks.
constexpr int kWriteBlockPixels = 32;

bool rowsHoldWholeBlocks(const PixelBufferScaler::Planes& target)
{
    int needed[4] = {};
    const int paddedWidth = (target.width + kWriteBlockPixels - 1) / kWriteBlockPixels * kWriteBlockPixels;
    if (av_image_fill_linesizes(needed, AVPixelFormat(target.avPixelFormat), paddedWidth) < 0) return false;
    for (int i = 0; i < 4; ++i)
        if (target.data[i] && target.stride[i] < needed[i]) return false;
    return true;
}

// The bytes between the end of each row and the end of its last whole block, where the rows have
// room for them: a target that is a window of a larger picture must find its surroundings as
// they were.
class SpillGuard {
public:
    SpillGuard(const PixelBufferScaler::Planes& target, std::vector<std::uint8_t>& saved) : target_(target), saved_(saved)
    {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(target.avPixelFormat));
        int rowBytes[4] = {}, blockBytes[4] = {};
        const int paddedWidth = (target.width + kWriteBlockPixels - 1) / kWriteBlockPixels * kWriteBlockPixels;
        if (!desc || av_image_fill_linesizes(rowBytes, AVPixelFormat(target.avPixelFormat), target.width) < 0 ||
            av_image_fill_linesizes(blockBytes, AVPixelFormat(target.avPixelFormat), paddedWidth) < 0)
            return;
        saved_.clear();
        for (int i = 0; i < 4; ++i) {
            if (!target.data[i]) continue;
            const bool chroma = i == 1 || i == 2;
            rows_[i] = chroma ? -((-target.height) >> desc->log2_chroma_h) : target.height;
            offset_[i] = rowBytes[i];
            length_[i] = std::max(0, std::min(blockBytes[i], target.stride[i]) - rowBytes[i]);
            for (int row = 0; row < rows_[i] && length_[i] > 0; ++row) {
                const std::uint8_t* at = target.data[i] + std::size_t(row) * std::size_t(target.stride[i]) + offset_[i];
                saved_.insert(saved_.end(), at, at + length_[i]);
            }
        }
    }
    ~SpillGuard()
    {
        const std::uint8_t* from = saved_.data();
        for (int i = 0; i < 4; ++i) {
            for (int row = 0; row < rows_[i] && length_[i] > 0; ++row, from += length_[i]) {
                auto* at = const_cast<std::uint8_t*>(target_.data[i]) +
                           std::size_t(row) * std::size_t(target_.stride[i]) + offset_[i];
                std::memcpy(at, from, std::size_t(length_[i]));
            }
        }
    }
    SpillGuard(const SpillGuard&) = delete;
    SpillGuard& operator=(const SpillGuard&) = delete;

private:
    const PixelBufferScaler::Planes& target_;
    std::vector<std::uint8_t>& saved_;
    int rows_[4] = {}, offset_[4] = {}, length_[4] = {};
};

void keepMemory(void*, std::uint8_t*) {}

// Points `frame` at planes the caller owns. sws_scale_frame() takes references on the frames it
// is given and copies a source (or allocates a destination) that has none, so the planes are
// lent through a buffer whose release leaves the memory alone.
bool lend(AVFrame* frame, const PixelBufferScaler::Planes& planes)
{
    frame->format = planes.avPixelFormat;
    frame->width = planes.width;
    frame->height = planes.height;
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = const_cast<std::uint8_t*>(planes.data[i]);
        frame->linesize[i] = planes.stride[i];
    }
    frame->buf[0] = av_buffer_create(frame->data[0], 1, keepMemory, nullptr, 0);
    return frame->buf[0] != nullptr;
}

} // namespace

struct PixelBufferScaler::Context {
    SwsContext* sws = nullptr;
    // What `sws` was set up for: formats, sizes, source matrix and ranges.
    std::tuple<int, int, int, int, int, int, int, bool, bool> key{};
    AVFrame* source = av_frame_alloc();
    AVFrame* target = av_frame_alloc();
    std::vector<std::uint8_t> spill; // what SpillGuard keeps, reused

    ~Context()
    {
        sws_freeContext(sws);
        av_frame_free(&source);
        av_frame_free(&target);
    }
};

PixelBufferScaler::PixelBufferScaler() : PixelBufferScaler(Options{}) {}
PixelBufferScaler::PixelBufferScaler(Options options) : options_(options), context_(std::make_unique<Context>()) {}
PixelBufferScaler::~PixelBufferScaler() = default;

PixelBufferScaler::Planes PixelBufferScaler::planes(const PixelBuffer& buffer)
{
    Planes p;
    p.avPixelFormat = libavPixelFormat(buffer.format());
    p.width = buffer.width();
    p.height = buffer.height();
    for (int i = 0; i < buffer.planeCount(); ++i) {
        p.data[i] = buffer.plane(i).data;
        p.stride[i] = int(buffer.plane(i).stride);
    }
    p.matrix = buffer.colorTags.matrix;
    p.fullRange = isFullRange(buffer.format());
    return p;
}

PixelBufferScaler::Planes PixelBufferScaler::planes(const PixelBuffer& buffer, int x, int y, int width, int height)
{
    Planes p = planes(buffer);
    for (int i = 0; i < buffer.planeCount(); ++i) {
        // The chroma plane of a 4:2:0 format holds one sample pair per 2 x 2 pixels.
        const int subsampling = i == 0 ? 1 : 2;
        p.data[i] += std::size_t(y / subsampling) * std::size_t(p.stride[i]) +
                     std::size_t(x / subsampling) * std::size_t(bytesPerPixel(buffer.format(), i));
    }
    p.width = width;
    p.height = height;
    return p;
}

bool PixelBufferScaler::scale(const PixelBuffer& source, PixelBuffer& destination)
{
    return scale(planes(source), destination);
}

bool PixelBufferScaler::scale(const Planes& source, PixelBuffer& destination)
{
    return scale(source, planes(destination));
}

bool PixelBufferScaler::scale(const Planes& source, const Planes& target)
{
    if (source.avPixelFormat < 0 || source.width <= 0 || source.height <= 0) return false;
    if (target.avPixelFormat < 0 || target.width <= 0 || target.height <= 0) return false;
    if (source.avPixelFormat == AV_PIX_FMT_YUV420P10LE && target.avPixelFormat == AV_PIX_FMT_P010LE &&
        source.width == target.width && source.height == target.height && source.fullRange == target.fullRange &&
        source.width % 2 == 0 && source.height % 2 == 0) {
        // The samples move to the top bits and the chroma planes interleave, the same bits
        // libswscale writes for it, at a fraction of its cost.
        auto plane = [](const Planes& planes, int i, int width, int height) {
            return PixelBuffer::Plane{const_cast<std::uint8_t*>(planes.data[i]), std::size_t(planes.stride[i]), width, height};
        };
        const int width = source.width, height = source.height;
        PixelBuffer::repackTenBit({plane(source, 0, width, height), plane(source, 1, width / 2, height / 2),
                                   plane(source, 2, width / 2, height / 2)},
                                  plane(target, 0, width, height), plane(target, 1, width / 2, height / 2));
        return true;
    }
    const auto key = std::make_tuple(source.avPixelFormat, source.width, source.height, target.avPixelFormat,
                                     target.width, target.height, int(source.matrix), source.fullRange,
                                     target.fullRange);
    auto& c = *context_;
    if (!c.sws || key != c.key) {
        sws_freeContext(c.sws);
        c.sws = sws_alloc_context();
        if (!c.sws) return false;
        av_opt_set_int(c.sws, "srcw", source.width, 0);
        av_opt_set_int(c.sws, "srch", source.height, 0);
        av_opt_set_int(c.sws, "src_format", source.avPixelFormat, 0);
        av_opt_set_int(c.sws, "dstw", target.width, 0);
        av_opt_set_int(c.sws, "dsth", target.height, 0);
        av_opt_set_int(c.sws, "dst_format", target.avPixelFormat, 0);
        av_opt_set_int(c.sws, "sws_flags", options_.filter == Filter::bicubic ? SWS_BICUBIC : SWS_BILINEAR, 0);
        av_opt_set_int(c.sws, "threads", std::max(1, options_.threads), 0);
        if (sws_init_context(c.sws, nullptr, nullptr) < 0) {
            sws_freeContext(c.sws);
            c.sws = nullptr;
            return false;
        }
        // One matrix for both sides: a YCbCr destination keeps the source's coefficients.
        const int* coefficients = sws_getCoefficients(swsColorspace(source.matrix, source.height));
        sws_setColorspaceDetails(c.sws, coefficients, source.fullRange ? 1 : 0, coefficients,
                                 target.fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
        c.key = key;
    }
    const SpillGuard guard(target, c.spill);
    if (options_.threads <= 1 || !rowsHoldWholeBlocks(target)) {
        // On this thread alone (a context with slice threads does that through its first slice).
        std::uint8_t* dst[4] = {};
        int dstStride[4] = {};
        for (int i = 0; i < 4; ++i) {
            dst[i] = const_cast<std::uint8_t*>(target.data[i]);
            dstStride[i] = target.stride[i];
        }
        return sws_scale(c.sws, source.data, source.stride, 0, source.height, dst, dstStride) == target.height;
    }
    if (!c.source || !c.target) return false;
    // sws_scale() runs on this thread alone; the frame call spreads the rows over the context's
    // slice threads, with the same result.
    const bool lent = lend(c.source, source) && lend(c.target, target);
    const int result = lent ? sws_scale_frame(c.sws, c.target, c.source) : -1;
    av_frame_unref(c.source);
    av_frame_unref(c.target);
    return result >= 0;
}

} // namespace velmora
