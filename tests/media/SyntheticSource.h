// A synthetic camera for the contribution tests: NV12 pictures and a tone on one capture
// clock, fed to an SRTContribution in capture order, at once or paced to real time.
#pragma once

#include "Velmora/media/SRTContribution.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>

namespace velmora::test {

class SyntheticSource {
public:
    /// Paints picture `index` at the source's size.
    using Painter = std::function<PixelBufferRef(int index)>;

    /// Without a painter the pictures are a moving luma ramp with a moving box.
    SyntheticSource(int width, int height, int fps, Painter painter = {}, double toneHertz = 440)
        : width_(width), height_(height), fps_(fps), painter_(std::move(painter)), toneHertz_(toneHertz)
    {
    }

    SampleBufferRef picture(int index) const
    {
        SampleTiming timing;
        timing.presentationTimeStamp = MediaTime(index, fps_);
        timing.duration = MediaTime(1, fps_);
        return SampleBuffer::makeImage(painter_ ? painter_(index) : movingPicture(index), timing);
    }

    // Ten milliseconds of tone, float and planar as many microphones deliver it.
    SampleBufferRef sound(int index) const
    {
        PCMBuffer pcm = PCMBuffer::make({SampleFormat::f32, false, 2, 48000}, 480);
        for (int c = 0; c < 2; ++c) {
            auto* samples = reinterpret_cast<float*>(pcm.plane(c));
            for (int i = 0; i < 480; ++i)
                samples[i] = 0.3f * static_cast<float>(
                                        std::sin(2 * std::numbers::pi * toneHertz_ * (index * 480 + i) / 48000.0));
        }
        SampleTiming timing;
        timing.presentationTimeStamp = MediaTime(static_cast<std::int64_t>(index) * 480, 48000);
        return SampleBuffer::makeAudio(std::move(pcm), timing);
    }

    // Feeds `seconds` of media in capture order: each picture, then the sound up to it.
    void feed(SRTContribution& contribution, double seconds, int firstFrame = 0) const
    {
        const int frames = static_cast<int>(seconds * fps_);
        for (int f = firstFrame; f < firstFrame + frames; ++f) feedFrame(contribution, f);
    }

    // The same, paced to real time (a live source), from the capture time `from`.
    void feedLive(SRTContribution& contribution, double seconds, int firstFrame = 0) const
    {
        const auto start = std::chrono::steady_clock::now();
        const int frames = static_cast<int>(seconds * fps_);
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000LL / fps_));
            feedFrame(contribution, firstFrame + i);
        }
    }

private:
    void feedFrame(SRTContribution& contribution, int f) const
    {
        contribution.appendVideo(picture(f));
        for (int a = f * 100 / fps_; a < (f + 1) * 100 / fps_; ++a) contribution.appendAudio(sound(a), false);
    }

    PixelBufferRef movingPicture(int index) const
    {
        auto image = PixelBuffer::create(width_, height_, PixelFormat::nv12VideoRange);
        const auto& y = image->plane(0);
        for (int row = 0; row < y.height; ++row)
            std::memset(y.data + row * y.stride, (row + index * 4) & 0xFF, static_cast<std::size_t>(y.width));
        const auto& uv = image->plane(1);
        for (int row = 0; row < uv.height; ++row) std::memset(uv.data + row * uv.stride, 128, uv.width * 2);
        // A moving box, so the encoder has motion to code.
        const int box = (index * 8) % (width_ - 64);
        for (int row = 0; row < 64; ++row) std::memset(y.data + row * y.stride + box, 235, 64);
        return image;
    }

    int width_;
    int height_;
    int fps_;
    Painter painter_;
    double toneHertz_;
};

} // namespace velmora::test
