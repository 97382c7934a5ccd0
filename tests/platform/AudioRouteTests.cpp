// Which default outputs count as headphones: the active route decides where there is one,
// the form factor where there is none.
#include "Velmora/platform/AudioRoute.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(AudioRoute, HeadphonesByRouteOrFormFactor)
{
    struct Case {
        const char* name;
        AudioRouteFacts facts;
        bool headphones;
    };
    // The facts stand in order: whether there is a default output, the route's port, the route's
    // name, the form factor; {} leaves one unknown. Rows where two sources disagree fix the
    // precedence: port "speaker" with form factor "headphone" gives false, and so does the name
    // "analog-output-speaker" with form factor "headset". The first row shows that without a
    // default output the other facts do not count.
    const Case cases[] = {
        {"no default output", {false, "headphones", {}, "headphone"}, false},
        {"route port headphones", {true, "headphones", {}, {}}, true},
        {"route port headset", {true, "headset", {}, {}}, true},
        {"route speaker wins over a headphone form factor", {true, "speaker", {}, "headphone"}, false},
        {"route headphones wins over a speaker form factor", {true, "headphones", {}, "speaker"}, true},
        {"route name only", {true, {}, "analog-output-headphones", {}}, true},
        {"route name of speakers", {true, {}, "analog-output-speaker", "headset"}, false},
        {"no route, headphone form factor", {true, {}, {}, "headphone"}, true},
        {"no route, headset form factor", {true, {}, {}, "headset"}, true},
        {"no route, internal", {true, {}, {}, "internal"}, false},
        {"nothing known", {true, {}, {}, {}}, false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, since every row fails at the same line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isHeadphoneRoute(c.facts), c.headphones);
    }
}

} // namespace
} // namespace velmora
