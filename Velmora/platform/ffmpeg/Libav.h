// Small helpers shared by the code built on FFmpeg's libraries: error texts, quiet logging,
// our pixel formats and colour tags in FFmpeg's terms, a sample copied into a packet, a
// stream's picture size read by libavcodec's parser, a frame sent to an encoder that may
// still hold packets.
#pragma once

#include "mediatypes/PixelFormat.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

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

/// Makes `packet` hold a copy of the `size` bytes at `data` in place of what it held, stamped
/// with `pts` (also its decoding time: no B-frames), its stream and whether it is a key frame;
/// its duration is left to the caller. False when the memory cannot be had.
bool holdSample(AVPacket* packet, const std::uint8_t* data, std::size_t size, std::int64_t pts, int streamIndex,
                bool keyFrame);

/// The picture size (width, height; 0 when it cannot tell) libavcodec's stream parser reads from
/// `annexB`: parameter sets and a first picture. The parser reads a copy followed by the zeroed
/// padding its bit readers may read into, so a crafted stream cannot make it read beyond.
std::pair<int, int> parsedPictureSize(AVCodecID codec, std::span<const std::uint8_t> annexB);

/// Sends `frame` (null: the end of the stream) to the encoder `codec`. An encoder that still
/// holds packets made from earlier frames refuses it with EAGAIN: `takeHeld` then receives
/// those (until the encoder has none ready) and the same frame goes in again, so nothing is
/// lost. libavcodec's status, or takeHeld's when that fails.
int sendFrame(AVCodecContext* codec, const AVFrame* frame, const std::function<int()>& takeHeld);

} // namespace velmora::libav

namespace velmora {

/// NV12 and P010 (either range) and BGRA; the range travels separately.
inline AVPixelFormat libavPixelFormat(PixelFormat format)
{
    switch (format) {
    case PixelFormat::nv12VideoRange:
    case PixelFormat::nv12FullRange: return AV_PIX_FMT_NV12;
    case PixelFormat::p010VideoRange:
    case PixelFormat::p010FullRange: return AV_PIX_FMT_P010LE;
    case PixelFormat::bgra: return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

} // namespace velmora
