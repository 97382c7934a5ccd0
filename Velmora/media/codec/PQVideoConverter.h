// Re-renders HDR frames captured with the HLG transfer into frames with the PQ transfer
// (SMPTE ST 2084), both 10-bit 4:2:0 BT.2020 at video range, so that a PQ stream can be fed
// from an HLG camera.
//
// Done on the CPU by PQVideoConverterKernel (AVX-512 or AVX2 where the CPU has them) with
// BT.2100 maths: HLG is read as a 1000 cd/m² display (system gamma 1.2) and written as
// absolute PQ. Rows are split over up to four threads, kept from frame to frame; every row is
// written before convert() returns.
// Output pictures come from a pool sized for the current frame with at most 8 in use, so a
// stalled consumer makes conversion fail fast instead of allocating without bound. One
// thread calls convert() at a time.
#pragma once

#include "Velmora/media/codec/PQVideoConverterKernel.h"
#include "Velmora/media/codec/ParallelRows.h"
#include "base/Error.h"
#include "mediatypes/PixelBuffer.h"

#include <memory>

namespace velmora {

class PQVideoConverter {
public:
    static constexpr int maximumBuffersInUse = 8;

    /// Fits the curves. Needs no graphics device, so it does not fail here; the error
    /// ("VelmoraPQ", 1) stays part of the contract for callers. `most` caps the instruction set
    /// (the CPU's fastest by default; a lower one measures what machines without it get).
    static Result<std::unique_ptr<PQVideoConverter>> create(
        PQVideoConverterKernel::Instructions most = PQVideoConverterKernel::fastest());

    /// A new PQ picture for an 'x420' picture tagged BT.2020 / HLG / BT.2020; none for any
    /// other picture, or when 8 converted pictures are still in use. The input is not changed.
    PixelBufferRef convert(const PixelBufferRef& input);

    /// The frame size the pool was built for (0 x 0 before the first frame).
    int poolWidth() const { return pool_ ? pool_->width() : 0; }
    int poolHeight() const { return pool_ ? pool_->height() : 0; }
    /// How many times the pool has been built.
    int poolBuilds() const { return poolBuilds_; }

private:
    explicit PQVideoConverter(PQVideoConverterKernel::Instructions instructions);

    PQVideoConverterKernel kernel_;
    PQVideoConverterKernel::Instructions instructions_;
    std::unique_ptr<PixelBufferPool> pool_;
    std::unique_ptr<ParallelRows> workers_;
    int poolBuilds_ = 0;
};

} // namespace velmora
