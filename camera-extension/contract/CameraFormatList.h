// The ten formats both streams of the virtual camera offer, in their fixed order: BGRA in six
// sizes (landscape and portrait), then 10-bit 4:2:0 BT.2020 in two sizes, each with HLG and
// with PQ. Index 0 (1920 x 1080 BGRA) is where both streams start. Every format runs at
// exactly 30 frames a second.
#pragma once

#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelFormat.h"

#include <memory>
#include <optional>
#include <vector>

namespace velmora {

struct CameraStreamFormat {
    PixelFormat pixelFormat = PixelFormat::bgra;
    int width = 0;
    int height = 0;
    /// The colour description of the HDR formats; none for BGRA.
    std::optional<ColorTags> colorDescription;
    MediaTime minFrameDuration{1, 30};
    MediaTime maxFrameDuration{1, 30};

    bool hasTransferFunction() const { return colorDescription.has_value(); }
    bool operator==(const CameraStreamFormat&) const = default;
};

using CameraFormatList = std::vector<CameraStreamFormat>;

/// Builds the list; each device builds it once and shares it with both of its streams.
std::shared_ptr<const CameraFormatList> makeCameraFormatList();

/// Where a frame of this picture size and pixel format sits in `formats`, preferring
/// `preferred` when it matches (the HLG and PQ entries of one size share a pixel layout).
std::optional<int> cameraFormatIndex(const CameraFormatList& formats, PixelFormat pixelFormat, int width, int height,
                                     std::optional<int> preferred = std::nullopt);

/// Whether a producer's frame drawn in `drawn` is a frame of `format`: its own pixel format,
/// or for an 8-bit format also NV12 (video range, BT.601), which the node lends its buffers in
/// while its clients read NV12, so that the producer draws what they read.
bool cameraFormatTakesDrawing(const CameraStreamFormat& format, PixelFormat drawn);

} // namespace velmora
