// The exact YCbCr -> RGB conversion in double precision, the reference the drawing code is held to.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora::test {

/// R, G, B levels of samples on the 8-bit scale (fractions allowed, as a filter leaves them), for
/// the matrix of `kr` and `kb` and the range named.
inline std::array<int, 3> exactRGB(double y, double cb, double cr, double kr, double kb, bool full)
{
    const double luma = full ? y / 255.0 : (y - 16) / 219.0;
    const double pb = full ? (cb - 128) / 255.0 : (cb - 128) / 224.0;
    const double pr = full ? (cr - 128) / 255.0 : (cr - 128) / 224.0;
    const double kg = 1 - kr - kb;
    const double r = luma + 2 * (1 - kr) * pr;
    const double b = luma + 2 * (1 - kb) * pb;
    const double g = (luma - kr * r - kb * b) / kg;
    auto level = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    return {level(r), level(g), level(b)};
}

} // namespace velmora::test
