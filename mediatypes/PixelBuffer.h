// A picture in memory: the stand-in for CVPixelBuffer.
//
// Pixel buffers are shared by reference (PixelBufferRef) and never copied on the hot path:
// the capture layer wraps the memory it was handed, a pool recycles allocations, and a
// buffer returns to its pool when the last reference goes. Planes are 64-byte aligned with
// strides that are multiples of 64, so SIMD code and encoders can read them directly.
// Contents are not synchronised: one writer fills a buffer before it is handed on.
#pragma once

#include "mediatypes/PixelFormat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace velmora {

using AttachmentValue = std::variant<bool, std::int64_t, double, std::string>;
using Attachments = std::map<std::string, AttachmentValue>;

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

class PixelBuffer {
public:
    static constexpr int maxPlanes = 2;

    struct Plane {
        std::uint8_t* data = nullptr;
        std::size_t stride = 0; // bytes per row
        int width = 0;          // samples per row (CbCr pairs count once in the chroma plane)
        int height = 0;         // rows
    };

    /// A new buffer of its own memory; null for a non-positive or odd-sized 4:2:0 picture.
    static PixelBufferRef create(int width, int height, PixelFormat format);

    /// Wraps memory owned elsewhere (a decoder frame, a capture buffer) without copying;
    /// `release` runs when the last reference goes.
    static PixelBufferRef wrap(int width, int height, PixelFormat format, const Plane* planes,
                               std::function<void()> release);

    /// Cb and Cr in rows of their own (each as wide and as high as plane 1), as a decoder writes them.
    struct PlanarChroma {
        Plane cb, cr;
    };

    /// Wraps an 8-bit NV12 picture whose producer holds its chroma planar. Plane 1's memory is
    /// filled from `chroma` the first time plane(1) is asked for, on the asking thread (once, however
    /// many threads ask); a reader that takes planarChroma() instead never pays for interleaving.
    /// Both stay valid and unchanged until `release` runs. Null for other formats.
    static PixelBufferRef wrapPlanarChroma(int width, int height, PixelFormat format, const Plane* planes,
                                           const PlanarChroma& chroma, std::function<void()> release);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    int planeCount() const { return velmora::planeCount(format_); }
    const Plane& plane(int index) const
    {
        if (deferredChroma_ && (index == 1 || deferredLuma_)) interleaveChroma();
        return planes_[index];
    }
    /// The chroma in planes of its own, for a picture made by wrapPlanarChroma(); null otherwise.
    /// Reading it fills nothing.
    const PlanarChroma* planarChroma() const;

    /// A 10-bit picture's three planes as a decoder writes them (yuv420p10): each sample in the
    /// low ten bits of a 16-bit word, Cb and Cr in rows of their own as wide and as high as P010's
    /// chroma plane.
    struct PlanarTenBit {
        Plane luma, cb, cr;
    };

    /// Wraps a P010 picture whose producer holds it as PlanarTenBit. Planes 0 and 1 (P010's
    /// layout, in the memory `planes` give) are filled from `source` the first time either is asked
    /// for, on the asking thread (once, however many threads ask); a reader that takes
    /// planarTenBit() instead never pays for the repack. Both stay valid and unchanged until
    /// `release` runs. Null for other formats.
    static PixelBufferRef wrapPlanarTenBit(int width, int height, PixelFormat format, const Plane* planes,
                                           const PlanarTenBit& source, std::function<void()> release);
    /// The planes of a picture made by wrapPlanarTenBit(); null otherwise. Reading them fills nothing.
    const PlanarTenBit* planarTenBit() const;
    /// Writes `source` as P010 into `luma` and `chroma` (their sizes are the picture's): the samples
    /// six bits up, Cb and Cr interleaved, the bits libswscale writes for it.
    static void repackTenBit(const PlanarTenBit& source, const Plane& luma, const Plane& chroma);

    ColorTags colorTags;
    /// Attachments that travel with the picture (the platform's "propagated" attachments).
    Attachments attachments;

private:
    struct Storage;
    friend class PixelBufferPool;
    PixelBuffer(int width, int height, PixelFormat format);
    static void layout(PixelBuffer& buffer, std::uint8_t* base);
    static std::size_t bytesNeeded(int width, int height, PixelFormat format);
    struct DeferredChroma;
    void interleaveChroma() const;

    int width_;
    int height_;
    PixelFormat format_;
    Plane planes_[maxPlanes];
    std::function<void()> release_;
    std::unique_ptr<DeferredChroma> deferredChroma_; // wrapPlanarChroma()'s or wrapPlanarTenBit()'s
    bool deferredLuma_ = false;                      // wrapPlanarTenBit()'s: plane 0 is filled too
};

/// Recycles buffers of one size and format.
class PixelBufferPool {
public:
    /// `maximumBuffers` caps how many buffers may be out at once (0: no cap).
    PixelBufferPool(int width, int height, PixelFormat format, int maximumBuffers = 0);
    ~PixelBufferPool();

    /// A buffer from the pool, with its colour tags and attachments cleared; null when the
    /// cap is reached or the size is invalid. Thread-safe.
    PixelBufferRef acquire();

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    int outstanding() const;

    struct Shared;

private:
    int width_;
    int height_;
    PixelFormat format_;
    std::shared_ptr<Shared> shared_;
};

} // namespace velmora
