/*
 * Creates picture buffers over fresh, borrowed or pooled memory, each carrying a release function
 * that its destructor runs. One layout routine both measures and places the planes, so sizes and
 * addresses agree. Buffers wrapped around a decoder's planar output keep those source planes and
 * fill their own planes only when interleaveChroma() is called. Pools lend out memory and take it
 * back through the release function, with their count and free list behind a mutex.
 */
#include "mediatypes/PixelBuffer.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {
namespace {

constexpr std::size_t kAlign = 64;

// Rounds up to the next multiple of 64: 1920 stays 1920, 1928 becomes 1984.
std::size_t alignUp(std::size_t v) { return (v + kAlign - 1) / kAlign * kAlign; }

bool validSize(int width, int height, PixelFormat format)
{
    if (width <= 0 || height <= 0) return false;
    // Chroma planes are half as wide and high, so an odd size would leave a column or row without
    // its chroma.
    if (isBiPlanarYCbCr(format) && ((width & 1) || (height & 1))) return false;
    return true;
}

struct AlignedFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Memory = std::unique_ptr<std::uint8_t, AlignedFree>;

Memory allocate(std::size_t bytes)
{
    // The size is rounded up because aligned_alloc may demand a multiple of the alignment. Its
    // memory must go back through free(), hence the custom deleter.
    return Memory(static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, alignUp(bytes))));
}

// Planar Cb and Cr rows interleaved into NV12's CbCr rows.
void interleave(const PixelBuffer::PlanarChroma& chroma, const PixelBuffer::Plane& target)
{
    // The width of a chroma plane counts CbCr pairs, so each row writes twice as many bytes.
    const int pairs = target.width;
    for (int row = 0; row < target.height; ++row) {
        const std::uint8_t* cb = chroma.cb.data + std::size_t(row) * chroma.cb.stride;
        const std::uint8_t* cr = chroma.cr.data + std::size_t(row) * chroma.cr.stride;
        std::uint8_t* out = target.data + std::size_t(row) * target.stride;
        int i = 0;
#if defined(__SSE2__)
        // Sixteen Cb and sixteen Cr bytes become 32 output bytes, the low unpack giving the first
        // eight pairs and the high one the rest. Unaligned loads let the source planes start
        // anywhere.
        for (; i + 16 <= pairs; i += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + i));
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(b, r));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(b, r));
        }
#endif
        // Finishes what the vector loop left: of 40 pairs it did 32, leaving 8. Without SSE2 this
        // loop does the whole row.
        for (; i < pairs; ++i) {
            out[2 * i] = cb[i];
            out[2 * i + 1] = cr[i];
        }
    }
}

} // namespace

// Source planes waiting to be repacked, and the flag that lets it happen once. Whether `tenBit` is
// set decides which of the two repackings runs.
struct PixelBuffer::DeferredChroma {
    PlanarChroma chroma;
    std::optional<PlanarTenBit> tenBit; // wrapPlanarTenBit()'s planes: luma and chroma are filled
    std::once_flag interleaved;
};

// Pool state that release functions reach through a weak pointer. `outstanding` counts buffers
// handed out and not yet released; a `maximum` of zero or less means no limit.
struct PixelBufferPool::Shared {
    std::mutex mutex; // guards free and outstanding
    std::vector<Memory> free;
    int outstanding = 0;
    int maximum = 0;
};

PixelBuffer::PixelBuffer(int width, int height, PixelFormat format) : width_(width), height_(height), format_(format) {}

PixelBuffer::~PixelBuffer()
{
    if (release_) release_();
}

std::size_t PixelBuffer::bytesNeeded(int width, int height, PixelFormat format)
{
    // Runs the real layout on a throwaway buffer without memory, then adds up the planes. NV12 at
    // 1920x1080 needs 1920 * 1080 + 1920 * 540 = 3110400 bytes.
    PixelBuffer probe(width, height, format);
    layout(probe, nullptr);
    std::size_t total = 0;
    for (int i = 0; i < probe.planeCount(); ++i) total += probe.planes_[i].stride * probe.planes_[i].height;
    return total;
}

void PixelBuffer::layout(PixelBuffer& b, std::uint8_t* base)
{
    std::size_t offset = 0;
    for (int i = 0; i < b.planeCount(); ++i) {
        Plane& p = b.planes_[i];
        const bool chroma = i > 0;
        p.width = chroma ? b.width_ / 2 : b.width_;
        p.height = chroma ? b.height_ / 2 : b.height_;
        p.stride = alignUp(std::size_t(p.width) * bytesPerPixel(b.format_, i));
        p.data = base ? base + offset : nullptr;
        // Strides are multiples of 64, so each following plane starts aligned whenever the base
        // is.
        offset += p.stride * p.height;
    }
}

PixelBufferRef PixelBuffer::create(int width, int height, PixelFormat format)
{
    if (!validSize(width, height, format)) return nullptr;
    Memory memory = allocate(bytesNeeded(width, height, format));
    if (!memory) return nullptr;
    PixelBufferRef buffer(new PixelBuffer(width, height, format));
    layout(*buffer, memory.get());
    // The function does nothing when called; its capture owns the memory, which is freed when the
    // buffer drops the function. The shared_ptr keeps the closure copyable, which a captured
    // unique_ptr would not.
    buffer->release_ = [m = std::make_shared<Memory>(std::move(memory))] {};
    return buffer;
}

PixelBufferRef PixelBuffer::wrap(int width, int height, PixelFormat format, const Plane* planes,
                                 std::function<void()> release)
{
    // On a null return `release` has not been run, so the planes are still the caller's to free.
    if (!validSize(width, height, format) || planes == nullptr) return nullptr;
    PixelBufferRef buffer(new PixelBuffer(width, height, format));
    for (int i = 0; i < buffer->planeCount(); ++i) buffer->planes_[i] = planes[i];
    buffer->release_ = std::move(release);
    return buffer;
}

PixelBufferRef PixelBuffer::wrapPlanarChroma(int width, int height, PixelFormat format, const Plane* planes,
                                             const PlanarChroma& chroma, std::function<void()> release)
{
    if (format != PixelFormat::nv12VideoRange && format != PixelFormat::nv12FullRange) return nullptr;
    auto buffer = wrap(width, height, format, planes, std::move(release));
    if (!buffer) return nullptr;
    // The chroma plane in `planes` is only a destination at this point; its contents come with
    // interleaveChroma(). The source planes must therefore stay readable until `release` runs.
    buffer->deferredChroma_ = std::make_unique<DeferredChroma>();
    buffer->deferredChroma_->chroma = chroma;
    return buffer;
}

// A decoder's 10-bit planes (samples in the low bits) into P010 (samples in the top bits, Cb
// and Cr interleaved): the bits libswscale writes for it. Eight samples at a time with SSE2 (one
// at a time it cost a sixth of a 2160p picture's decoding).
void PixelBuffer::repackTenBit(const PlanarTenBit& source, const Plane& luma, const Plane& chroma)
{
    auto words = [](const Plane& plane, int row) {
        return reinterpret_cast<std::uint16_t*>(plane.data + std::size_t(row) * plane.stride);
    };
    for (int row = 0; row < luma.height; ++row) {
        const std::uint16_t* in = words(source.luma, row);
        std::uint16_t* out = words(luma, row);
        int x = 0;
#if defined(__SSE2__)
        // Shifting by 6 moves ten bits to the top of the word: 512 becomes 32768.
        for (; x + 8 <= luma.width; x += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)), 6));
#endif
        for (; x < luma.width; ++x) out[x] = std::uint16_t(in[x] << 6);
    }
    for (int row = 0; row < chroma.height; ++row) {
        const std::uint16_t* u = words(source.cb, row);
        const std::uint16_t* v = words(source.cr, row);
        std::uint16_t* out = words(chroma, row);
        int x = 0;
#if defined(__SSE2__)
        for (; x + 8 <= chroma.width; x += 8) {
            const __m128i cb = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x)), 6);
            const __m128i cr = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)), 6);
            // Offsets count 16-bit samples, so the second store begins 8 samples, or four pairs,
            // after the first.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi16(cb, cr));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 8), _mm_unpackhi_epi16(cb, cr));
        }
#endif
        for (; x < chroma.width; ++x) {
            out[2 * x] = std::uint16_t(u[x] << 6);
            out[2 * x + 1] = std::uint16_t(v[x] << 6);
        }
    }
}

PixelBufferRef PixelBuffer::wrapPlanarTenBit(int width, int height, PixelFormat format, const Plane* planes,
                                             const PlanarTenBit& source, std::function<void()> release)
{
    if (format != PixelFormat::p010VideoRange && format != PixelFormat::p010FullRange) return nullptr;
    auto buffer = wrap(width, height, format, planes, std::move(release));
    if (!buffer) return nullptr;
    buffer->deferredChroma_ = std::make_unique<DeferredChroma>();
    buffer->deferredChroma_->tenBit = source;
    // Unlike the 8-bit case, luma also has to be repacked before planes_[0] holds the picture.
    buffer->deferredLuma_ = true;
    return buffer;
}

const PixelBuffer::PlanarChroma* PixelBuffer::planarChroma() const
{
    // Null for ordinary and 10-bit buffers alike, so at most one of planarChroma() and
    // planarTenBit() returns planes.
    return deferredChroma_ && !deferredChroma_->tenBit ? &deferredChroma_->chroma : nullptr;
}

const PixelBuffer::PlanarTenBit* PixelBuffer::planarTenBit() const
{
    return deferredChroma_ && deferredChroma_->tenBit ? &*deferredChroma_->tenBit : nullptr;
}

void PixelBuffer::interleaveChroma() const
{
    // Concurrent callers wait until the first has finished filling the planes, and later calls do
    // no work. Requires a buffer made by one of the planar wrap functions, since `deferredChroma_`
    // is dereferenced untested.
    std::call_once(deferredChroma_->interleaved, [this] {
        if (deferredChroma_->tenBit) return repackTenBit(*deferredChroma_->tenBit, planes_[0], planes_[1]);
        interleave(deferredChroma_->chroma, planes_[1]);
    });
}

PixelBufferPool::PixelBufferPool(int width, int height, PixelFormat format, int maximumBuffers)
    : width_(width), height_(height), format_(format), shared_(std::make_shared<Shared>())
{
    shared_->maximum = maximumBuffers;
}

PixelBufferPool::~PixelBufferPool() = default;

PixelBufferRef PixelBufferPool::acquire()
{
    if (!validSize(width_, height_, format_)) return nullptr;
    Memory memory;
    {
        std::lock_guard lock(shared_->mutex);
        // With a maximum of 3, a fourth acquire returns null at once instead of waiting for a
        // release.
        if (shared_->maximum > 0 && shared_->outstanding >= shared_->maximum) return nullptr;
        if (!shared_->free.empty()) {
            memory = std::move(shared_->free.back());
            shared_->free.pop_back();
        }
        // The place is counted before the lock is dropped, so threads allocating at the same time
        // cannot exceed the maximum. A failed allocation gives it back below.
        ++shared_->outstanding;
    }
    // Allocation happens outside the lock, and only when nothing was free. Reused memory is not
    // cleared and still holds an earlier picture.
    if (!memory) memory = allocate(PixelBuffer::bytesNeeded(width_, height_, format_));
    if (!memory) {
        std::lock_guard lock(shared_->mutex);
        --shared_->outstanding;
        return nullptr;
    }
    PixelBufferRef buffer(new PixelBuffer(width_, height_, format_));
    PixelBuffer::layout(*buffer, memory.get());
    // The buffer holds the pool's shared state weakly: a pool destroyed first lets its
    // outstanding buffers free their memory themselves.
    std::weak_ptr<Shared> weak = shared_;
    // While the pool lives, the count drops and the memory returns under one lock. Otherwise the
    // memory is freed along with this closure.
    buffer->release_ = [weak, m = std::make_shared<Memory>(std::move(memory))]() mutable {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            --shared->outstanding;
            shared->free.push_back(std::move(*m));
        }
    };
    return buffer;
}

int PixelBufferPool::outstanding() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->outstanding;
}

} // namespace velmora
