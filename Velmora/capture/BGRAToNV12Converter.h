// Converts a captured BGRA screen frame into 8-bit NV12 (BT.709 matrix, video range) of the same
// size, the frame format the encoder takes.
//
// The result is libswscale's bicubic BGRA -> NV12 conversion to within one code value on every
// sample, so a capture converted here looks the same as one converted by libswscale: the same
// colour coefficients and rounding, chroma averaged over horizontal pairs, and the same 8-tap
// vertical chroma filter (with its edge handling) libswscale builds for a 2:1 bicubic step.
// It costs less because it reads the source once, computes luma and the chroma intermediates of
// a row in one vector pass (SSE2 on x86-64, plain loops elsewhere), keeps only a ring of chroma
// rows in cache, and converts a large frame in horizontal bands on its own worker threads.
//
// Made by the screen frame converter and called on its frames queue: convert() is not safe to
// call from two threads at once. Buffers and workers are made once and kept while the size stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

class ParallelRows;

class BGRAToNV12Converter {
public:
    /// Converts with at most `threads` threads (the caller's and `threads` - 1 workers).
    explicit BGRAToNV12Converter(int threads = 1);
    ~BGRAToNV12Converter();
    BGRAToNV12Converter(const BGRAToNV12Converter&) = delete;
    BGRAToNV12Converter& operator=(const BGRAToNV12Converter&) = delete;

    /// True for the sizes convert() takes: even widths and heights of at least 2.
    static bool handles(int width, int height);

    struct Target {
        std::uint8_t* luma = nullptr;
        std::size_t lumaStride = 0;
        std::uint8_t* chroma = nullptr; // interleaved Cb Cr, height / 2 rows
        std::size_t chromaStride = 0;
    };
    /// Converts `width` x `height` pixels of BGRA (alpha ignored) at `bgra`, `stride` bytes a row,
    /// into `target`. False, with nothing written, for a size handles() does not take.
    bool convert(const std::uint8_t* bgra, std::size_t stride, int width, int height, const Target& target);

    /// The bands a frame of this size is split into when threads allow.
    static int bandCount(int width, int height, int threads);

private:
    struct ChromaFilter;
    struct Band;
    void prepare(int width, int height);
    void convertBand(Band& band, int firstChromaRow, int endChromaRow, const std::uint8_t* bgra, std::size_t stride,
                     const Target& target);

    int threads_;
    int width_ = 0;
    int height_ = 0;
    std::unique_ptr<ChromaFilter> filter_;
    std::vector<Band> bands_;
    std::unique_ptr<ParallelRows> workers_;
};

} // namespace velmora
