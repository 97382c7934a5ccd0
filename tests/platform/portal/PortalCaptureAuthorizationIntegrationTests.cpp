// Camera access through the desktop's real portal (xdg-desktop-portal) on a private session
// bus; only the user's answer to the prompt comes from a stand-in.
#include "Velmora/platform/portal/PortalCaptureAuthorization.h"

#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>

namespace velmora {
namespace {

using test::PrivateDesktopPortal;
using test::PrivatePipeWire;
using Status = CaptureAuthorization::Status;

/// The answer to one camera request, or none when none came within the deadline.
std::optional<bool> askForCamera(CaptureAuthorization& authorization)
{
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    authorization.requestAccess(CaptureMediaType::video, [answer](bool granted) { answer->set_value(granted); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

/// Reads the desktop's current answer again and waits for it.
bool refreshed(CaptureAuthorization& authorization)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    authorization.refresh([done] { done->set_value(); });
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

#define START_PORTAL(pipewire, portal, answer)                                         \
    PrivatePipeWire pipewire;                                                          \
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();                \
    ASSERT_EQ(pipewire.failure(), "");                                                 \
    PrivateDesktopPortal portal(pipewire, answer);                                     \
    if (portal.missingPrograms()) GTEST_SKIP() << portal.failure();                    \
    ASSERT_EQ(portal.failure(), "")

TEST(PortalCaptureAuthorizationIntegration, ThePromptDecidesAndThePortalRemembers)
{
    struct Case {
        const char* answer; // what the user says at the prompt (see PrivateDesktopPortal)
        bool granted;
        Status statusAfter;
        int promptsAfterAskingTwice;      // the same authorization asks again
        Status freshStatus;               // a new process-wide authorization, refreshed, before asking
        bool freshGranted;                // ... and what the portal tells it
        int promptsAfterAskingFresh;
    };
    const Case cases[] = {
        {"grant", true, Status::authorized, 1, Status::authorized, true, 1},
        {"deny", false, Status::denied, 1, Status::denied, false, 1},
        // The portal takes a prompt that ended without a clear answer, or could not be shown,
        // as a refusal, and remembers it as one.
        {"other", false, Status::denied, 1, Status::denied, false, 1},
        {"absent", false, Status::denied, 0, Status::denied, false, 0},
        {"none", true, Status::authorized, 0, Status::authorized, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        START_PORTAL(pipewire, portal, c.answer);

        PortalCaptureAuthorization authorization;
        EXPECT_EQ(authorization.status(CaptureMediaType::audio), Status::authorized);
        ASSERT_TRUE(refreshed(authorization));
        EXPECT_EQ(authorization.status(CaptureMediaType::video),
                  std::string(c.answer) == "none" ? Status::authorized : Status::notDetermined);
        EXPECT_EQ(askForCamera(authorization), c.granted);
        EXPECT_EQ(authorization.status(CaptureMediaType::video), c.statusAfter);
        EXPECT_EQ(askForCamera(authorization), c.granted);
        EXPECT_EQ(portal.promptsShown(), c.promptsAfterAskingTwice);

        // A new start of the app: nothing known until the desktop was asked, then what it
        // remembers, without a prompt.
        PortalCaptureAuthorization fresh;
        EXPECT_EQ(fresh.status(CaptureMediaType::video), Status::notDetermined) << "status() never waits on the bus";
        ASSERT_TRUE(refreshed(fresh));
        EXPECT_EQ(fresh.status(CaptureMediaType::video), c.freshStatus);
        EXPECT_EQ(askForCamera(fresh), c.freshGranted);
        EXPECT_EQ(portal.promptsShown(), c.promptsAfterAskingFresh);
    }
}

// A change made in the desktop's settings (its privacy page writes the portal's permission
// store) shows at the next refresh, both ways.
TEST(PortalCaptureAuthorizationIntegration, AChangeInTheDesktopsSettingsShowsOnRefresh)
{
    START_PORTAL(pipewire, portal, "grant");
    PortalCaptureAuthorization authorization;
    ASSERT_EQ(askForCamera(authorization), true);
    ASSERT_TRUE(refreshed(authorization));
    EXPECT_EQ(authorization.status(CaptureMediaType::video), Status::authorized);
    const auto setCamera = [](const char* answer) {
        const std::string command = std::string("gdbus call --session --dest ") + PortalCaptureAuthorization::permissionStoreName +
                                    " --object-path " + PortalCaptureAuthorization::permissionStorePath + " --method " +
                                    PortalCaptureAuthorization::permissionStoreName +
                                    ".SetPermission devices true camera '' \"['" + answer + "']\" >/dev/null";
        return std::system(command.c_str()) == 0;
    };
    if (!setCamera("no")) GTEST_SKIP() << "gdbus could not reach the permission store";
    EXPECT_EQ(authorization.status(CaptureMediaType::video), Status::authorized) << "until the next refresh";
    ASSERT_TRUE(refreshed(authorization));
    EXPECT_EQ(authorization.status(CaptureMediaType::video), Status::denied);
    ASSERT_TRUE(setCamera("yes"));
    ASSERT_TRUE(refreshed(authorization));
    EXPECT_EQ(authorization.status(CaptureMediaType::video), Status::authorized);
    EXPECT_EQ(portal.promptsShown(), 1) << "the desktop's settings are read, never asked by a prompt";
}

TEST(PortalCaptureAuthorizationIntegration, APortalThatGoesAwayRefusesOnce)
{
    START_PORTAL(pipewire, portal, "never");
    PortalCaptureAuthorization authorization;
    std::atomic<int> answers = 0;
    auto answer = std::make_shared<std::promise<bool>>();
    authorization.requestAccess(CaptureMediaType::video, [&answers, answer](bool granted) {
        if (++answers == 1) answer->set_value(granted);
    });
    ASSERT_EQ(portal.promptsShown(std::chrono::seconds(30)), 1); // the prompt is up, unanswered
    portal.killPortal();
    auto future = answer->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(authorization.status(CaptureMediaType::video), Status::notDetermined);
    EXPECT_EQ(answers, 1);
}

TEST(PortalCaptureAuthorizationIntegration, ClosingWhileThePromptIsUpRefusesOnceAndThenNothing)
{
    START_PORTAL(pipewire, portal, "never");
    std::atomic<int> answers = 0;
    std::atomic<bool> granted = true;
    {
        PortalCaptureAuthorization authorization;
        authorization.requestAccess(CaptureMediaType::video, [&](bool g) {
            granted = g;
            ++answers;
        });
        ASSERT_EQ(portal.promptsShown(std::chrono::seconds(30)), 1);
        EXPECT_EQ(answers, 0);
    }
    // The connection's thread is gone with the authorization: the answer has run, once.
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(granted);
}

} // namespace
} // namespace velmora
