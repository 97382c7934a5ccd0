// Scales an 8-bit NV12 (or 10-bit P010) picture to another size and converts it to 32-bit RGB rows for drawing
// (QImage::Format_RGB32: B, G, R, 0xff in memory) in one pass over the picture, for a view that
// shows a picture at another size than its own. libswscale takes this path through its general
// scaler, several times the cost.
//
// The filter is a tent: bilinear where the picture grows, widened to the scale factor where it
// shrinks (each source sample then counts in proportion to its overlap, so a 2160p picture shown
// at 720p does not alias). Each output row is filtered vertically first, from the source rows
// straight into 16-bit samples with 7 fraction bits, then horizontally, then converted with
// NV12Drawing's fixed-point matrix of the picture's tag and range. Chroma is filtered once for each
// pair of output pixels, at the pair's centre, and each row (as libswscale does on this path: half
// the chroma work, no visible loss at a window's sizes); NV12 chroma sits beside the even luma
// columns and midway between its two rows (H.264's and HEVC's default siting). Edges repeat the
// outermost sample. Chroma a picture also has planar (a decoder's, PixelBuffer::planarChroma())
// is read from its planes, so that nothing interleaves it for the scaler (the same bytes out).
// 10-bit P010 pictures take the same filters: the vertical pass reads their 16-bit words shifted
// once to 7 fraction bits and rounds its sums to 7 again, and the rest is the same; a decoder's
// planar 10-bit planes (PixelBuffer::planarTenBit()) are read as they are, their low-bit samples
// moved up to the same 7 fraction bits (the same bytes out, nothing repacked into P010).
// The result is within one step of the same filter computed exactly (see the tests).
//
// Where the processor has AVX2 (checked at run time) vector units take 16 samples at a time, a
// shrink by 1.5 (1080p shown at 720p) across by a kernel of its own; with AVX-512 the vertical
// pass and that kernel take 32. The portable form does the same arithmetic and gives the same
// bytes.
//
// Threads: one scaler is used from one thread at a time. With `threads` above 1 it splits the
// rows into bands on slice threads of its own, kept for its life.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace velmora {

class ParallelRows;

class NV12Scaler {
public:
    struct Options {
        /// Bands converted at once, on this thread and threads - 1 of the scaler's own.
        int threads = 1;
        /// False keeps to the portable form even where vector units are there (the same bytes).
        bool vectorUnits = true;
        /// False keeps to 256-bit vectors even where 512-bit ones are there (the same bytes).
        bool wideVectors = true;
    };

    /// True for the pictures scale() takes: 8-bit NV12 and 10-bit P010 of either range.
    static bool canScale(const PixelBuffer& picture);

    NV12Scaler();
    explicit NV12Scaler(Options options);
    ~NV12Scaler();
    NV12Scaler(const NV12Scaler&) = delete;
    NV12Scaler& operator=(const NV12Scaler&) = delete;

    /// Draws `source` at `width` x `height` into `target`, whose row r starts at
    /// target + r * targetStride and takes exactly `width` pixels (4-byte aligned, as an image's). The filters are kept while the
    /// sizes, format and tags stay the same. False, writing nothing, when the picture or the size
    /// cannot be taken.
    bool scale(const PixelBuffer& source, std::uint8_t* target, std::size_t targetStride, int width, int height);

    /// A part of the scaled picture, in its pixels.
    struct Part {
        int x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Part&, const Part&) = default;
    };
    /// Only `visible` of `source` drawn at `width` x `height` (a picture cropped to fill a window
    /// draws only what shows): target row r takes the scaled picture's row visible.y + r from
    /// column visible.x on, visible.width pixels. False, writing nothing, when `visible` does not
    /// lie within the scaled picture or the rest cannot be taken.
    bool scale(const PixelBuffer& source, std::uint8_t* target, std::size_t targetStride, int width, int height,
               const Part& visible);
    /// The same, each row also copied into `copy` (row r at copy + r * copyStride) as soon as it is
    /// made, while it is still in the cache: a picture kept for later paints and drawn into the
    /// window now, for the price of one written.
    bool scale(const PixelBuffer& source, std::uint8_t* target, std::size_t targetStride, int width, int height,
               const Part& visible, std::uint8_t* copy, std::size_t copyStride);

    /// One axis's filter: for each output sample, the first source sample it reads and its weights.
    struct Filter {
        int taps = 0;                      // weights per output sample (zeros past a short window)
        std::vector<int> first;            // per output sample
        std::vector<std::int16_t> weights; // taps per output sample, summing to `one`
        int one = 0;
    };
    /// The tent filter taking `sources` samples to `outputs`, where output i's centre lies on
    /// source position origin + (i + 0.5) * step - 0.5 and a source sample's weight falls to nothing
    /// max(1, step) away. Weights are fixed point, summing to exactly `one` (at most 2^14); a window is padded
    /// with zero weights to a whole `tapsMultiple` (a window near the end then reads past the last
    /// sample, at zero weight).
    static Filter tent(int sources, int outputs, double step, double origin, int one, int tapsMultiple);

    /// The outputs [first, second) of a filter of 4 taps whose pairs repeat every three source
    /// samples with the same weights (a shrink by exactly 1.5, such as 1080 to 720): the vector
    /// form takes them with one kernel whose weights stay in registers. Empty when there are fewer
    /// than 16.
    static std::pair<int, int> repeatingPairs(const Filter& filter);

private:
    struct Plan;
    struct Band;
    struct Targets {
        std::uint8_t* target;
        std::size_t stride;
        std::uint8_t* copy; // or null
        std::size_t copyStride;
    };
    void scaleRows(const PixelBuffer& source, const Targets& into, int rowBegin, int rowEnd, Band& band) const;

    Options options_;
    std::unique_ptr<Plan> plan_;
    std::vector<std::unique_ptr<Band>> bands_; // each band's rows in flight
    std::unique_ptr<ParallelRows> threads_;
};

} // namespace velmora
