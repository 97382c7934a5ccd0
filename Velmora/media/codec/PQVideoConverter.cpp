#include "Velmora/media/codec/PQVideoConverter.h"

#include <algorithm>
#include <thread>

namespace velmora {

Result<std::unique_ptr<PQVideoConverter>> PQVideoConverter::create(PQVideoConverterKernel::Instructions most)
{
    return std::unique_ptr<PQVideoConverter>(new PQVideoConverter(std::min(most, PQVideoConverterKernel::fastest())));
}

PQVideoConverter::PQVideoConverter(PQVideoConverterKernel::Instructions instructions)
    : instructions_(instructions)
    , workers_(std::make_unique<ParallelRows>(std::min(4, std::max(1, int(std::thread::hardware_concurrency())))))
{
}

PixelBufferRef PQVideoConverter::convert(const PixelBufferRef& input)
{
    if (!input || input->format() != PixelFormat::p010VideoRange) return nullptr;
    const ColorTags hlg{ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    if (input->colorTags != hlg) return nullptr;
    const int w = input->width(), h = input->height();
    if (!pool_ || pool_->width() != w || pool_->height() != h) {
        pool_ = std::make_unique<PixelBufferPool>(w, h, PixelFormat::p010VideoRange, maximumBuffersInUse);
        ++poolBuilds_;
    }
    PixelBufferRef out = pool_->acquire();
    if (!out) return nullptr;
    out->colorTags = {ColorPrimaries::bt2020, TransferFunction::pq, YCbCrMatrix::bt2020};
    out->attachments = input->attachments;

    // Rows of chroma pairs are independent: split them over a few threads for large frames.
    // Four keep a 2160p frame near 10 ms while leaving the other cores to the encoder; more
    // only add CPU time on a busy machine. The threads stay from frame to frame.
    const int pairRows = h / 2;
    const int parts = std::clamp(workers_->threads(), 1, std::max(1, pairRows / 64));
    workers_->run(parts, [&](int t) {
        kernel_.convertRows(*input, *out, pairRows * t / parts, pairRows * (t + 1) / parts, instructions_);
    });
    return out;
}

} // namespace velmora
