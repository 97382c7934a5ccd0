// The call wave's signal maths, checked against an independent direct-sum DFT written here.

#include "Velmora/calls/CallWaveSignal.h"
#include "tests/support/clock/TestClock.h"
#include "mediatypes/SampleBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

namespace velmora {
namespace {

constexpr double pi = std::numbers::pi;

// The sine makes k whole cycles in 256 samples, so it sits exactly on DFT bin k; the Blackman
// window spreads it only to k-2..k+2, leaving bins three away empty.
std::vector<double> sineAtBin(int k, double amplitude = 1.0)
{
    std::vector<double> s(256);
    for (int n = 0; n < 256; ++n)
        s[static_cast<std::size_t>(n)] = amplitude * std::sin(2 * pi * k * n / 256.0);
    return s;
}

// What one analysis of fresh state gives, computed from the definitions: Blackman window,
// |X[k]| / 256, first smoothing step 0.35 x magnitude, dB mapped to 0..1 in 1/255 steps,
// bars folded about the middle with a loudness dome.
std::array<double, 35> expectedFirstBars(const std::vector<double>& s)
{
    // Indexed by DFT bin number: only the 18 entries 2, 5, ... 53 are filled, and the fold below
    // reads just those.
    std::array<double, 54> bin{};
    for (int k = 2; k <= 53; k += 3) {
        std::complex<double> sum = 0;
        for (int n = 0; n < 256; ++n) {
            const double w = 0.42 - 0.5 * std::cos(2 * pi * n / 256) + 0.08 * std::cos(4 * pi * n / 256);
            sum += s[static_cast<std::size_t>(n)] * w * std::polar(1.0, -2 * pi * k * n / 256);
        }
        // Fresh state starts from zero, so one step leaves 0.35 of the magnitude. A sine of
        // amplitude 0.05 on bin 2 gives 0.35 * 0.42 * 0.05 / 2 = 0.003675, about -48.7 dB, which
        // becomes 186/255 = 0.73.
        const double smoothed = 0.35 * std::abs(sum) / 256;
        // The floor keeps the logarithm finite for silence: 1e-12 is -240 dB, which the clamp
        // below turns into 0.
        const double dB = 20 * std::log10(std::max(smoothed, 1e-12));
        bin[static_cast<std::size_t>(k)] = std::floor(std::clamp((dB + 100) * 255 / 70, 0.0, 255.0)) / 255;
    }
    double energy = 0;
    for (double v : s)
        energy += v * v;
    // This is twice the square root of the RMS, capped at 1: amplitude 0.05 gives 0.376, amplitude
    // 0.8 would give 1.5 and is capped.
    const double loud = std::min(2 * std::pow(energy / 256, 0.25), 1.0);
    std::array<double, 35> bars{};
    // The middle bar 17 shows bin 2 and both ends, 0 and 34, show bin 53. The dome is loud * 1 in
    // the middle and loud * 0.087 at the ends; the larger of bin and dome wins.
    for (int j = 0; j < 35; ++j)
        bars[static_cast<std::size_t>(j)] =
            std::max(bin[static_cast<std::size_t>(3 * std::abs(j - 17) + 2)], loud * std::sin((j + 1) * pi / 36));
    return bars;
}

class CallWaveSignalTest : public ::testing::Test {
protected:
    // Must stay declared before signal, which is constructed from it; members are initialised in
    // declaration order.
    TestClock clock;
    CallWaveSignal signal{clock};
    // Frames 1/60 s apart, in the clock's time.
    CallWaveSignal::Bands frame(bool muted = false, bool reduceMotion = false)
    {
        // Does not move the clock: a test advances it between frames itself.
        return signal.snapshot(clock.now(), muted, reduceMotion);
    }
};

TEST_F(CallWaveSignalTest, SineAtEachAnalysedBinMatchesDirectSumAndLiftsItsBars)
{
    for (int k : {2, 11, 29, 53}) {
        SCOPED_TRACE("bin " + std::to_string(k));
        // Smoothing carries over between pushes, so each bin needs fresh state to match the
        // first-step formula.
        CallWaveSignal fresh(clock);
        // Quiet enough not to saturate: at amplitude 1 the level would be 281, clamped to 255, and
        // errors in scale would go unseen.
        const std::vector<double> s = sineAtBin(k, 0.05);
        fresh.push(s);
        const auto bars = fresh.snapshot(clock.now(), false, true); // reduce motion: the targets themselves
        const auto want = expectedFirstBars(s);
        for (std::size_t j = 0; j < 35; ++j)
            EXPECT_NEAR(bars[j], want[j], 1e-6) << "bar " << j;
        // The bars showing bin k stand well above the loudness dome (0.38 at most for this
        // level); the bars of bins three steps away sit on the dome.
        const std::size_t d = static_cast<std::size_t>((k - 2) / 3);
        EXPECT_GT(bars[17 + d], 0.7f);
        EXPECT_GT(bars[17 - d], 0.7f);
        // For k = 53, d is 17 and its bars are the outermost ones; d + 3 would index past bar 34.
        if (d + 3 < 18) {
            EXPECT_LT(bars[17 + d + 3], 0.4f);
        }
    }
}

TEST_F(CallWaveSignalTest, SilenceGivesExactZeros)
{
    signal.push(std::vector<double>(256, 0.0));
    for (int i = 0; i < 5; ++i) {
        for (float b : frame())
            EXPECT_EQ(b, 0.0f);
        clock.advance(seconds(1.0 / 60));
    }
}

// With no earlier frame to measure from, the step counts as 16 ms: bars rise from zero by 1 -
// exp(-16/70), about 0.204 of their targets.
TEST_F(CallWaveSignalTest, FirstFrameEasesWithSixteenMilliseconds)
{
    const std::vector<double> s = sineAtBin(2);
    signal.push(s);
    const auto bars = frame();
    const double a = 1 - std::exp(-16.0 / 70);
    const auto want = expectedFirstBars(s);
    for (std::size_t j = 0; j < 35; ++j)
        EXPECT_NEAR(bars[j], a * want[j], 1e-6);
}

// Easing alone would still leave around e^-48 after 200 frames, which a float can hold, so
// reaching exact zero needs small values to be cut off.
TEST_F(CallWaveSignalTest, StoppedPushesDecayToExactlyZero)
{
    signal.push(sineAtBin(5));
    frame();
    clock.advance(seconds(0.31)); // past the 0.3 s freshness
    // Above any bar value, so the first comparison holds.
    float previous = 2;
    bool reachedZero = false;
    for (int i = 0; i < 200 && !reachedZero; ++i) {
        clock.advance(seconds(1.0 / 60));
        const auto bars = frame();
        EXPECT_LE(bars[17], previous);
        previous = bars[17];
        reachedZero = std::all_of(bars.begin(), bars.end(), [](float b) { return b == 0.0f; });
    }
    EXPECT_TRUE(reachedZero);
}

// Only 2/60 s pass, well inside the 0.3 s freshness, so the fall comes from the short push and not
// from stale sound. The target drops to zero at once, with no smoothed tail.
TEST_F(CallWaveSignalTest, ShortPushCountsAsSilence)
{
    signal.push(sineAtBin(2));
    const float lit = frame(false, true)[17];
    ASSERT_GT(lit, 0.5f);
    std::vector<double> short255 = sineAtBin(2);
    short255.pop_back();
    signal.push(short255);
    clock.advance(seconds(1.0 / 60));
    EXPECT_LT(frame()[17], lit);
    clock.advance(seconds(1.0 / 60));
    EXPECT_EQ(frame(false, true)[17], 0.0f); // reduce motion jumps to the silent target
}

TEST_F(CallWaveSignalTest, MutedIsZeroAtOnce)
{
    signal.push(sineAtBin(2));
    frame(false, true);
    for (float b : frame(true))
        EXPECT_EQ(b, 0.0f);
}

// The constant is 1 - exp(-80/70); an uncapped 250 ms step would give 0.972. The muted frame
// leaves the bars at zero. Only bar 17 is compared: its target is already 1, so the second push's
// smoothing cannot raise it.
TEST_F(CallWaveSignalTest, LongFramesEaseNoFurtherThanEightyMilliseconds)
{
    const std::vector<double> s = sineAtBin(2);
    signal.push(s);
    frame(true); // sets the frame time
    clock.advance(seconds(0.25));
    signal.push(s);
    const auto bars = frame();
    EXPECT_NEAR(bars[17], 0.6810934426760296 * expectedFirstBars(s)[17], 1e-6);
}

TEST_F(CallWaveSignalTest, OpposedStereoSixteenBitMixesToSilence)
{
    std::vector<std::int16_t> stereo;
    for (int i = 0; i < 256; ++i) {
        stereo.push_back(16384);
        stereo.push_back(-16384);
    }
    signal.ingest(stereo, 2);
    for (float b : frame(false, true))
        EXPECT_EQ(b, 0.0f);
    signal.ingest(stereo, 0); // no channels: ignored, nothing read
}

// A 1,000-frame buffer counts only its last 256 frames: a loud start is not seen, a loud end is.
TEST_F(CallWaveSignalTest, SampleBufferContributesItsLastFramesOnly)
{
    const auto makeSample = [](bool loudStart, SampleFormat format, bool interleaved) {
        AudioFormat f;
        f.sampleFormat = format;
        f.channels = 2;
        f.interleaved = interleaved;
        PCMBuffer pcm = PCMBuffer::make(f, 1000);
        const std::vector<double> tone = sineAtBin(2);
        for (int frameIndex = 0; frameIndex < 1000; ++frameIndex) {
            // 744 is 1000 - 256, the start of the part that counts. The tone repeats every 256
            // frames, so that part still holds whole cycles even though it starts at phase 232.
            const bool loud = loudStart ? frameIndex < 744 : frameIndex >= 744;
            const double v = loud ? 0.9 * tone[static_cast<std::size_t>(frameIndex % 256)] : 0.0;
            for (int c = 0; c < 2; ++c) {
                // Counted in samples, not bytes: interleaved frames alternate channels, planar
                // data puts channel 1 after all 1000 frames of channel 0. The copies below scale
                // it by the sample size.
                const std::size_t index = interleaved ? static_cast<std::size_t>(frameIndex * 2 + c)
                                                      : static_cast<std::size_t>(c * 1000 + frameIndex);
                if (format == SampleFormat::f32) {
                    const float x = static_cast<float>(v);
                    std::memcpy(pcm.data.data() + index * 4, &x, 4);
                } else {
                    const auto x = static_cast<std::int16_t>(std::lround(v * 32767));
                    std::memcpy(pcm.data.data() + index * 2, &x, 2);
                }
            }
        }
        return SampleBuffer::makeAudio(std::move(pcm), {});
    };
    for (SampleFormat format : {SampleFormat::s16, SampleFormat::f32}) {
        for (bool interleaved : {true, false}) {
            SCOPED_TRACE(std::string(format == SampleFormat::s16 ? "s16" : "f32") + (interleaved ? " interleaved" : " planar"));
            CallWaveSignal quietEnd(clock);
            quietEnd.ingest(*makeSample(true, format, interleaved));
            EXPECT_EQ(quietEnd.snapshot(clock.now(), false, true)[17], 0.0f);
            CallWaveSignal loudEnd(clock);
            loudEnd.ingest(*makeSample(false, format, interleaved));
            EXPECT_GT(loudEnd.snapshot(clock.now(), false, true)[17], 0.9f);
        }
    }
}

// Energy outside the analysed bins still raises the loudness dome, highest at the middle.
TEST_F(CallWaveSignalTest, LoudSoundOutsideTheBinsShowsTheDome)
{
    // Bin 120 is far above 53, the highest one analysed, and the window's spread reaches only 118,
    // so the bars come from the dome alone: 1 in the middle, about 0.087 at both ends.
    const std::vector<double> s = sineAtBin(120, 0.8);
    signal.push(s);
    const auto bars = frame(false, true);
    const auto want = expectedFirstBars(s);
    EXPECT_NEAR(bars[17], want[17], 1e-6);
    EXPECT_GT(bars[17], bars[0]);
    EXPECT_NEAR(bars[0], bars[34], 1e-6);
}

} // namespace
} // namespace velmora
