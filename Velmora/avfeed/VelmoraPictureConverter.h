// Turns any decoded picture of the watched program into a frame the virtual camera offers:
// it picks one of the camera's sizes, scales the picture into it with black bars (enlarging
// as well as reducing; the aspect ratio always holds), tone-maps HLG and PQ pictures to SDR
// (HLG through a tone curve the user may override with "avSDRCurve") and tags the result
// BT.709. The frame is BGRA, or NV12 (video range, the BT.601 matrix every camera reader
// assumes) drawn straight into a buffer the camera lends while its readers read NV12. It also makes the black frames sent when the camera is
// switched off.
//
// Used from one thread (the send queue).
#pragma once

#include "Velmora/avfeed/HDRToneMapper.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "mediatypes/PixelBuffer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class VelmoraPictureConverter {
public:
    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };

    /// Where the user's tone curve comes from (the "avSDRCurve" setting by default).
    using CurveSetting = std::function<std::optional<std::string>()>;

    /// `threads`: worker threads for one picture's tone mapping.
    explicit VelmoraPictureConverter(CurveSetting curveSetting = {}, int threads = 1);

    /// The camera size a w x h picture goes into: the exact size when the camera offers it,
    /// else the first of the orientation's list that holds it, else the largest.
    static Size outputSize(int width, int height);

    /// A BGRA frame of exactly width x height from the pool, or null when no buffer can be had.
    PixelBufferRef convert(const PixelBufferRef& source, int width, int height);
    /// Draws `source` into `frame` (BGRA or NV12 video range, of its own size) with black bars,
    /// and tags it BT.709 (NV12 with the BT.601 matrix); false when the conversion cannot be set up.
    bool draw(const PixelBuffer& source, PixelBuffer& frame);
    /// Fills a BGRA or NV12 video-range frame with black.
    static void fillBlack(PixelBuffer& frame);

    /// The tone curve for HLG pictures: ten numbers of `setting` (pieces that are not numbers
    /// left out), or the default curve unless exactly ten remain.
    static HDRToneMapper::Curve toneCurvePoints(const std::optional<std::string>& setting);
    HDRToneMapper::Curve toneCurvePoints() const;

    /// A black BGRA frame from the pool; null before the first conversion made a pool.
    PixelBufferRef makeBlackFrame(int width, int height);
    /// A black 10-bit 4:2:0 video-range frame tagged BT.2020 with `transfer` (HLG or PQ).
    static PixelBufferRef makeHDRBlackFrame(int width, int height, TransferFunction transfer);

    std::optional<Size> poolSize() const { return poolSize_; }

private:
    CurveSetting curveSetting_;
    std::optional<Size> poolSize_;
    std::unique_ptr<PixelBufferPool> pool_;
    PixelBufferScaler scaler_;
    PixelBufferScaler toNV12_;  // the last step of a picture that goes through BGRA to NV12
    PixelBufferRef staged_;     // that BGRA picture, of the rectangle's size
    HDRToneMapper toneMapper_;
    PixelBufferRef toneMapped_; // the source-sized SDR picture when it must be scaled after
};

} // namespace velmora
