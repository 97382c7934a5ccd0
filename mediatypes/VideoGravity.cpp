#include "mediatypes/VideoGravity.h"

#include <algorithm>
#include <cmath>

namespace velmora {

VideoRect videoRect(VideoGravity gravity, int imageWidth, int imageHeight, int boundsWidth, int boundsHeight)
{
    if (imageWidth <= 0 || imageHeight <= 0 || boundsWidth <= 0 || boundsHeight <= 0) return {};
    if (gravity == VideoGravity::resize) return {0, 0, boundsWidth, boundsHeight};

    const double sx = double(boundsWidth) / imageWidth;
    const double sy = double(boundsHeight) / imageHeight;
    const double scale = gravity == VideoGravity::resizeAspect ? std::min(sx, sy) : std::max(sx, sy);
    // The side that fits exactly keeps the bounds' size, so rounding never leaves a one-pixel bar.
    const int width = scale == sx ? boundsWidth : std::max(1, int(std::lround(imageWidth * scale)));
    const int height = scale == sy ? boundsHeight : std::max(1, int(std::lround(imageHeight * scale)));
    return {(boundsWidth - width) / 2, (boundsHeight - height) / 2, width, height};
}

} // namespace velmora
