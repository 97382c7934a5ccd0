// Turns one captured screen frame (BGRA) into the frame format the video encoder and the
// preview take, in a buffer from the converter's own pool:
//   SDR: '420v' (8-bit 4:2:0 video range), tagged BT.709 primaries, transfer and matrix;
//   HDR: 'x420' (10-bit 4:2:0 video range), tagged BT.2020 primaries, HLG transfer, BT.2020 matrix.
// The HDR output is always HLG; the contribution makes PQ from it when PQ is asked for.
//
// A frame whose size differs from the output size is scaled to fit, keeping its aspect
// ratio, and centred on black: the capture backends hand over frames at the content's own
// size and this one pass both scales and converts. An SDR frame already at the output size,
// the usual case, is only converted (BGRAToNV12Converter, libswscale's result within one).
//
// Made by the screen capture, one per started stream, and called only on its frames queue:
// not safe to call from two threads at once.
#pragma once

#include "base/Error.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <memory>

namespace velmora {

class ScreenFrameConverter {
public:
    ScreenFrameConverter(int width, int height, bool outputHDR);
    ~ScreenFrameConverter();
    ScreenFrameConverter(const ScreenFrameConverter&) = delete;
    ScreenFrameConverter& operator=(const ScreenFrameConverter&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    bool outputHDR() const { return outputHDR_; }
    /// True once the first conversion has made the output pool.
    bool hasPool() const { return pool_ != nullptr; }

    /// Converts `imageBuffer` (BGRA), the picture of `sampleBuffer`, into a new sample with the
    /// captured duration and presentation time and no decode time. Every failure gives error().
    Result<SampleBufferRef> convert(const PixelBufferRef& imageBuffer, const SampleBuffer& sampleBuffer);

    /// Domain "VelmoraScreen", code 1, "Could not produce a compatible screen frame."
    static Error error();

private:
    struct Impl;
    int width_;
    int height_;
    bool outputHDR_;
    std::unique_ptr<PixelBufferPool> pool_;
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
