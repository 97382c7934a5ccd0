/*
 * Sizes and zero-fills sample storage, and finds each channel's start within the single byte
 * vector.
 */
#include "mediatypes/PCMBuffer.h"

namespace velmora {

int bytesPerSample(SampleFormat format)
{
    switch (format) {
    case SampleFormat::s16: return 2;
    case SampleFormat::s24: return 3;
    case SampleFormat::s32:
    case SampleFormat::f32: return 4;
    }
    return 0;
}

PCMBuffer PCMBuffer::make(const AudioFormat& format, std::int64_t frames)
{
    PCMBuffer b;
    b.format = format;
    // A negative count becomes an empty buffer instead of a huge unsigned size.
    b.frameCount = frames < 0 ? 0 : frames;
    b.data.assign(static_cast<std::size_t>(b.frameCount) * b.bytesPerFrame(), 0);
    return b;
}

std::size_t PCMBuffer::bytesPerFrame() const
{
    return static_cast<std::size_t>(bytesPerSample(format.sampleFormat)) * static_cast<std::size_t>(format.channels);
}

const std::uint8_t* PCMBuffer::plane(int c) const
{
    // Interleaved data has one plane, so `c` is ignored. In planar f32 with 480 frames, channel 1
    // starts at byte 1920.
    if (format.interleaved || c == 0) return data.data();
    return data.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(frameCount) * bytesPerSample(format.sampleFormat);
}

std::uint8_t* PCMBuffer::plane(int c) { return const_cast<std::uint8_t*>(static_cast<const PCMBuffer&>(*this).plane(c)); }

} // namespace velmora
