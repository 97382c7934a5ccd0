#include "mediatypes/VideoGravity.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(VideoGravity, FitsPictureIntoBounds)
{
    using G = VideoGravity;
    struct Case {
        G gravity;
        int iw, ih, bw, bh;
        VideoRect expected;
    } cases[] = {
        // 16:9 into 4:3: bars above and below, or cropped left and right.
        {G::resizeAspect, 1920, 1080, 640, 480, {0, 60, 640, 360}},
        {G::resizeAspectFill, 1920, 1080, 640, 480, {-106, 0, 853, 480}},
        {G::resize, 1920, 1080, 640, 480, {0, 0, 640, 480}},
        // Portrait into landscape: bars left and right.
        {G::resizeAspect, 1080, 1920, 640, 360, {218, 0, 203, 360}},
        {G::resizeAspectFill, 1080, 1920, 640, 360, {0, -389, 640, 1138}},
        // Same aspect: exact fit whatever the gravity, with no rounding bar.
        {G::resizeAspect, 1280, 720, 641, 361, {0, 0, 641, 361}},
        {G::resizeAspect, 1280, 720, 1280, 720, {0, 0, 1280, 720}},
        {G::resizeAspectFill, 320, 240, 160, 120, {0, 0, 160, 120}},
        // Empty picture or bounds: nothing to draw.
        {G::resizeAspect, 0, 1080, 640, 480, {}},
        {G::resizeAspect, 1920, 1080, 0, 480, {}},
        {G::resize, 1920, 1080, 640, 0, {}},
    };
    for (const auto& c : cases) {
        const auto r = videoRect(c.gravity, c.iw, c.ih, c.bw, c.bh);
        EXPECT_EQ(r, c.expected) << int(c.gravity) << " " << c.iw << "x" << c.ih << " in " << c.bw << "x" << c.bh
                                 << " -> " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

} // namespace
} // namespace velmora
