// Compressed video samples (length-prefixed H.264 or HEVC with their format description) to
// pictures, with libavcodec: the decoding half of a display layer, shared by the views and
// the media road.
//
// Pictures come out as NV12 (8-bit streams) or P010 (10-bit streams) at the stream's range, with
// its colour tags. An 8-bit picture's planes are the decoder's own (the decoder keeps reading
// them as a reference, never writes them again), so a caller only reads pictures; its chroma is
// also there planar (PixelBuffer::planarChroma()), and interleaved only once a reader asks for
// plane 1. A 10-bit picture is P010 whose planes are filled from the decoder's own (on the same
// surface) only when a reader asks for them; a view reads the decoder's planes instead
// (PixelBuffer::planarTenBit()). Either way at most `poolBuffers` pictures are out at once. Parameter sets go
// to the decoder in band ahead of the first sample of a description (and after flush()), as a
// stream carries them. The decoder keeps no frame delay: low-delay mode, slice threads for H.264
// (libx264's slices); for HEVC the calling thread alone up to 1080p (libx265's wavefront rows cost
// more CPU on several threads than they save) and two threads above it (one falls behind at 2160p
// under load). A stream whose size takes other threads opens the decoder afresh.
//
// Not thread-safe: one thread at a time.
#pragma once

#include "base/Error.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <memory>
#include <string>

namespace velmora {

class VideoPictureDecoder {
public:
    static constexpr const char* errorDomain = "VideoPictureDecoder";

    /// `poolBuffers`: pictures the caller may hold at once, plus the one being filled.
    /// `logTag` starts the rate-limited line about pictures dropped for want of a buffer.
    explicit VideoPictureDecoder(int poolBuffers, std::string logTag);
    ~VideoPictureDecoder();
    VideoPictureDecoder(const VideoPictureDecoder&) = delete;
    VideoPictureDecoder& operator=(const VideoPictureDecoder&) = delete;

    /// The newest picture the sample completed, null when it completed none (not yet, or
    /// no free buffer); an error (code: libav's) when the decoder cannot open, the sample is
    /// malformed, or decoding fails.
    Result<PixelBufferRef> decode(const SampleBuffer& sample);

    /// Forgets the decoder's state; the parameter sets go in again with the next sample.
    void flush();
    /// Forgets the decoder's pictures as flush() does but keeps the parameter sets it holds:
    /// a next sample of the same description does not hand them over again (libavcodec keeps
    /// them through a flush; handing them over again allocates each afresh). The pictures that
    /// follow are the same as after flush().
    void dropPictures();

private:
    struct Codec;

    int poolBuffers_;
    std::string logTag_;
    std::unique_ptr<Codec> codec_;
};

} // namespace velmora
