/*
 * Runs pictures through the fast HLG to PQ kernel and through a slow double-precision model kept
 * beside the test, and compares the 10-bit codes. The portable path is measured against the model;
 * the vector paths are then compared with the portable output, so the slow model runs once per
 * picture. Samples sit in the upper ten bits of 16-bit words, hence the shifts by 6 wherever codes
 * are read or written. Pictures need even sides, because chroma is halved both ways.
 */
#include "Velmora/media/codec/PQVideoConverterKernel.h"

#include "tests/support/TestPattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace velmora {
namespace {

using Instructions = PQVideoConverterKernel::Instructions;

// The stride counts bytes, so it is applied before the cast. A row of plane 1 holds Cb and Cr
// interleaved, which makes it as many samples long as a luma row.
std::uint16_t* rowOf(const PixelBuffer& p, int plane, int r)
{
    return reinterpret_cast<std::uint16_t*>(p.plane(plane).data + std::size_t(r) * p.plane(plane).stride);
}

// The conversion in double precision with no tables, straight from BT.2100 and ST 2084: the
// yardstick for the fast paths. Same chroma filters and same code rounding.
class ExactConversion {
public:
    struct Codes {
        std::vector<int> luma, chroma; // chroma: Cb, Cr interleaved, one pair per 2 x 2 pixels
    };

    static Codes convert(const PixelBuffer& in)
    {
        const int w = in.width(), h = in.height(), cw = w / 2, ch = h / 2;
        // Clamped indices repeat the edge sample where a filter reaches outside the picture. Codes
        // are only rescaled, not limited: 64 gives -0.5, 512 gives 0 and 960 gives 0.5, while 1023
        // goes beyond that.
        auto chromaAt = [&](int r, int i, int c) {
            return (double(rowOf(in, 1, std::clamp(r, 0, ch - 1))[2 * std::clamp(i, 0, cw - 1) + c] >> 6) - 512.0) / 896.0;
        };
        Codes out{std::vector<int>(std::size_t(w) * h), std::vector<int>(std::size_t(w) * h / 2)};
        std::vector<double> cbOut(std::size_t(w) * h), crOut(std::size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // A luma row takes 3/4 from its own chroma row and 1/4 from the next nearest: row
                // 4 uses chroma rows 2 and 1, row 5 uses rows 2 and 3.
                const int pair = y / 2, far = y % 2 == 0 ? pair - 1 : pair + 1;
                double c[2];
                for (int k = 0; k < 2; ++k) {
                    // Chroma sits on the even columns. For x = 4 both indices are 2 and the sample
                    // is used as it is; for x = 5 they are 2 and 3, which gives the midpoint.
                    auto across = [&](int r) { return 0.5 * (chromaAt(r, x / 2, k) + chromaAt(r, (x + 1) / 2, k)); };
                    c[k] = 0.75 * across(pair) + 0.25 * across(far);
                }
                const double luma = (double(rowOf(in, 0, y)[x] >> 6) - 64.0) / 876.0;
                const double r1 = luma + 2.0 * (1.0 - kr) * c[1], b1 = luma + 2.0 * (1.0 - kb) * c[0];
                // Green has no signal of its own, so it is what remains of luma once the red and
                // blue shares are taken out.
                const double g1 = (luma - kr * r1 - kb * b1) / kg;
                const double rs = hlgToScene(r1), gs = hlgToScene(g1), bs = hlgToScene(b1);
                // The HLG system gamma of 1.2 acts on luminance: one gain, luminance to the power
                // 0.2, scales all three channels and keeps their ratios. Black gives a gain of 0,
                // so nothing is divided or undefined there.
                const double gain = std::pow(kr * rs + kg * gs + kb * bs, 0.2);
                const double r2 = pq(rs * gain), g2 = pq(gs * gain), b2 = pq(bs * gain);
                const double y2 = kr * r2 + kg * g2 + kb * b2;
                const std::size_t at = std::size_t(y) * w + x;
                out.luma[at] = code(y2, 876.0, 64.0, 64, 940);
                // Colour differences stay unrounded at full resolution until they are filtered
                // down, so each chroma code is rounded just once.
                cbOut[at] = (b2 - y2) / (2.0 * (1.0 - kb));
                crOut[at] = (r2 - y2) / (2.0 * (1.0 - kr));
            }
        for (int y = 0; y < ch; ++y)
            for (int i = 0; i < cw; ++i) {
                // Averages two rows, then weighs three columns 1:2:1 around the even column 2i. At
                // i = 0 the left column is clamped to 0, which then weighs 3/4; the right one, 2i
                // + 1, stays inside because the width is even.
                auto down = [&](const std::vector<double>& v) {
                    auto at = [&](int x) { return 0.5 * (v[std::size_t(2 * y) * w + x] + v[std::size_t(2 * y + 1) * w + x]); };
                    return 0.25 * at(std::max(0, 2 * i - 1)) + 0.5 * at(2 * i) + 0.25 * at(2 * i + 1);
                };
                out.chroma[std::size_t(y) * w + 2 * i] = code(down(cbOut), 896.0, 512.0, 64, 960);
                out.chroma[std::size_t(y) * w + 2 * i + 1] = code(down(crOut), 896.0, 512.0, 64, 960);
            }
        return out;
    }

private:
    static constexpr double kr = 0.2627, kb = 0.0593, kg = 1.0 - kr - kb;

    static double hlgToScene(double e)
    {
        // Extreme chroma pushes channels below 0 or above 1, and this is where they are cut back.
        // The two branches below meet at 0.5, where both give 1/12.
        e = std::clamp(e, 0.0, 1.0);
        constexpr double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.55991073;
        return e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0;
    }

    // Display light relative to the 1000 cd/m² HLG peak, to the PQ signal (10000 cd/m²).
    static double pq(double display)
    {
        constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0, c1 = 3424.0 / 4096.0,
                         c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
        // The HLG peak, 1.0, becomes 0.1 of the PQ range and comes out near 0.752, which is luma
        // code 723.
        const double p = std::pow(display * 1000.0 / 10000.0, m1);
        return std::pow((c1 + c2 * p) / (1.0 + c3 * p), m2);
    }

    // Limits first, then rounds halves up: 722.58 becomes 723. The limits are those of video
    // range, so codes outside it can go in but not come out.
    static int code(double v, double scale, double offset, int lo, int hi)
    {
        return int(std::floor(std::clamp(v * scale + offset, double(lo), double(hi)) + 0.5));
    }
};

PixelBufferRef p010(int w, int h)
{
    auto p = PixelBuffer::create(w, h, PixelFormat::p010VideoRange);
    p->colorTags = {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    return p;
}

// Every 10-bit luma code against chroma pairs on a grid of 32 codes over the full 10-bit range
// (out-of-gamut corners included). Luma runs across each row; each chroma pair fills two chroma
// rows, so half the luma rows see it exactly and half see it blended with the next pair.
std::vector<PixelBufferRef> codeSweep()
{
    std::vector<int> levels;
    // The levels 0, 32, ... 992 and then 1023 make 33, hence 1089 pairs: four pictures of 256
    // pairs and a last one of 65, which is 260 rows high.
    for (int v = 0; v < 1024; v += 32) levels.push_back(v);
    levels.push_back(1023);
    std::vector<std::pair<int, int>> pairs;
    for (int cb : levels)
        for (int cr : levels) pairs.emplace_back(cb, cr);
    std::vector<PixelBufferRef> pictures;
    const int pairsPerPicture = 256;
    for (std::size_t first = 0; first < pairs.size(); first += pairsPerPicture) {
        const int count = int(std::min<std::size_t>(pairsPerPicture, pairs.size() - first));
        auto p = p010(1024, 4 * count);
        for (int r = 0; r < 4 * count; ++r)
            for (int x = 0; x < 1024; ++x) rowOf(*p, 0, r)[x] = std::uint16_t(x << 6);
        for (int r = 0; r < 2 * count; ++r)
            for (int i = 0; i < 512; ++i) {
                // Two chroma rows share a pair, so pair k covers chroma rows 2k and 2k + 1 and
                // luma rows 4k to 4k + 3. The first and last of those four luma rows are the
                // blended ones.
                const auto [cb, cr] = pairs[first + std::size_t(r / 2)];
                rowOf(*p, 1, r)[2 * i] = std::uint16_t(cb << 6);
                rowOf(*p, 1, r)[2 * i + 1] = std::uint16_t(cr << 6);
            }
        pictures.push_back(p);
    }
    return pictures;
}

// Any 10-bit codes in any neighbourhood: what the filters see at sharp edges and in noise.
PixelBufferRef noise(int w, int h)
{
    auto p = p010(w, h);
    // The fixed seed gives the same picture on each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> code(0, 1023);
    for (int plane = 0; plane < 2; ++plane)
        for (int r = 0; r < p->plane(plane).height; ++r)
            for (int x = 0; x < w; ++x) rowOf(*p, plane, r)[x] = std::uint16_t(code(random) << 6);
    return p;
}

// Adds up over all the pictures of a case, so the means weigh each sample equally whatever the
// picture sizes.
struct Errors {
    int maxLuma = 0, maxChroma = 0;
    double lumaSum = 0, chromaSum = 0;
    long lumaCount = 0, chromaCount = 0;

    void add(const PixelBuffer& ours, const ExactConversion::Codes& exact)
    {
        const int w = ours.width();
        for (int y = 0; y < ours.height(); ++y)
            for (int x = 0; x < w; ++x) {
                const int d = std::abs((rowOf(ours, 0, y)[x] >> 6) - exact.luma[std::size_t(y) * w + x]);
                maxLuma = std::max(maxLuma, d);
                lumaSum += d;
                ++lumaCount;
                // The chroma plane has half the rows but the same number of samples in each, so
                // the luma loop can serve both planes and both index the model's codes the same
                // way.
                if (y < ours.height() / 2) {
                    const int dc = std::abs((rowOf(ours, 1, y)[x] >> 6) - exact.chroma[std::size_t(y) * w + x]);
                    maxChroma = std::max(maxChroma, dc);
                    chromaSum += dc;
                    ++chromaCount;
                }
            }
    }
};

PixelBufferRef convert(const PQVideoConverterKernel& kernel, const PixelBuffer& in, Instructions instructions)
{
    auto out = PixelBuffer::create(in.width(), in.height(), PixelFormat::p010VideoRange);
    // The row range counts chroma rows, that is pairs of luma rows: a 1080 picture is 0 to 540.
    kernel.convertRows(in, *out, 0, in.height() / 2, instructions);
    return out;
}

bool samePictures(const PixelBuffer& a, const PixelBuffer& b)
{
    for (int plane = 0; plane < 2; ++plane)
        for (int r = 0; r < a.plane(plane).height; ++r)
            if (!std::equal(rowOf(a, plane, r), rowOf(a, plane, r) + a.width(), rowOf(b, plane, r))) return false;
    return true;
}

// The fast conversion against the exact maths, code by code, on each instruction set
// this CPU runs; the paths must also agree with each other bit for bit. Widths that are not a
// multiple of 16 exercise the ends of rows that the vector loops leave to the portable ones.
TEST(PQVideoConverterKernel, MatchesExactMathsOnEveryPath)
{
    const PQVideoConverterKernel kernel;
    struct Case {
        std::string name;
        std::vector<PixelBufferRef> pictures;
        int maxLuma, maxChroma;
        double meanLuma, meanChroma;
    };
    auto moving = test::movingPattern(1920, 1080, PixelFormat::p010VideoRange, 5);
    // No sample may be off by more than one code, and the mean limits how many are. In 102 x 38
    // there are 3876 luma samples, so 0.002 allows 7 of them to be off by one. In 2 x 2, with four
    // luma and two chroma samples, 0.5 allows one luma sample and no chroma sample.
    const std::vector<Case> cases = {
        {"every luma code x chroma grid", codeSweep(), 1, 1, 0.002, 0.002},
        {"moving pattern 1080p", {moving}, 1, 1, 0.002, 0.002},
        {"noise 102 x 38", {noise(102, 38)}, 1, 1, 0.002, 0.002},
        {"noise 2 x 2", {noise(2, 2)}, 1, 1, 0.5, 0.5},
    };
    std::vector<Instructions> vectorPaths;
    for (auto i : {Instructions::avx2, Instructions::avx512})
        if (i <= PQVideoConverterKernel::fastest()) vectorPaths.push_back(i);
    std::printf("checking the portable path and %zu vector paths\n", vectorPaths.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Errors errors;
        for (const auto& picture : c.pictures) {
            const auto portable = convert(kernel, *picture, Instructions::portable);
            errors.add(*portable, ExactConversion::convert(*picture));
            for (auto i : vectorPaths) EXPECT_TRUE(samePictures(*portable, *convert(kernel, *picture, i))) << int(i);
        }
        const double meanLuma = errors.lumaSum / double(errors.lumaCount), meanChroma = errors.chromaSum / double(errors.chromaCount);
        EXPECT_LE(errors.maxLuma, c.maxLuma);
        EXPECT_LE(errors.maxChroma, c.maxChroma);
        EXPECT_LT(meanLuma, c.meanLuma);
        EXPECT_LT(meanChroma, c.meanChroma);
        std::printf("%s: against the exact maths: luma max %d mean %.4f, chroma max %d mean %.4f code values\n",
                    c.name.c_str(), errors.maxLuma, meanLuma, errors.maxChroma, meanChroma);
    }
}

} // namespace
} // namespace velmora
