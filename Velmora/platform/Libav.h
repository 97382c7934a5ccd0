// Small helpers shared by the code built on FFmpeg's libraries: error texts, quiet logging,
// and colour tags in FFmpeg's terms and back.
#pragma once

#include "Velmora/platform/PixelFormat.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <string>

namespace velmora::libav {

/// FFmpeg's own text for an error code (what av_err2str gives in C).
std::string errorText(int code);

/// Keeps FFmpeg's informational chatter off standard error (warnings and errors still
/// show). Called by every codec before it opens a codec context; cheap after the first call.
void quietLogging();

/// Colour tags in FFmpeg's terms and back (unknown and unspecified meet).
AVColorPrimaries primaries(ColorPrimaries p);
AVColorTransferCharacteristic transfer(TransferFunction t);
AVColorSpace matrix(YCbCrMatrix m);
ColorTags colorTags(AVColorPrimaries p, AVColorTransferCharacteristic t, AVColorSpace m);

} // namespace velmora::libav
