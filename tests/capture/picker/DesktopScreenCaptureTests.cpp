#include "Velmora/capture/picker/DesktopScreenCapture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DesktopScreenCapture, ThePortalIsUsedOnlyOnWaylandWhenItOffersScreenSharing)
{
    using Kind = DesktopScreenCapture::Kind;
    struct Case {
        const char* waylandDisplay;
        bool portalPresent;
        Kind kind;
    };
    const Case cases[] = {
        {"wayland-0", true, Kind::portal},
        {"wayland-0", false, Kind::x11}, // a Wayland desktop without the portal: XWayland at best
        {nullptr, true, Kind::x11},      // an X11 session with a portal running
        {"", true, Kind::x11},
        {nullptr, false, Kind::x11},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopScreenCapture::choose(c.waylandDisplay, c.portalPresent), c.kind)
            << (c.waylandDisplay ? c.waylandDisplay : "(unset)") << " " << c.portalPresent;
    }
}

} // namespace
} // namespace velmora
