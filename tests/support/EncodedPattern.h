// A moving test pattern coded by our own encoder, as the viewing road receives it: the source
// pictures, the access units, and the access units muxed into one MPEG-TS stream. The
// pictures let a test check every decoded picture against the one it came from.
#pragma once

#include "Velmora/media/MediaFrames.h"
#include "Velmora/media/TransportProfile.h"
#include "Velmora/platform/VideoCompressionSession.h"
#include "mediatypes/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::test {

struct EncodedPattern {
    std::vector<PixelBufferRef> pictures;      // picture i, shown at i / 30 s
    std::vector<CompressedVideoFrame> frames;  // its access unit, pts i × 3000
    // The frames muxed: PAT and PMT, then each frame's packets from frameOffsets[i] on.
    std::vector<std::uint8_t> transportStream;
    std::vector<std::size_t> frameOffsets;

    /// The stream from frame `first` up to frame `last` (exclusive; by default to the end).
    std::span<const std::uint8_t> transportStreamOf(std::size_t first, std::size_t last = SIZE_MAX) const;
    /// The program tables that open the stream.
    std::span<const std::uint8_t> tables() const;
};

/// Our encoder's own session, as the app makes it, for pictures fed faster than real time: its
/// speed is timed by a clock that stands still, so a busy machine never makes libx264 step to
/// a faster preset (whose first picture is an extra key frame) and the stream's groups of
/// pictures are the ones asked for. `softwareOnly`: never the hardware encoder.
VideoCompressionSession::Factory offlineSessionFactory(bool softwareOnly = false);

/// `count` frames of the moving pattern (TestPattern) at `width` × `height`, 30 fps, 8-bit,
/// with a key frame every `keyFrameInterval` frames and no other. Fewer frames than asked
/// (none) when the encoder fails.
EncodedPattern encodePattern(int width, int height, int count, int keyFrameInterval,
                             TransportProfile::VideoCodec codec = TransportProfile::VideoCodec::h264);

} // namespace velmora::test
