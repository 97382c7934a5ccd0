/*
 * Builds image samples for screen capture, filling in a small blank picture when only a status is
 * to be sent.
 */
#include "Velmora/platform/ScreenSample.h"

#include <chrono>

namespace velmora {

SampleBufferRef makeScreenSample(PixelBufferRef picture, ScreenFrameStatus status, MediaTime duration)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Nanoseconds over a timescale of 1,000,000,000: a clock reading of 1.5 s becomes
    // 1500000000/1000000000.
    SampleTiming timing{duration, MediaTime(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 1'000'000'000),
                        MediaTime::invalid()};
    Attachments attachments{{screenFrameStatusKey, std::int64_t(status)}};
    if (!picture) picture = PixelBuffer::create(2, 2, PixelFormat::bgra);
    return SampleBuffer::makeImage(std::move(picture), timing, std::move(attachments));
}

} // namespace velmora
