// The choice between the portal's screen sharing and X11 on a Wayland session, against the
// real desktop portal (xdg-desktop-portal) on a private session bus: the choice never holds up
// the caller, a stuck portal leaves the app on X11 once its time runs out, and a share asked
// for before the answer opens once the choice is made.
#include "Velmora/capture/picker/DesktopScreenCapture.h"

#include "base/MainQueue.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::PrivateDesktopPortal;
using test::PrivatePipeWire;
using Kind = DesktopScreenCapture::Kind;

#define START_PORTAL(pipewire, portal, screenCast)                      \
    PrivatePipeWire pipewire;                                           \
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure(); \
    ASSERT_EQ(pipewire.failure(), "");                                  \
    PrivateDesktopPortal portal(pipewire, "none", screenCast);          \
    if (portal.missingPrograms()) GTEST_SKIP() << portal.failure();     \
    ASSERT_EQ(portal.failure(), "")

/// A Wayland session for the test's span.
class WaylandSession {
public:
    WaylandSession()
    {
        if (const char* before = std::getenv("WAYLAND_DISPLAY")) saved_ = before;
        setenv("WAYLAND_DISPLAY", "wayland-velmora-test", 1);
    }
    ~WaylandSession()
    {
        if (saved_) setenv("WAYLAND_DISPLAY", saved_->c_str(), 1);
        else unsetenv("WAYLAND_DISPLAY");
    }

private:
    std::optional<std::string> saved_;
};

struct PickerEvents final : ScreenContentSharingPickerObserver {
    int chosen = 0;
    int cancelled = 0;
    int failed = 0;
    void contentSharingPickerDidUpdate(const ScreenContentFilter&) override { ++chosen; }
    void contentSharingPickerDidCancel() override { ++cancelled; }
    void contentSharingPickerStartDidFail(const Error&) override { ++failed; }
};

TEST(DesktopScreenCaptureIntegration, AShareAskedForWhileThePortalIsStuckOpensOnceItAnswers)
{
    START_PORTAL(pipewire, portal, true);
    WaylandSession wayland;
    portal.freezePortal(true);

    // The portal answers nothing while stopped: make() returns without a choice.
    auto capture = DesktopScreenCapture::make(nullptr, 60s);
    EXPECT_EQ(capture.kind(), std::nullopt);
    auto events = std::make_shared<PickerEvents>();
    capture.picker->addObserver(events);
    capture.picker->setActive(true);
    capture.picker->present();
    ASSERT_TRUE(capture.backend->shareableContent().ok()); // nothing to list yet, and no failure
    EXPECT_TRUE(capture.backend->shareableContent()->empty());
    ASSERT_TRUE(portal.screenCastCommand("answer monitor"));

    portal.freezePortal(false);
    ASSERT_TRUE(MainQueue::runUntil([&] { return capture.kind().has_value(); }, 30s));
    EXPECT_EQ(capture.kind(), Kind::portal);
    // The share asked for early went to the desktop's chooser and its pick came back.
    ASSERT_TRUE(MainQueue::runUntil([&] { return events->chosen + events->cancelled + events->failed > 0; }, 30s));
    EXPECT_EQ(events->chosen, 1);
    EXPECT_TRUE(capture.backend->shareableContent().ok());
    EXPECT_EQ(capture.backend->shareableContent()->size(), 1u);
}

TEST(DesktopScreenCaptureIntegration, APortalThatNeverAnswersLeavesX11)
{
    START_PORTAL(pipewire, portal, true);
    WaylandSession wayland;
    portal.freezePortal(true);
    auto capture = DesktopScreenCapture::make(nullptr, 1s);
    EXPECT_EQ(capture.kind(), std::nullopt);
    ASSERT_TRUE(MainQueue::runUntil([&] { return capture.kind().has_value(); }, 30s));
    EXPECT_EQ(capture.kind(), Kind::x11);
}

TEST(DesktopScreenCaptureIntegration, APortalWithoutScreenSharingLeavesX11)
{
    START_PORTAL(pipewire, portal, false);
    WaylandSession wayland;
    auto capture = DesktopScreenCapture::make(nullptr, 20s);
    ASSERT_TRUE(MainQueue::runUntil([&] { return capture.kind().has_value(); }, 30s));
    EXPECT_EQ(capture.kind(), Kind::x11);
}

TEST(DesktopScreenCaptureIntegration, AnX11SessionChoosesAtOnceWithoutAsking)
{
    const char* before = std::getenv("WAYLAND_DISPLAY");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    unsetenv("WAYLAND_DISPLAY");
    auto capture = DesktopScreenCapture::make();
    EXPECT_EQ(capture.kind(), Kind::x11);
    if (saved) setenv("WAYLAND_DISPLAY", saved->c_str(), 1);
}

} // namespace
} // namespace velmora
