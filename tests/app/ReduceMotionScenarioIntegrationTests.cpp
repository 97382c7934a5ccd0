// The desktop's reduce-motion wish reaching the running app, on a private Xvfb: the test's
// own desktop portal (xdg-desktop-portal with the stand-in settings backend, on a private
// session bus) gives both instances the setting; one shares its camera, the other watches it
// by code. The desktop turns animations off while the camera screen and the viewer show: both
// instances follow at once, and the camera's chrome and the viewer's controls then hide at
// once (no fade: what the screens say in their debug lines); turned back on, both hide along
// their fades again.
// What each instance logs (with the debug lines on) is what the test waits for; screenshots
// and the logs go to <build>/tests/app/screenshots/reduce-motion/.
#include "tests/app/AppScenario.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <QImage>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

using test::readTextFile;

class ReduceMotionScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "openssl", "pipewire", "ffmpeg"}, "reduce-motion");
        if (IsSkipped() || HasFatalFailure()) return;
        pipewire = std::make_unique<test::PrivatePipeWire>();
        if (pipewire->missingPrograms()) GTEST_SKIP() << pipewire->failure();
        ASSERT_EQ(pipewire->failure(), "");
        // No camera prompt (nothing on this desktop gates the camera); animations on.
        portal = std::make_unique<test::PrivateDesktopPortal>(*pipewire, "none", false, "true");
        if (portal->missingPrograms()) GTEST_SKIP() << portal->failure();
        ASSERT_EQ(portal->failure(), "");
        for (const auto& [name, value] : pipewire->environment())
            if (name == "DBUS_SESSION_BUS_ADDRESS") sessionBus = value;
        ASSERT_FALSE(sessionBus.empty());
        layOutCameraShareKeys();
    }
    void TearDown() override
    {
        if (second) second->stop(SIGTERM, 30s);
        if (first) first->stop(SIGTERM, 30s);
        for (const char* log : {"first.log", "second.log"}) keep(log);
        portal.reset();
        pipewire.reset();
    }
    /// An instance with the debug lines on; a second one (its own profile) is given the
    /// portal's bus too.
    std::vector<std::string> debugLines() const { return {"VELMORA_VERBOSE_LOGS=1", "VELMORA_PROFILE_BUS=" + sessionBus}; }
    std::unique_ptr<test::ChildProcess> launchWithDebugLines(const std::vector<std::string>& arguments, const std::string& log)
    {
        return launch(arguments, log, debugLines());
    }

    /// Moves the pointer over `p` until `log` holds one more `shown`, then off both windows.
    /// Returns how many `hidden` lines the log held when `shown` came (the next one is the
    /// hide after this reveal), or nothing when it did not come.
    std::optional<std::size_t> pointAt(QPoint p, const std::string& log, const std::string& shown, const std::string& hidden)
    {
        const std::size_t before = occurrences(log, shown);
        std::optional<std::size_t> hides;
        for (int attempt = 0; attempt < 4 && !hides; ++attempt) {
            // The move ends somewhere new each time: a busy app gets both motions at once, the
            // window system keeps the last, and a move to where the pointer last was is none.
            const std::string step = std::to_string(4 + nudge++ % 40);
            xdotool("mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " mousemove_relative " + step + " " + step);
            // Shown chrome (a hold kept it up) hides 4 s after this move; the next move shows it.
            if (logHas(log, shown, 15s, before + 1)) hides = occurrences(log, hidden);
        }
        // What stood in the pointer's way, if the reveal never came: the whole display.
        if (!hides) screenshot("no-reveal-" + log, 0, windowWidth, displayHeight);
        xdotool("mousemove " + std::to_string(windowWidth / 2) + " " + std::to_string(displayHeight - 6));
        pass(300ms);
        return hides;
    }
    int nudge = 0;
    std::unique_ptr<test::PrivatePipeWire> pipewire;
    std::unique_ptr<test::PrivateDesktopPortal> portal;
    std::unique_ptr<test::ChildProcess> first, second;
};

TEST_F(ReduceMotionScenario, TheDesktopsWishReachesTheCameraAndTheViewerWhileTheyShow)
{
    ASSERT_NO_FATAL_FAILURE(reachACameraShare(first, "first.log", debugLines()));
    ASSERT_TRUE(waitForLog("first.log", "[CaptureCoordinator] installOutputs", 120s));
    ASSERT_TRUE(clickUntilLogged(startKey, "first.log", "[Ably] SRT stream started")) << readTextFile(home / "first.log");

    const auto firstWindow = appWindows();
    ASSERT_EQ(firstWindow.size(), 1u);
    second = launchWithDebugLines({"--profile", "viewer"}, "second.log");
    ASSERT_TRUE(waitForLog("second.log", "[App] window shown", 120s));
    ASSERT_FALSE(secondWindowBelow(firstWindow[0]).empty());
    pass(1s);
    click(continueKey, secondWindowTop);
    click(enterCodeKey, secondWindowTop);
    type("123456");
    ASSERT_TRUE(waitForLog("second.log", "[KIVO Watch] play kivo-camera/acme/cam-a/live", 120s));
    EXPECT_EQ(occurrences("first.log", "[App] reduce motion"), 0u) << "the desktop's animations were on from the start";

    const QPoint pictureSpot(windowWidth / 2, windowHeight / 4);

    struct Turn {
        const char* set;       // the backend's enable-animations
        const char* logged;    // what each instance logs when it follows
        const char* hide;      // how the pieces then hide
        const char* name;
    };
    const Turn turns[] = {
        {"set false", "[App] reduce motion on", "at once", "reduce-motion"},
        {"set true", "[App] reduce motion off", "over 250 ms", "motion"},
    };
    for (const Turn& turn : turns) {
        SCOPED_TRACE(turn.set);
        ASSERT_TRUE(portal->settingsCommand(turn.set));
        EXPECT_TRUE(waitForLog("first.log", turn.logged, 30s)) << "the camera's instance did not follow the desktop";
        EXPECT_TRUE(waitForLog("second.log", turn.logged, 30s)) << "the viewer's instance did not follow the desktop";
        const std::string name = turn.name;

        // The camera screen: the pointer moved over the picture brings the chrome back; 4 s
        // after it left the chrome hides.
        const std::string cameraHide = std::string("[KIVO UI] chrome hides ") + turn.hide;
        const auto cameraHides = pointAt(pictureSpot, "first.log", "[KIVO UI] chrome shows", cameraHide);
        ASSERT_TRUE(cameraHides);
        screenshot("camera-chrome-" + name);
        EXPECT_TRUE(waitForLog("first.log", cameraHide, 30s, *cameraHides + 1));
        pass(400ms);
        screenshot("camera-chrome-hidden-" + name);

        // The viewer: likewise, 3 s.
        const std::string viewerHide = std::string("[KIVO Watch] controls hide ") + turn.hide;
        const auto viewerHides = pointAt(pictureSpot + QPoint(0, secondWindowTop), "second.log", "[KIVO Watch] controls show", viewerHide);
        ASSERT_TRUE(viewerHides);
        screenshot("viewer-controls-" + name, secondWindowTop);
        EXPECT_TRUE(waitForLog("second.log", viewerHide, 30s, *viewerHides + 1));
        pass(400ms);
        screenshot("viewer-controls-hidden-" + name, secondWindowTop);
    }
}

} // namespace
} // namespace velmora
