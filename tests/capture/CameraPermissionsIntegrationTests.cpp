// The start-up permission check of the camera screen against the desktop's real portal.
#include "Velmora/capture/CameraManager.h"
#include "Velmora/platform/portal/PortalCaptureAuthorization.h"

#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>

#include <optional>

namespace velmora {
namespace {

// Each scripted portal answer gets its own PipeWire, portal and defaults file. The camera
// manager's permission request then runs through the real portal authorization, and its result and
// the prompt count are compared with the case.
TEST(CameraPermissionsIntegration, TheDesktopsAnswerDecidesTheStart)
{
    struct Case {
        const char* answer;
        const char* error; // nullptr: both granted
        int prompts;
    };
    const Case cases[] = {
        {"grant", nullptr, 1},
        {"deny", "Camera access denied", 1},
        {"none", nullptr, 0}, // a desktop without a camera portal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        test::PrivatePipeWire pipewire;
        // Checked before failure(), so a machine lacking the programs skips the test while a
        // broken start fails it. The skip leaves the whole test, not just this case.
        if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
        ASSERT_EQ(pipewire.failure(), "");
        test::PrivateDesktopPortal portal(pipewire, c.answer);
        if (portal.missingPrograms()) GTEST_SKIP() << portal.failure();
        ASSERT_EQ(portal.failure(), "");

        test::TemporaryDirectory folder;
        UserDefaults defaults(folder / "defaults.json");
        auto manager = std::make_unique<CameraManager>(CaptureDeviceProvider::shared(), defaults,
                                                       std::make_shared<PortalCaptureAuthorization>());
        std::optional<Result<void>> result;
        manager->requestPermissions([&](Result<void> r) { result = r; });
        // The answer is awaited by running the main queue here, for at most 20 seconds.
        ASSERT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        if (c.error) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().message, c.error);
        } else {
            // The message is evaluated only when the expectation fails, so error() is not read on
            // a success.
            EXPECT_TRUE(*result) << result->error().message;
        }
        // Tells "grant" from "none": both succeed, but only the first prompts.
        EXPECT_EQ(portal.promptsShown(), c.prompts);
        // The manager goes first, then the queue is drained while result and defaults still exist
        // for leftover callbacks.
        manager.reset();
        MainQueue::drain();
    }
}

} // namespace
} // namespace velmora
