// Takes that never jam: the real RecordingController, its recorders and uploads against the
// web-API stand-in. A take stopped while its upload is held by the server does not keep the
// next take from starting; its upload goes on in the background and completes once the
// server lets it, while the screen's snapshot speaks for the latest take.
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/CMAFUploadRecovery.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingController.h"
#include "VelmoraRecording/RecordingCoordinator.h"
#include "VelmoraRecording/RecordingFinisher.h"
#include "base/UserDefaults.h"
#include "tests/VelmoraRecording/ScriptedTransport.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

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

// The software encoder, slow to hand out its last pictures (a busy machine): a take's stop
// then runs on well after it was asked for.
class SlowToFlush final : public VideoCompressionSession {
public:
    static Factory factory()
    {
        return [](const Request& request, OutputHandler output) -> Result<std::unique_ptr<VideoCompressionSession>> {
            auto inner = LibavCompressionSession::factory("")(request, std::move(output));
            if (!inner) return inner.error();
            return std::unique_ptr<VideoCompressionSession>(new SlowToFlush(std::move(*inner)));
        };
    }
    int setProperty(Property key, const Value& value) override { return inner_->setProperty(key, value); }
    int prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    int encodeFrame(const PixelBufferRef& picture, MediaTime pts, bool key) override
    {
        return inner_->encodeFrame(picture, pts, key);
    }
    void completeFrames() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the slowness itself, not a wait
        inner_->completeFrames();
    }
    void invalidate() override { inner_->invalidate(); }
    std::string encoderName() const override { return inner_->encoderName(); }

private:
    explicit SlowToFlush(std::unique_ptr<VideoCompressionSession> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<VideoCompressionSession> inner_;
};

// A local copy held at its end until the test lets it go: a disk slower than anything may
// wait for. A watchdog lets it go after a minute, so a wait on it fails the test rather than
// hanging it.
class CopyGate {
public:
    CopyGate()
        : watchdog_([this] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return open_ || ended_; })) {
                  byWatchdog_ = true;
                  open_ = true;
                  changed_.notify_all();
              }
          })
    {
    }
    ~CopyGate()
    {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        }
        watchdog_.join();
    }
    // Holds the calling thread (the copy's) until the gate opens.
    void hold()
    {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool entered() const
    {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool openedByWatchdog() const
    {
        std::lock_guard lock(mutex_);
        return byWatchdog_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false, byWatchdog_ = false, ended_ = false;
    std::thread watchdog_; // last: it starts once the rest is made
};

// What the controllers handed the finisher is done before the process ends, as the app
// waits for it at its end.
struct FinisherAtExit final : ::testing::Environment {
    void TearDown() override { EXPECT_TRUE(RecordingFinisher::shared().waitUntilFinished(std::chrono::seconds(60))); }
};
[[maybe_unused]] const auto* finisherAtExit = ::testing::AddGlobalTestEnvironment(new FinisherAtExit);

// A controller whose takes go to a studio stand-in of its own and keep their local copies in
// the recordings folder beside the takes, filed under "north/<camera>".
struct StudioWithCopies {
    explicit StudioWithCopies(const std::string& camera)
    {
        velmora::testing::QtTestLoop::install();
        ::setenv("VELMORA_RECORDINGS_ROOT", (home / "KIVO Recordings").c_str(), 1);
        controller = std::make_unique<RecordingController>(defaults, Clock::system(), [this](CMAFRecorder::Options options) {
            options.profile = test::studioProfile();
            options.localCopyDirectory = home / "KIVO Recordings";
            return CMAFRecorder::create(std::move(options));
        });
        RecordingCMAFConfig::setAPIBase(standIn.baseURL() + "/api");
        RecordingCMAFConfig::setSegmentDuration(1.0);
        controller->setRedeemedStreamId("north/" + camera);
    }
    ~StudioWithCopies() { ::unsetenv("VELMORA_RECORDINGS_ROOT"); }

    test::TemporaryDirectory home;
    test::WebAPIStandIn standIn{std::nullopt};
    UserDefaults defaults{home / "defaults.json"};
    std::unique_ptr<RecordingController> controller;
};

std::string fileText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The app's exit ends the controller while a take's stop is still under way and its upload is
// held: nothing of the take may run on past the finisher the controller hands it to (which
// the process waits for before its statics go), and nothing recorded is lost: the end is
// staged and journalled, and the next start finds the take to resume.
TEST(RecordingControllerTakes, ItsEndFinishesTheStopUnderWayAndHandsTheHeldUploadToTheNextStart)
{
    velmora::testing::QtTestLoop::install();
    test::TemporaryDirectory home;
    ::setenv("VELMORA_RECORDINGS_ROOT", (home / "KIVO Recordings").c_str(), 1);
    UserDefaults defaults{home / "defaults.json"};
    defaults.set("kivo_camera_record_local_enabled", false);
    auto transport = std::make_shared<test::ScriptedTransport>(); // answers nothing: every upload is held
    std::weak_ptr<CMAFRecorder> recorder;
    std::filesystem::path staging;
    auto controller = std::make_unique<RecordingController>(defaults, Clock::system(), [&](CMAFRecorder::Options options) {
        options.profile = test::studioProfile();
        options.transport = transport;
        options.sessionFactory = SlowToFlush::factory();
        auto made = CMAFRecorder::create(std::move(options));
        if (made) {
            recorder = *made;
            staging = (*made)->stagingDir();
        }
        return made;
    });
    RecordingCMAFConfig::setAPIBase("http://127.0.0.1:9/api");
    RecordingCMAFConfig::setSegmentDuration(1.0);
    controller->setRedeemedStreamId(std::string("north/Cam_X"));
    ASSERT_TRUE(controller->startTake().ok());
    const std::string participant = controller->identity()->participantId;
    feed(*controller->coordinator(), 45, 0);
    controller->stopTake();
    controller.reset();
    // The finisher ends what the controller handed it; the process waits for it at its end.
    ASSERT_TRUE(RecordingFinisher::shared().waitUntilFinished(std::chrono::seconds(60))) << "the take's end never finished";

    // A report of the recorder's under way on one of its own threads may hold it a moment
    // longer (what it wrote is finished above); then it goes.
    EXPECT_TRUE(test::waitUntil([&] { return recorder.expired(); }, std::chrono::seconds(10)))
        << "the take's recorder outlived its finishing";
    EXPECT_TRUE(std::filesystem::exists(staging / std::string(cmaf::endMarkerName))) << "the take's end was not staged";
    EXPECT_NE(fileText(staging / std::string(cmaf::journalName)).find(cmaf::endMarkerName), std::string::npos)
        << "the end marker is not in the upload journal";
    EXPECT_GE(transport->sent().size(), 1u) << "the upload had begun";
    const auto pending = CMAFUploadRecovery().pendingItems();
    ASSERT_EQ(pending.size(), 1u) << "the next start does not find the take to resume";
    EXPECT_EQ(pending[0].id(), "north/" + participant);
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}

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

// The local copy is written as soon as the take's staging is whole, and the upload is sealed on
// its own time, either first: where the copy went still reaches the snapshot, in the one
// recordings folder beside the take's own.
TEST(RecordingControllerTakes, ASealedTakesLocalCopyIsSaidInTheSnapshot)
{
    StudioWithCopies studio("Cam_L");
    ASSERT_NE(studio.standIn.port(), 0);
    RecordingController& controller = *studio.controller;
    const auto& home = studio.home;
    ASSERT_TRUE(controller.startTake().ok());
    const auto participant = controller.identity()->participantId;
    feed(*controller.coordinator(), 60, 0);
    controller.stopTake();
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil(
        [&] { return controller.run().localCopyPath || controller.run().localCopyError; }, std::chrono::seconds(120)))
        << "no word of the local copy";
    ASSERT_TRUE(controller.run().localCopyPath) << *controller.run().localCopyError;
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil([&] { return controller.run().isFinalized; },
                                                       std::chrono::seconds(120)))
        << "the take was never sealed";
    const std::filesystem::path copy = *controller.run().localCopyPath;
    EXPECT_EQ(copy, home / "KIVO Recordings" / (participant + ".mp4"));
    EXPECT_TRUE(std::filesystem::exists(copy));
}

// The app's exit ends the controller while a finished take's local copy is still being
// written: the main thread goes on at once (it never waits on a disk), the finisher finishes
// the copy, and the copy is said in the log though no controller is left to show it.
TEST(RecordingControllerTakes, ItsEndLeavesALocalCopyBeingWrittenToTheFinisher)
{
    velmora::testing::QtTestLoop::install();
    test::LogCapture logs;
    test::TemporaryDirectory home;
    test::WebAPIStandIn standIn{std::nullopt};
    ASSERT_NE(standIn.port(), 0);
    ::setenv("VELMORA_RECORDINGS_ROOT", (home / "KIVO Recordings").c_str(), 1);
    UserDefaults defaults{home / "defaults.json"};
    std::weak_ptr<CMAFRecorder> recorder;
    auto controller = std::make_unique<RecordingController>(defaults, Clock::system(), [&](CMAFRecorder::Options options) {
        options.profile = test::studioProfile();
        options.localCopyDirectory = home / "KIVO Recordings";
        auto made = CMAFRecorder::create(std::move(options));
        if (made) recorder = *made;
        return made;
    });
    RecordingCMAFConfig::setAPIBase(standIn.baseURL() + "/api");
    RecordingCMAFConfig::setSegmentDuration(1.0);
    controller->setRedeemedStreamId(std::string("north/Cam_W"));
    ASSERT_TRUE(controller->startTake().ok());
    const auto participant = controller->identity()->participantId;
    auto gate = std::make_shared<CopyGate>();
    {
        auto held = recorder.lock();
        ASSERT_TRUE(held);
        held->onLocalCopyReady = [gate, ready = held->onLocalCopyReady](const std::filesystem::path& file) {
            gate->hold();
            ready(file);
        };
        held->onLocalCopyFailed = [gate, failed = held->onLocalCopyFailed](const std::string& text) {
            gate->hold();
            failed(text);
        };
    }
    feed(*controller->coordinator(), 60, 0);
    controller->stopTake();
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil([&] { return gate->entered(); }, std::chrono::seconds(120)))
        << "the local copy was never written";

    controller.reset();
    EXPECT_FALSE(gate->openedByWatchdog()) << "the controller's end waited for the local copy";
    gate->open();
    ASSERT_TRUE(RecordingFinisher::shared().waitUntilFinished(std::chrono::seconds(60))) << "the copy never finished";
    const auto copy = home / "KIVO Recordings" / (participant + ".mp4");
    EXPECT_TRUE(std::filesystem::exists(copy)) << copy;
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[RecordingController] local copy written: " + copy.string()), lines.end())
        << "the finished copy was not said";
    // A report of the recorder's under way on one of its own threads may hold it a moment
    // longer (what it wrote is finished above); then it goes.
    EXPECT_TRUE(test::waitUntil([&] { return recorder.expired(); }, std::chrono::seconds(10)))
        << "the take's recorder outlived its finishing";
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}

// A take stopped before its first picture fragment and followed at once by the next: the
// empty one ends quietly in the background (never listed as an earlier upload once it has
// said so, never an error), and the running take's snapshot is left alone.
TEST(RecordingControllerTakes, AnEmptyTakeFollowedAtOnceLeavesTheNextTakeAlone)
{
    test::LogCapture logs;
    StudioWithCopies studio("Cam_E");
    ASSERT_NE(studio.standIn.port(), 0);
    RecordingController& controller = *studio.controller;
    auto& standIn = studio.standIn;
    auto& sink = *controller.coordinator();

    ASSERT_TRUE(controller.startTake().ok());
    const auto empty = controller.identity()->participantId;
    controller.stopTake();
    ASSERT_TRUE(controller.startTake().ok());
    const auto next = controller.identity()->participantId;
    ASSERT_NE(next, empty);
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil([&] { return controller.uploadingInBackground() == 0; },
                                                       std::chrono::seconds(60)))
        << "the empty take was never let go";
    EXPECT_TRUE(controller.run().backgroundUploads.empty());
    EXPECT_EQ(controller.run().phase, RecordingPhase::recording);
    EXPECT_EQ(controller.run().displayName, "Cam_E");
    EXPECT_FALSE(controller.run().lastError);
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[RecordingController] take ended before its first fragment, nothing kept: north/" + empty),
              lines.end());

    feed(sink, 60, 0);
    controller.stopTake();
    // The copy and the seal come in either order.
    ASSERT_TRUE(velmora::testing::QtTestLoop::runUntil(
        [&] { return controller.run().localCopyPath.has_value() && controller.run().isFinalized; },
        std::chrono::seconds(120)))
        << "the next take's copy: " << controller.run().localCopyError.value_or("none")
        << ", sealed: " << controller.run().isFinalized;
    EXPECT_FALSE(controller.run().localCopyError);
    EXPECT_TRUE(standIn.studio().putOrder("north", empty).empty()) << "the studio heard of the empty take";
    EXPECT_EQ(standIn.studio().files("north", next).count("_ended"), 1u);
}
