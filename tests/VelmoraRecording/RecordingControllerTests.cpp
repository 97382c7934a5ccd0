// The recording controller: the take's identity, the slug rule, health and errors in the
// snapshot, and what a take is started with.
#include "VelmoraRecording/RecordingCoordinator.h"
#include "VelmoraRecording/RecordingController.h"
#include "VelmoraRecording/RecordingFinisher.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// Each test gets a fresh temporary folder, defaults file and clock. The default recorder factory
// refuses to start, so a test can call startTake and read the options it built without an encoder.
class Controller : public ::testing::Test {
protected:
    Controller() { clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000123))); }
    // What a controller handed its finisher is done before the test's folder goes.
    ~Controller() override { RecordingFinisher::shared().waitUntilFinished(std::chrono::seconds(60)); }
    std::unique_ptr<RecordingController> make(RecordingController::RecorderFactory factory = {})
    {
        if (!factory)
            factory = [this](CMAFRecorder::Options o) -> Result<std::shared_ptr<CMAFRecorder>> {
                started.push_back(o);
                return Error{"Test", 1, "no encoder here"};
            };
        return std::make_unique<RecordingController>(defaults, clock, factory);
    }

    test::TemporaryDirectory dir;
    // Built from dir, so dir has to be declared first; destruction runs in reverse, which removes
    // the folder after the defaults are gone.
    UserDefaults defaults{dir / "defaults.json"};
    TestClock clock;
    std::vector<CMAFRecorder::Options> started;
};

} // namespace

TEST_F(Controller, IdentityFromTheStreamIdOrTheStoredNames)
{
    struct Row {
        std::optional<std::string> streamId;
        std::optional<std::string> session, camera;
        const char* slug;
        const char* base;
        const char* display;
    };
    for (const Row& row : {
             // A stream id is split at its slashes: the first piece is the slug and the last the
             // camera, both with their case kept, so "kivo-camera/acme/cam-a/live" gives
             // "kivo-camera" and "live". A single piece fills both. Stored names are slugged
             // instead, and "  My Cam!" is trimmed to "My Cam!" for display.
             Row{"North/Cam_A", {}, {}, "North", "Cam_A", "Cam_A"},
             Row{"kivo-camera/acme/cam-a/live", {}, {}, "kivo-camera", "live", "live"},
             Row{"Solo", {}, {}, "Solo", "Solo", "Solo"},
             Row{"", {}, {}, "iphone", "iphone", "iphone"},
             Row{"///", {}, {}, "iphone", "iphone", "iphone"},
             Row{std::nullopt, {}, {}, "iphone", "iphone", "iphone"},
             Row{std::nullopt, "Studio 7", "  My Cam!", "studio-7", "my-cam", "My Cam!"},
             Row{"../cam", "Studio 7", "Cam", "studio-7", "cam", "Cam"}, // never a folder outside the root
         }) {
        SCOPED_TRACE(row.streamId.value_or("(none)"));
        // The rows share one defaults store, so an absent name is removed to keep an earlier row's
        // value from leaking in.
        if (row.session) defaults.set("kivo_camera_session", *row.session);
        else defaults.removeObject("kivo_camera_session");
        if (row.camera) defaults.set("kivo_camera_camera", *row.camera);
        else defaults.removeObject("kivo_camera_camera");
        auto controller = make();
        controller->setRedeemedStreamId(row.streamId);
        const auto id = controller->makeIdentity();
        EXPECT_EQ(id.slug, row.slug);
        EXPECT_EQ(id.baseParticipantId, row.base);
        EXPECT_EQ(id.displayName, row.display);
        EXPECT_EQ(id.participantId, std::string(row.base) + "-1765000000123");
        EXPECT_EQ(id.startedAtMs, 1765000000123);
    }
}

TEST_F(Controller, SlugRule)
{
    // Letters are lowered, a run of characters other than a-z and 0-9 becomes one hyphen, and
    // hyphens at the ends go: "--A__b--" gives "a-b". In "Ünïcode Cam" the Ü falls away at the
    // start and the ï turns into a hyphen. When nothing is left the fallback is returned.
    const std::pair<const char*, const char*> rows[] = {
        {"--A__b--", "a-b"}, {"!!!", "fb"}, {"Studio 7", "studio-7"}, {"Ünïcode Cam", "n-code-cam"}, {"", "fb"}};
    for (auto [text, slug] : rows) EXPECT_EQ(RecordingController::slug(text, "fb"), slug) << text;
    // Seventy characters are cut to the limit of 64.
    EXPECT_EQ(RecordingController::slug(std::string(70, 'a'), "fb"), std::string(64, 'a'));
}

TEST_F(Controller, TheWatchLinkIsPublishedWhileIdleAndKeptDuringATake)
{
    auto controller = make();
    int changes = 0;
    controller->onRunChanged = [&] { ++changes; };
    controller->setRedeemedStreamId("North/Cam_A");
    const auto watch = controller->run().watchURL;
    ASSERT_TRUE(watch);
    EXPECT_EQ(*watch, RecordingController::studioBaseURL() + "/watch/North/Cam_A-1765000000123");
    const int before = changes;
    controller->setRedeemedStreamId("North/Cam_A");
    EXPECT_EQ(changes, before);
    // The pending identity is reused by the take while the names stay the same.
    clock.setWallNow(clock.wallNow() + std::chrono::seconds(5));
    // A fresh identity would end in 1765000005123 after the five seconds; the old stamp shows that
    // a link handed out before the take still names it.
    EXPECT_EQ(controller->resolveIdentity().participantId, "Cam_A-1765000000123");
}

TEST_F(Controller, HealthAndErrorsInTheSnapshot)
{
    test::LogCapture log;
    auto controller = make();
    RecordingHealth h;
    // Recorded chunks are confirmed plus pending, 3 + 2 = 5; the retrying one is not added again.
    h.confirmed = 3;
    h.pending = 2;
    h.retrying = 1;
    // Shown as 12s: the age is cut to whole seconds, not rounded.
    h.oldestPendingSeconds = 12.9;
    h.allConfirmed = false;
    controller->applyHealth(h);
    EXPECT_EQ(controller->run().recordedChunks, 5);
    EXPECT_EQ(controller->run().uploadedChunks, 3);
    // The expected total stays unset until emission is complete, since more chunks may still come.
    EXPECT_FALSE(controller->run().expectedChunks);
    EXPECT_FALSE(controller->run().isFinalized);
    EXPECT_EQ(controller->run().lastError, std::string("Retrying upload — nothing is lost (12s)"));

    RecordingHealth done;
    done.confirmed = 10;
    done.allConfirmed = true;
    done.emissionComplete = true;
    controller->applyHealth(done);
    // Applied twice because a repeated report must not log the sealed line again.
    controller->applyHealth(done);
    EXPECT_EQ(controller->run().expectedChunks, 10);
    EXPECT_TRUE(controller->run().isFinalized);
    EXPECT_FALSE(controller->run().lastError);
    int sealedLines = 0;
    for (const auto& line : log.lines()) sealedLines += line.rfind("[RecordingController] SEALED ", 0) == 0;
    EXPECT_EQ(sealedLines, 1);

    controller->applyRecorderError("Failed to stage fragment video_00003_2000.m4s: No space left on device");
    // A good health report clears the upload retry message above, but must leave an error from the
    // recorder in place.
    controller->applyHealth(done);
    EXPECT_EQ(controller->run().lastError, std::string("Failed to stage fragment video_00003_2000.m4s: No space left on device"));
}

TEST_F(Controller, AnIncompleteTakeIsNeverFinalised)
{
    auto controller = make();
    RecordingHealth h;
    h.confirmed = 7;
    h.allConfirmed = true;
    h.emissionComplete = true;
    // The flags are those of a finished take apart from this one, which alone has to hold back
    // isFinalized. The expected count is still set, as emission has ended.
    h.incomplete = true;
    controller->applyHealth(h);
    EXPECT_FALSE(controller->run().isFinalized);
    EXPECT_TRUE(controller->run().isIncomplete) << "sealed as incomplete";
    EXPECT_EQ(controller->run().expectedChunks, 7);
}

TEST_F(Controller, TakesUseTheStoredQualityAndLocalCopySwitch)
{
    struct Row {
        std::optional<std::string> quality;
        std::optional<bool> local;
        std::int64_t bitrate;
        bool keepLocal;
    };
    // "safe" lowers the bitrate to 5,000,000, while an unset quality and "standard" both take the
    // 8,000,000 of "hd". The local copy is on unless the switch is stored as false.
    for (const Row& row : {Row{std::nullopt, std::nullopt, 8'000'000, true}, Row{"hd", false, 8'000'000, false},
                           Row{"safe", true, 5'000'000, true}, Row{"standard", std::nullopt, 8'000'000, true}}) {
        if (row.quality) defaults.set("kivo_camera_record_quality", *row.quality);
        else defaults.removeObject("kivo_camera_record_quality");
        if (row.local) defaults.set("kivo_camera_record_local_enabled", *row.local);
        else defaults.removeObject("kivo_camera_record_local_enabled");
        // Cleared so that the size check below counts this row's start alone.
        started.clear();
        auto controller = make();
        EXPECT_EQ(controller->recordingQualityRaw(), row.quality.value_or("hd")); // read as stored
        controller->setRedeemedStreamId("North/Cam_A");
        // The start fails in the fixture's factory, after the options were built; the controller
        // must then be idle and show the factory's message.
        EXPECT_FALSE(controller->startTake().ok());
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].profile.bitrate, row.bitrate);
        EXPECT_EQ(started[0].keepLocalCopy, row.keepLocal);
        EXPECT_EQ(started[0].slug, "North");
        EXPECT_EQ(started[0].participantId, "Cam_A-1765000000123");
        EXPECT_EQ(controller->run().phase, RecordingPhase::idle);
        EXPECT_EQ(controller->run().lastError, std::string("no encoder here"));
    }
}

TEST_F(Controller, RecorderCallbacksReachTheSnapshotOnTheMainThread)
{
    auto controller = make();
    auto coordinator = controller->coordinator();
    RecordingHealth h;
    h.confirmed = 2;
    h.pending = 1;
    h.allConfirmed = false;
    // A separate thread stands in for the recorder's. Joining it before the checks means the
    // callbacks have returned, so a snapshot that is still unchanged shows the work was queued for
    // the main thread.
    std::thread([&] {
        coordinator->onFirstSegment();
        coordinator->onHealth(0, h); // no take began: the latest is number 0
        coordinator->onError("CMAF writer failed");
    }).join();
    EXPECT_FALSE(controller->run().localSafe);
    MainQueue::drain();
    EXPECT_TRUE(controller->run().localSafe);
    EXPECT_EQ(controller->run().recordedChunks, 3);
    EXPECT_EQ(controller->run().lastError, std::string("CMAF writer failed"));
    // The sink drops buffers while no take runs.
    EXPECT_FALSE(coordinator->isRunning());
    coordinator->appendVideo(nullptr);
}

// The local copy's outcome, of whichever take, reaches the snapshot: where it was written, or
// why it was not (the later report replaces the earlier).
TEST_F(Controller, LocalCopyOutcomesReachTheSnapshot)
{
    auto controller = make();
    auto coordinator = controller->coordinator();
    ASSERT_TRUE(coordinator->onLocalCopyReady);
    ASSERT_TRUE(coordinator->onLocalCopyFailed);
    // Take numbers 1 and 2 are used though no take was started here, so the outcome is not tied to
    // a running one.
    std::thread([&] { coordinator->onLocalCopyReady(1, "/videos/KIVO Recordings/cam-1.mp4"); }).join();
    EXPECT_FALSE(controller->run().localCopyPath) << "applied on the main thread only";
    MainQueue::drain();
    EXPECT_EQ(controller->run().localCopyPath, std::string("/videos/KIVO Recordings/cam-1.mp4"));
    EXPECT_FALSE(controller->run().localCopyError);
    std::thread([&] { coordinator->onLocalCopyFailed(2, "Not enough disk space on Data"); }).join();
    MainQueue::drain();
    // A failure also clears the path left by the earlier success, so the snapshot does not show
    // both.
    EXPECT_FALSE(controller->run().localCopyPath);
    EXPECT_EQ(controller->run().localCopyError, std::string("Not enough disk space on Data"));
}
