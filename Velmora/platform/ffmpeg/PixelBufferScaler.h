// Converts and scales pictures between the platform's pixel formats with libswscale.
//
// YCbCr is read with the source's matrix tag (BT.601 for small and BT.709 for HD pictures
// when untagged) and the range its format names. The conversion set-up is kept while the
// sizes, formats and tags stay the same, so a stream of frames pays for it once.
// One scaler is used from one thread at a time (it may use slice threads of its own).
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <cstdint>
#include <memory>

namespace velmora {

class PixelBufferScaler {
public:
    /// Planes of a picture in any libswscale format (`avPixelFormat` is an AVPixelFormat),
    /// for sources that are not pixel buffers, such as decoder frames.
    struct Planes {
        int avPixelFormat = -1;
        int width = 0;
        int height = 0;
        const std::uint8_t* data[4] = {};
        int stride[4] = {};
        YCbCrMatrix matrix = YCbCrMatrix::unknown;
        bool fullRange = false;
    };

    enum class Filter { bilinear, bicubic };
    struct Options {
        Filter filter = Filter::bilinear;
        /// Slice threads for one picture; the result is the same bits as with one.
        int threads = 1;
    };

    PixelBufferScaler();
    explicit PixelBufferScaler(Options options);
    ~PixelBufferScaler();
    PixelBufferScaler(const PixelBufferScaler&) = delete;
    PixelBufferScaler& operator=(const PixelBufferScaler&) = delete;

    const Options& options() const { return options_; }

    /// Fills `destination` (its own size and format) from `source`. False when the
    /// conversion cannot be set up.
    bool scale(const PixelBuffer& source, PixelBuffer& destination);
    bool scale(const Planes& source, PixelBuffer& destination);
    /// Fills the picture `destination` describes (a region of a buffer, say) from `source`.
    bool scale(const Planes& source, const Planes& destination);

    /// The planes of a pixel buffer.
    static Planes planes(const PixelBuffer& buffer);
    /// The planes of the rectangle at (x, y) of `width` x `height` inside `buffer`; for 4:2:0
    /// formats x and y must be even.
    static Planes planes(const PixelBuffer& buffer, int x, int y, int width, int height);

private:
    struct Context;
    Options options_;
    std::unique_ptr<Context> context_;
};

} // namespace velmora
