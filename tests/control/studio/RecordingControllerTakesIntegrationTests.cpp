// The camera controller's studio takes over the real RecordingController and the web-API
// stand-in's studio endpoints: at start-up finished staging is swept and the interrupted
// takes are uploaded whole (and sealed), once, each to the studio and address its record
// names (an earlier run's web API may have had another port), their progress and seal in the
// controller's snapshot; a take is filed under the
// camera's studio and camera.
#include "Velmora/control/studio/RecordingControllerTakes.h"

#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "VelmoraRecording/RecordingCoordinator.h"
#include "base/MainQueue.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/control/StudioTakesRig.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora {
namespace {

class RecordingControllerTakesIntegration : public ::testing::Test, protected test::StudioTakesRig {
protected:
    void SetUp() override
    {
        testing::QtTestLoop::install();
        MainQueue::drain();
        ASSERT_NE(standIn.port(), 0);
    }
    void TearDown() override { stopStudio(); }
    // A camera take's staging folder as a run left it: its record and `files`.
    std::filesystem::path stage(const std::string& slug, const std::string& participant,
                                const std::vector<std::string>& files, std::optional<std::string> apiBase = {})
    {
        const CMAFRecoveryItem item{slug, participant, apiBase.value_or(api()), CMAFRecoveryItem::Staging::camera};
        const auto folder = root() / slug / participant / CMAFRecoveryItem::folderName(item.staging);
        std::filesystem::create_directories(folder);
        test::writeText(folder / "recovery.json", item.encode());
        for (const auto& f : files) test::writeText(folder / f, "bytes of " + participant + "/" + f);
        return folder;
    }
    // Lets the finisher's look-ups end, then runs the resumes they posted to the main queue.
    void settleResumes()
    {
        ASSERT_TRUE(RecordingFinisher::shared().waitUntilFinished(std::chrono::seconds(30)));
        bool reached = false;
        MainQueue::post([&reached] { reached = true; });
        ASSERT_TRUE(testing::QtTestLoop::runUntil([&] { return reached; }, std::chrono::seconds(30)));
    }
    // The controller with the studio recording, as the app makes it.
    void start(RecordingController::RecorderFactory factory = {}) { startStudio(std::move(factory)); }

    test::LogCapture logs;
};

TEST_F(RecordingControllerTakesIntegration, InterruptedTakesAreUploadedWholeOnceWhereTheyWereGoing)
{
    // An earlier run's studio, on another address than this run's.
    test::WebAPIStandIn earlier{std::nullopt};
    ASSERT_NE(earlier.port(), 0);
    const std::vector<std::string> staged{"video_init.mp4", "video_00000_2000.m4s", "audio_init.mp4"};
    stage("acme", "Cam_A-1", staged);
    stage("other", "Cam_B-1", staged, earlier.baseURL() + "/api");
    // An upload that completed two days ago: only its folder is left.
    const auto done = stage("acme", "Cam_A-0", {});
    test::writeText(done / "upload-journal.json",
                    R"([{"name":"_ended","isInit":false,"confirmed":true,"attempts":0,"firstSeen":1,"byteSize":0}])");
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& entry : std::filesystem::directory_iterator(done)) std::filesystem::last_write_time(entry, old);
    std::filesystem::last_write_time(done, old);

    start();
    EXPECT_FALSE(std::filesystem::exists(done)) << "finished staging is swept at start-up";
    EXPECT_TRUE(std::filesystem::exists(root() / "acme" / "Cam_A-1")) << "an interrupted take is never swept";
    EXPECT_EQ(capture->recordingSink.lock(), recording->coordinator());

    controller->updateSharedSession(std::string("acme/Cam_A"), true);
    // Found on the finisher's thread, resumed on the main queue.
    ASSERT_TRUE(testing::QtTestLoop::runUntil([&] { return takes->resumedTakes().size() == 2; }, std::chrono::seconds(30)))
        << "the interrupted takes were never resumed";
    ASSERT_TRUE(testing::QtTestLoop::runUntil(
        [&] { return standIn.studio().files("acme", "Cam_A-1").count("_ended") == 1; }, std::chrono::seconds(30)))
        << "the camera take is sealed once its staged files are up";
    const auto held = standIn.studio().files("acme", "Cam_A-1");
    for (const auto& f : staged) {
        ASSERT_EQ(held.count(f), 1u) << f;
        EXPECT_EQ(held.at(f), "bytes of Cam_A-1/" + f) << "byte for byte what was staged";
    }
    ASSERT_TRUE(testing::QtTestLoop::runUntil(
        [&] { return earlier.studio().files("other", "Cam_B-1").count("_ended") == 1; }, std::chrono::seconds(30)))
        << "a take of another studio and address goes where its record says";
    EXPECT_EQ(earlier.studio().files("other", "Cam_B-1").size(), staged.size() + 1);
    EXPECT_TRUE(standIn.studio().files("other", "Cam_B-1").empty()) << "never to this run's address";
    EXPECT_TRUE(earlier.studio().files("acme", "Cam_A-1").empty());
    EXPECT_EQ(takes->resumedTakes(), (std::vector<std::string>{"acme/Cam_A-1", "other/Cam_B-1"}));
    // Their progress and seal reach the snapshot the camera screen shows.
    const auto& resumed = recording->run().resumedUploads;
    ASSERT_TRUE(testing::QtTestLoop::runUntil([&] {
        return resumed.size() == 2 && resumed[0].isSealed && resumed[1].isSealed;
    }, std::chrono::seconds(30))) << "the resumed uploads never showed sealed";
    for (const ResumedUpload& upload : resumed) {
        EXPECT_EQ(upload.uploadedChunks, std::int64_t(staged.size() + 1)) << upload.take << ": its files and the end marker";
        EXPECT_EQ(upload.recordedChunks, upload.uploadedChunks) << upload.take;
        EXPECT_FALSE(upload.isIncomplete || upload.failure) << upload.take;
    }

    controller->setRedeemedStreamId(std::string("acme/Cam_A"));
    settleResumes();
    EXPECT_EQ(takes->resumedTakes().size(), 2u) << "resumed once per run";
}

// At start-up the GUI thread read the staging folders, making and joining a look-up's queue on
// the way. The look-up now runs on the finisher's thread: the call returns while that thread
// is busy, having read nothing, and the takes found are resumed on the main queue after it.
TEST_F(RecordingControllerTakesIntegration, InterruptedTakesAreLookedForOffTheCallersThread)
{
    stage("acme", "Cam_A-1", {"video_init.mp4", "video_00000_2000.m4s"});
    start();
    std::promise<void> entered, release;
    RecordingFinisher::shared().hand([&entered, go = release.get_future()] {
        entered.set_value();
        go.wait();
    });
    entered.get_future().wait(); // the finisher's thread is busy
    takes->resumeInterruptedTakes();
    EXPECT_TRUE(takes->resumedTakes().empty()) << "the staging folders were read on the caller's thread";
    MainQueue::drain();
    EXPECT_TRUE(takes->resumedTakes().empty());
    release.set_value();
    settleResumes();
    EXPECT_EQ(takes->resumedTakes(), std::vector<std::string>{"acme/Cam_A-1"});
}

// At start-up the main thread read and checked every staged fragment of an interrupted take
// (600 MB staged: about 3 s of a frozen window). The check now runs on a worker queue: the
// call returns at once, the main queue goes on and the take plate's snapshot says how far the
// check got; the upload starts on the main thread once the check is done, and is sealed.
TEST_F(RecordingControllerTakesIntegration, AnInterruptedTakeIsCheckedOffTheMainThreadWithItsProgressShown)
{
    const std::vector<std::string> staged{"video_init.mp4", "video_00000_2000.m4s", "video_00001_2000.m4s"};
    stage("acme", "Cam_A-1", staged);
    start();
    std::promise<std::thread::id> entered;
    auto checkThread = entered.get_future();
    std::promise<void> release;
    recording->checkStaging = [&entered, go = release.get_future().share()](
                                  const CMAFRecoveryItem& item, const CMAFUploadRecovery::CheckProgress& progress) {
        return CMAFUploadRecovery::check(item, [&](std::size_t checked, std::size_t total) {
            const bool goOn = progress(checked, total);
            if (checked == 1) {
                entered.set_value(std::this_thread::get_id());
                go.wait();
            }
            return goOn;
        });
    };
    const auto pending = CMAFUploadRecovery().pendingItems();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(recording->resumeInterruptedTakes(pending).size(), 1u);
    ASSERT_EQ(checkThread.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(checkThread.get(), std::this_thread::get_id()) << "the fragments were read on the main thread";

    const auto& resumed = recording->run().resumedUploads;
    ASSERT_EQ(resumed.size(), 1u);
    ASSERT_TRUE(testing::QtTestLoop::runUntil([&] { return resumed[0].checkedFragments == 1; }, std::chrono::seconds(30)))
        << "the check's progress never reached the main queue";
    EXPECT_TRUE(resumed[0].isChecking);
    EXPECT_EQ(resumed[0].stagedFragments, 2);
    EXPECT_TRUE(standIn.studio().files("acme", "Cam_A-1").empty()) << "sent before its check ended";

    release.set_value();
    ASSERT_TRUE(testing::QtTestLoop::runUntil([&] { return resumed[0].isSealed; }, std::chrono::seconds(30)))
        << "the checked take was never uploaded whole";
    EXPECT_FALSE(resumed[0].isChecking || resumed[0].failure);
    const auto held = standIn.studio().files("acme", "Cam_A-1");
    EXPECT_EQ(held.size(), staged.size() + 1) << "its files and the end marker";
    for (const auto& f : staged) EXPECT_EQ(held.count(f), 1u) << f;
}

TEST_F(RecordingControllerTakesIntegration, ATakeIsFiledUnderTheCamerasStudioAndCamera)
{
    std::vector<CMAFRecorder::Options> made;
    start([&](CMAFRecorder::Options options) -> Result<std::shared_ptr<CMAFRecorder>> {
        made.push_back(options);
        return Error{"Test", 1, "No encoder here."};
    });
    controller->updateSharedSession(std::string("acme/Cam_A"), true);
    capture->state.isRecording = true;
    controller->applyCaptureState(capture->state);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].slug, "acme");
    EXPECT_EQ(made[0].participantId.rfind("Cam_A-", 0), 0u) << made[0].participantId;
    EXPECT_EQ(recording->run().lastError, std::optional<std::string>("No encoder here."));
    EXPECT_EQ(recording->run().phase, RecordingPhase::idle);
}

// The record key called startTake directly and skipped the runner's rule: in a session with
// no studio (no stream id, or one of a single piece) a take was filed under a made-up studio
// and uploaded there. The same rule now holds for the key and for an operator's recording: no
// take, no recorder made, no refusal said (the camera records on its own).
TEST_F(RecordingControllerTakesIntegration, NoTakeStartsInASessionWithoutAStudio)
{
    std::vector<CMAFRecorder::Options> made;
    start([&](CMAFRecorder::Options options) -> Result<std::shared_ptr<CMAFRecorder>> {
        made.push_back(options);
        return Error{"Test", 1, "No encoder here."};
    });
    for (const std::optional<std::string>& streamId : {std::optional<std::string>(), std::optional<std::string>("solo")}) {
        SCOPED_TRACE(streamId.value_or("none"));
        takes->setRedeemedStreamId(streamId);
        EXPECT_FALSE(takes->startTake()) << "the key";
        EXPECT_EQ(takes->startRefusal(), std::nullopt);
        controller->updateSharedSession(streamId, true);
        capture->state.isRecording = true;
        controller->applyCaptureState(capture->state);
        capture->state.isRecording = false;
        controller->applyCaptureState(capture->state);
    }
    EXPECT_TRUE(made.empty()) << "a take was made for " << made.front().slug;
    takes->setRedeemedStreamId(std::string("acme/Cam_A"));
    EXPECT_FALSE(takes->startTake()) << "the test's recorder fails";
    EXPECT_EQ(made.size(), 1u) << "a studio session's take is tried";
}

} // namespace
} // namespace velmora
