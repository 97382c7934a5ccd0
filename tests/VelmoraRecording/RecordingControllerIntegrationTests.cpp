// Takes that never jam: the real RecordingController, its recorders and uploads against the
// web-API stand-in. A take stopped while its upload is held by the server does not keep the
// next take from starting; its upload goes on in the background and completes once the
// server lets it, while the screen's snapshot speaks for the latest take.
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingController.h"
#include "VelmoraRecording/RecordingCoordinator.h"
#include "base/UserDefaults.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// One second of pictures and sound from `from` (in frames at 30 fps) through the sink.
void feed(RecordingCoordinator& sink, int frames, int from)
{
    for (int i = from; i < from + frames; ++i) {
        SampleTiming timing;
        timing.presentationTimeStamp = MediaTime(1000 + i, 30);
        sink.appendVideo(SampleBuffer::makeImage(test::movingPattern(320, 240, PixelFormat::nv12VideoRange, i), timing));
        sink.appendAudio(test::toneBlock(std::int64_t(i) * 1600, 1600, MediaTime(1000, 30)));
    }
}

} // namespace

TEST(RecordingControllerTakes, AStoppedTakesHeldUploadNeverKeepsTheNextTakeFromStarting)
{
    velmora::testing::QtTestLoop::install();
    test::TemporaryDirectory home;
    test::WebAPIStandIn standIn{std::nullopt};
    ASSERT_NE(standIn.port(), 0);
    ::setenv("VELMORA_RECORDINGS_ROOT", (home / "KIVO Recordings").c_str(), 1);
    UserDefaults defaults{home / "defaults.json"};
    defaults.set("kivo_camera_record_local_enabled", false);
    RecordingController controller(defaults, Clock::system(), [](CMAFRecorder::Options options) {
        options.profile = test::studioProfile();
        return CMAFRecorder::create(std::move(options));
    });
    RecordingCMAFConfig::setAPIBase(standIn.baseURL() + "/api");
    RecordingCMAFConfig::setSegmentDuration(1.0);
    controller.setRedeemedStreamId(std::string("north/Cam_T"));
    auto& sink = *controller.coordinator();

    ASSERT_TRUE(controller.startTake().ok());
    const auto first = controller.identity()->participantId;
    standIn.studio().holdTake(first, true);
    feed(sink, 60, 0);
    controller.stopTake();

    // The next take starts at once, while the first take's upload is held.
    const auto second = controller.startTake();
    ASSERT_TRUE(second.ok()) << second.error().message;
    ASSERT_NE(controller.identity()->participantId, first);
    const auto secondId = controller.identity()->participantId;
    // The screen lists the held take's upload beside the running one.
    ASSERT_EQ(controller.run().backgroundUploads.size(), 1u);
    EXPECT_EQ(controller.run().backgroundUploads[0].displayName, "Cam_T");
    feed(sink, 60, 60);
    controller.stopTake();
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil([&] { return controller.run().isFinalized; }, std::chrono::seconds(60)))
        << "the second take is sealed: " << standIn.studio().files("north", secondId).size() << " files up, "
        << controller.run().uploadedChunks << " of " << controller.run().recordedChunks << " confirmed, error "
        << controller.run().lastError.value_or("none");
    EXPECT_EQ(standIn.studio().files("north", secondId).count("_ended"), 1u);
    EXPECT_EQ(standIn.studio().files("north", first).count("_ended"), 0u) << "the first take is still held";
    EXPECT_EQ(controller.uploadingInBackground(), 1u);
    ASSERT_EQ(controller.run().backgroundUploads.size(), 1u);
    const BackgroundUpload heldUpload = controller.run().backgroundUploads[0];
    EXPECT_GT(heldUpload.recordedChunks, 0);
    EXPECT_LT(heldUpload.uploadedChunks, heldUpload.recordedChunks) << "its progress shows it held";

    // Released, the first take's upload completes in the background; the snapshot still
    // speaks for the second take.
    auto snapshot = controller.run();
    standIn.studio().holdTake(first, false);
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil([&] { return controller.uploadingInBackground() == 0; }, std::chrono::seconds(120)));
    const auto held = standIn.studio().files("north", first);
    EXPECT_EQ(held.count("_ended"), 1u);
    EXPECT_GE(held.size(), 5u); // both init segments, fragments of each track, the end marker
    EXPECT_TRUE(controller.run().backgroundUploads.empty()) << "a finished upload leaves the list";
    snapshot.backgroundUploads.clear();
    EXPECT_EQ(controller.run(), snapshot);
    EXPECT_FALSE(controller.run().isIncomplete);
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}

// The local copy is written after the upload is confirmed, when the controller has already let
// the take's recorder go: where it went still reaches the snapshot, in the one recordings
// folder beside the take's own.
TEST(RecordingControllerTakes, ASealedTakesLocalCopyIsSaidInTheSnapshot)
{
    velmora::testing::QtTestLoop::install();
    test::TemporaryDirectory home;
    test::WebAPIStandIn standIn{std::nullopt};
    ASSERT_NE(standIn.port(), 0);
    ::setenv("VELMORA_RECORDINGS_ROOT", (home / "KIVO Recordings").c_str(), 1);
    UserDefaults defaults{home / "defaults.json"};
    RecordingController controller(defaults, Clock::system(), [&](CMAFRecorder::Options options) {
        options.profile = test::studioProfile();
        options.localCopyDirectory = home / "KIVO Recordings";
        return CMAFRecorder::create(std::move(options));
    });
    RecordingCMAFConfig::setAPIBase(standIn.baseURL() + "/api");
    RecordingCMAFConfig::setSegmentDuration(1.0);
    controller.setRedeemedStreamId(std::string("north/Cam_L"));
    ASSERT_TRUE(controller.startTake().ok());
    const auto participant = controller.identity()->participantId;
    feed(*controller.coordinator(), 60, 0);
    controller.stopTake();
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil(
        [&] { return controller.run().localCopyPath || controller.run().localCopyError; }, std::chrono::seconds(120)))
        << "no word of the local copy";
    ASSERT_TRUE(controller.run().localCopyPath) << *controller.run().localCopyError;
    const std::filesystem::path copy = *controller.run().localCopyPath;
    EXPECT_EQ(copy, home / "KIVO Recordings" / (participant + ".mp4"));
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_TRUE(controller.run().isFinalized);
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}
