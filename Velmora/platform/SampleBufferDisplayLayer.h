// The picture state behind a video view: the stand-in for the platform's sample-buffer
// display layer.
//
// It takes video sample buffers in arrival order and keeps the picture to show. Image
// samples are shown as they are; compressed samples (length-prefixed H.264 or HEVC with
// their format description) are decoded with libavcodec into pooled NV12 or P010 buffers
// that carry the stream's colour tags, each timed against the stream's clock as the player
// decodes (VideoPictureDecoder::decodeInTime()). A decoding failure puts the layer in the failed
// state, in which it takes nothing until flush() clears it. Frames are shown at once
// (immediate display): presentation times are not scheduled.
//
// Thread-bound: used from one thread (the main thread for views).
#pragma once

#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"
#include "mediatypes/VideoGravity.h"

#include <cstdint>
#include <memory>

namespace velmora {

class SampleBufferDisplayLayer {
public:
    enum class Status { unknown, rendering, failed };

    SampleBufferDisplayLayer();
    ~SampleBufferDisplayLayer();
    SampleBufferDisplayLayer(const SampleBufferDisplayLayer&) = delete;
    SampleBufferDisplayLayer& operator=(const SampleBufferDisplayLayer&) = delete;

    Status status() const { return status_; }

    /// Takes the next video sample: shows an image, decodes a compressed sample. Ignored
    /// while failed, and for samples that hold no video.
    void enqueue(const SampleBufferRef& sample);
    /// Forgets decoder state and clears a failure; the picture shown stays.
    void flush();
    /// flush(), and the picture goes too.
    void flushAndRemoveImage();

    /// The picture to show, or null.
    const PixelBufferRef& image() const { return image_; }
    /// Counts picture changes, so a view can tell a new picture in a recycled buffer.
    std::uint64_t imageGeneration() const { return imageGeneration_; }

    VideoGravity videoGravity = VideoGravity::resizeAspect;

private:
    void show(PixelBufferRef image);

    Status status_ = Status::unknown;
    PixelBufferRef image_;
    std::uint64_t imageGeneration_ = 0;
    std::unique_ptr<VideoPictureDecoder> decoder_;
};

} // namespace velmora
