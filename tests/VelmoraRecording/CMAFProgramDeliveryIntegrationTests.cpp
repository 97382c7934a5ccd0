// A program delivery against the web-API stand-in: its recovery record, upload paths, the
// seal and completion, and the seal's failure.
#include "VelmoraRecording/CMAFProgramDelivery.h"
#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

class ProgramDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora::testing::QtTestLoop::install();
        ::setenv("VELMORA_RECORDINGS_ROOT", (home / "KIVO Recordings").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("VELMORA_RECORDINGS_ROOT"); }
    std::vector<std::uint8_t> pcm(int frames)
    {
        auto block = test::toneBlock(0, frames, MediaTime::zero());
        return block->pcm()->data;
    }

    test::TemporaryDirectory home;
    test::WebAPIStandIn standIn{std::nullopt};
};

} // namespace

TEST_F(ProgramDelivery, DeliversSealsAndCompletesOnce)
{
    const std::string api = standIn.baseURL() + "/api";
    auto made = CMAFProgramDelivery::create(api, "s", "creator-1", 128000, 1.0);
    ASSERT_TRUE(made.ok());
    auto delivery = *made;
    // The recovery record is in place before any sample.
    const auto record = CMAFRecoveryItem::decode(test::readText(delivery->stagingDirectory() / "recovery.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (CMAFRecoveryItem{"s", "creator-1", api}));
    EXPECT_EQ(delivery->downloadURL(), api + "/recording/s/cmaf/creator-1/download.mp4");

    std::atomic<int> completions{0}, firsts{0};
    std::mutex mutex;
    std::vector<std::string> errors;
    delivery->onComplete = [&] { ++completions; };
    delivery->onFirstSegment = [&] { ++firsts; };
    delivery->onError = [&](const std::string& e) {
        std::lock_guard lock(mutex);
        errors.push_back(e);
    };
    const auto samples = test::encodedSamples(90);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        delivery->appendVideo(samples[i]);
        delivery->appendAudio(pcm(1600), MediaTime(1000, 30) + MediaTime(std::int64_t(i) * 1600, 48000), 48000.0, 2);
    }
    delivery->appendAudio(std::vector<std::uint8_t>(7), MediaTime::zero(), 48000.0, 2); // dropped
    delivery->appendAudio(std::vector<std::uint8_t>(8), MediaTime::zero(), 48000.0, 0);  // dropped
    delivery->stop();
    delivery->stop();
    delivery->appendVideo(samples.back());
    ASSERT_TRUE(test::waitUntil([&] { return completions.load() == 1; }, std::chrono::seconds(60)));
    delivery->drain();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(standIn.studio().putOrder("s", "creator-1").back(), "_ended");
    EXPECT_EQ(standIn.studio().files("s", "creator-1").count("video_00002_1000.m4s"), 1u);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(delivery->stagingDirectory()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"recovery.json", "upload-journal.json"}));
}

TEST_F(ProgramDelivery, ASealThatCannotBeWrittenIsReportedAndNothingIsSealed)
{
    auto made = CMAFProgramDelivery::create(standIn.baseURL() + "/api", "s", "creator-2", 128000, 1.0);
    ASSERT_TRUE(made.ok());
    auto delivery = *made;
    std::mutex mutex;
    std::vector<std::string> errors;
    std::optional<RecordingHealth> health;
    delivery->onError = [&](const std::string& e) {
        std::lock_guard lock(mutex);
        errors.push_back(e);
    };
    delivery->onHealth = [&](const RecordingHealth& h) {
        std::lock_guard lock(mutex);
        health = h;
    };
    std::filesystem::create_directories(delivery->stagingDirectory() / "_ended"); // in the marker's way
    delivery->stop();
    delivery->drain();
    std::lock_guard lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Could not seal the synced recording: ", 0), 0u);
    ASSERT_TRUE(health);
    EXPECT_FALSE(health->emissionComplete);
    EXPECT_EQ(health->status, RecordingHealth::Status::degraded);
    EXPECT_EQ(standIn.studio().acceptedPuts("_ended"), 0);
}

// A delivery let go right after stop() (its owner goes with the program feed) still stages its
// last fragments and its end marker, so the next start's recovery finishes and seals the take
// instead of finding one that never ended. The staging queue is kept behind while the owner
// lets go: the first file it stages cannot be written, and that error's report returns only
// once the owner's reference is gone.
TEST_F(ProgramDelivery, ADeliveryLetGoRightAfterStopStillStagesItsEnd)
{
    auto made = CMAFProgramDelivery::create(standIn.baseURL() + "/api", "s", "creator-3", 128000, 1.0);
    ASSERT_TRUE(made.ok());
    auto delivery = std::move(*made);
    const auto staging = delivery->stagingDirectory();
    std::filesystem::create_directories(staging / "video_init.mp4"); // in the first file's way
    std::weak_ptr<CMAFProgramDelivery> watched = delivery;
    std::atomic<int> errors{0};
    delivery->onError = [&errors, watched](const std::string&) {
        if (errors++ == 0) test::waitUntil([&] { return watched.expired(); }, std::chrono::seconds(10));
    };
    const auto samples = test::encodedSamples(75);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        delivery->appendVideo(samples[i]);
        delivery->appendAudio(pcm(1600), MediaTime(1000, 30) + MediaTime(std::int64_t(i) * 1600, 48000), 48000.0, 2);
    }
    delivery->stop();
    delivery.reset();
    ASSERT_TRUE(test::waitUntil([&] { return watched.expired(); }, std::chrono::seconds(30)));
    EXPECT_EQ(errors.load(), 1) << "only the blocked file failed";
    EXPECT_TRUE(std::filesystem::exists(staging / "_ended")) << "the end marker was never staged";
    // 75 pictures of one-second fragments: three, the last cut only by stop(). Each is on the
    // studio or still staged.
    const auto uploaded = standIn.studio().files("s", "creator-3");
    std::vector<std::string> video;
    for (const auto& entry : std::filesystem::directory_iterator(staging))
        if (entry.path().filename().string().rfind("video_0", 0) == 0) video.push_back(entry.path().filename().string());
    for (const auto& [name, body] : uploaded)
        if (name.rfind("video_0", 0) == 0 && std::find(video.begin(), video.end(), name) == video.end()) video.push_back(name);
    EXPECT_EQ(video.size(), 3u);
}
