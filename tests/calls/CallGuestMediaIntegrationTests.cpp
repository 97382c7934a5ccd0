// The guest's media on the real road: our guest publishes into the SRT relay stand-in as
// "conversation/<request id>" (the contribution's encoders, muxer and sender), ffprobe reads
// that path and finds Opus and H.264, and the camera's side (a player reading the path as
// CameraCallMedia does) hears the guest's tone at its frequency while the call's microphone is
// open, and silence while it is muted.
#include "Velmora/calls/CallGuestMedia.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/MainQueue.h"
#include "tests/media/PatternPublisher.h"
#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/Processes.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/CallVoices.h"
#include "tests/support/calls/DrivenDuplexDevice.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/srt/SRTRelay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using nlohmann::json;
using test::waitUntil;

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A camera of moving grey bars, at the return camera's size and rate, on a thread of its own.
class PatternCamera final : public ReturnCamera {
public:
    ~PatternCamera() override { stop(); }
    Result<void> start(std::function<void(const RoomVideoFrame&)> onFrame) override
    {
        stop();
        running_ = true;
        thread_ = std::thread([this, onFrame = std::move(onFrame)] {
            auto next = std::chrono::steady_clock::now();
            for (int n = 0; running_; ++n) {
                RoomVideoFrame frame;
                frame.width = frame.height = CallGuestMedia::side;
                const std::size_t luma = std::size_t(frame.width) * std::size_t(frame.height);
                frame.i420.assign(luma + luma / 2, 128);
                for (std::size_t i = 0; i < luma; ++i)
                    frame.i420[i] = std::uint8_t(((i % std::size_t(frame.width)) + std::size_t(n) * 8) & 0xff);
                frame.timestampMicros = std::int64_t(steadySeconds() * 1e6);
                onFrame(frame);
                next += std::chrono::microseconds(1000000 / CallGuestMedia::framesPerSecond);
                std::this_thread::sleep_until(next);
            }
        });
        return {};
    }
    void stop() override
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The guest's microphone: a 660 Hz tone in 10 ms blocks, in real time, into the call audio's
// capture side (and its render side asked for the same span, as a device would).
class ToneMouth {
public:
    explicit ToneMouth(std::shared_ptr<test::DrivenDuplexDevice::Driver> driver) : driver_(std::move(driver))
    {
        thread_ = std::thread([this] {
            std::vector<float> block(480), played(480);
            auto next = std::chrono::steady_clock::now();
            for (std::int64_t n = 0; running_; n += 480) {
                for (int i = 0; i < 480; ++i) block[std::size_t(i)] = 0.3f * float(std::sin(2 * M_PI * 660.0 * double(n + i) / 48000.0));
                if (driver_->running) {
                    const double now = steadySeconds();
                    driver_->callbacks.render(played.data(), 480, now);
                    driver_->callbacks.capture(block.data(), 480, now);
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ToneMouth()
    {
        running_ = false;
        thread_.join();
    }

private:
    std::shared_ptr<test::DrivenDuplexDevice::Driver> driver_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// What the camera's side decodes of the guest's stream (first channel).
class HostEar {
public:
    HostEar(std::uint16_t port, const std::string& path)
    {
        player_ = SRTPlayer::create("127.0.0.1", port, {"read:" + path}, CallGuestMedia::latencyMicros,
                                    [this](const std::vector<std::int16_t>& samples, int channels) {
                                        std::lock_guard lock(mutex_);
                                        for (std::size_t i = 0; i + std::size_t(channels) <= samples.size();
                                             i += std::size_t(channels))
                                            heard_.push_back(float(samples[i]) / 32768.0f);
                                    });
        player_->start();
    }
    ~HostEar() { player_->stop(); }
    std::vector<float> heard()
    {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex_);
        return heard_.size();
    }

private:
    std::mutex mutex_;
    std::vector<float> heard_;
    std::shared_ptr<SRTPlayer> player_;
};

class CallGuestMediaRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed (scripts/install-deps)";
        auto started = test::SRTRelay::start({});
        ASSERT_TRUE(started.ok()) << started.error().message;
        relay = std::move(started.value());
        MainQueue::drain();
    }
    void TearDown() override
    {
        if (media) media->stop();
        MainQueue::drain();
    }

    std::shared_ptr<TwoWayCamera> acceptedCall(bool camera, bool withPlayer = true)
    {
        auto call = TwoWayCamera::create();
        channel->members.emplace_back(std::string("host-1"), json{{"host", true}, {"allowsJoin", true}});
        call->open(channel, "guest-1", {"123456", "room-9", false, true, false, true}, "");
        call->requestJoin(camera, "Ann");
        EXPECT_TRUE(call->outgoingJoin());
        if (!call->outgoingJoin()) return call;
        requestID = call->outgoingJoin()->id;
        const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        channel->deliver(TwoWayCamera::conversationMessage,
                         {{"v", 1}, {"action", "accepted"}, {"id", requestID}, {"from", "host-1"}, {"to", "guest-1"},
                          {"name", "Ann"}, {"camera", camera}, {"code", "123456"}, {"ts", wall}},
                         "host-1");
        // The call's microphone key works while the call has a player (the stream the guest
        // watches; here one that never starts).
        if (withPlayer)
            call->setPlayer(SRTPlayer::create("127.0.0.1", 9, {"read:x"}, 120000, {},
                                          std::make_unique<test::FakeAudioPlaybackEngine>()));
        return call;
    }

    /// With `watched`: the app's hand-off, the call borrowing the stream the guest watches.
    void startMedia(const std::shared_ptr<TwoWayCamera>& call, const std::shared_ptr<SRTPlayer>& watched = nullptr)
    {
        CallGuestMedia::Environment environment;
        environment.host = "127.0.0.1";
        environment.port = relay->srtPort();
        environment.makeAudio = [this] {
            return DuplexCallAudio::create(std::make_unique<test::DrivenDuplexDevice>(driver));
        };
        environment.makeCamera = [] { return std::make_unique<PatternCamera>(); };
        media = CallGuestMedia::create(environment);
        ASSERT_TRUE(watched ? media->joinWatching(call, watched) : media->join(call, {}));
        ASSERT_TRUE(waitUntil(
            [&] {
                MainQueue::drain();
                return media->state().publishing;
            },
            std::chrono::seconds(60)));
    }

    // The codecs ffprobe finds on the path, one "type,name,width,height" line per stream. A
    // reader joins anywhere and learns the picture's size at the next key frame, which a busy
    // machine's encoder may reach later than the 5 s of sound ffprobe reads by default.
    std::string probe()
    {
        const std::string url = "srt://127.0.0.1:" + std::to_string(relay->srtPort()) +
                                "?streamid=read:conversation/" + requestID + "&latency=120000";
        auto result = test::runProcess({"ffprobe", "-v", "error", "-probesize", "100M", "-analyzeduration", "60M",
                                        "-show_entries",
                                        "stream=codec_type,codec_name,width,height", "-of", "csv=p=0", url},
                                       90);
        return result.out;
    }

    std::unique_ptr<test::SRTRelay> relay;
    std::shared_ptr<test::FakeMessagingChannel> channel = std::make_shared<test::FakeMessagingChannel>();
    std::shared_ptr<test::DrivenDuplexDevice::Driver> driver = std::make_shared<test::DrivenDuplexDevice::Driver>();
    std::shared_ptr<CallGuestMedia> media;
    std::string requestID;
};

TEST_F(CallGuestMediaRelayTest, TheCameraHearsTheGuestOnlyWhileItsMicrophoneIsOpen)
{
    auto call = acceptedCall(true);
    startMedia(call);
    ToneMouth mouth(driver);

    const std::string streams = probe();
    EXPECT_NE(streams.find("h264,video,640,640"), std::string::npos) << streams;
    EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;

    HostEar ear(relay->srtPort(), "conversation/" + requestID);
    // Muted at the start, as the guest's call is: one second of silence reaches the camera.
    ASSERT_TRUE(waitUntil([&] { return ear.size() > 48000 * 3 / 2; }, std::chrono::seconds(90)));
    auto heard = ear.heard();
    EXPECT_LT(test::powerDb(heard, heard.size() - 48000, heard.size()), -60.0);

    // Speaking: the tone arrives at its frequency.
    call->toggleSpeaking();
    ASSERT_TRUE(call->speaking);
    const std::size_t opened = ear.size();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto h = ear.heard();
            const auto start = test::firstLoud(h, 0.1f, opened);
            return start < h.size() && h.size() - start > 48000 + 4800;
        },
        std::chrono::seconds(90)));
    heard = ear.heard();
    const auto start = test::firstLoud(heard, 0.1f, opened);
    EXPECT_NEAR(test::toneFrequency(heard, start + 4800, start + 4800 + 48000), 660.0, 3.0);

    // Muted again: silence follows.
    call->toggleSpeaking();
    ASSERT_FALSE(call->speaking);
    const std::size_t muted = ear.size();
    ASSERT_TRUE(waitUntil([&] { return ear.size() > muted + 48000 * 2; }, std::chrono::seconds(90)));
    heard = ear.heard();
    EXPECT_LT(test::powerDb(heard, heard.size() - 48000, heard.size()), -60.0);

    call->publishLeft();
    EXPECT_FALSE(media->state().running);
}

TEST_F(CallGuestMediaRelayTest, WithoutItsCameraTheGuestSendsABlackPicture)
{
    auto call = acceptedCall(false);
    startMedia(call);
    ToneMouth mouth(driver);
    const std::string streams = probe();
    EXPECT_NE(streams.find("h264,video,640,640"), std::string::npos) << streams;
    EXPECT_NE(streams.find("opus,audio"), std::string::npos) << streams;
    EXPECT_FALSE(media->state().cameraOn);
    call->leave();
    EXPECT_FALSE(media->state().running);
}

// The stream the guest watches, lent to its call, plays on when the camera ends the call: the
// same player keeps decoding pictures from the relay.
TEST_F(CallGuestMediaRelayTest, TheWatchedStreamPlaysOnAfterTheCallEnds)
{
    auto ffmpeg = test::publishPattern(*relay, "live/cam");
    ASSERT_TRUE(ffmpeg) << "ffmpeg did not publish live/cam";
    std::atomic<int> pictures{0};
    auto watched = SRTPlayer::create("127.0.0.1", relay->srtPort(), {"read:live/cam"}, 200000, {},
                                     std::make_unique<test::FakeAudioPlaybackEngine>());
    watched->onDecodedFrame = [&] { ++pictures; };
    watched->start();
    ASSERT_TRUE(waitUntil([&] { return pictures > 10; }, std::chrono::seconds(60))) << "the viewer watches";

    auto call = acceptedCall(false, false);
    startMedia(call, watched);
    EXPECT_EQ(call->player(), watched);
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    channel->deliver(TwoWayCamera::conversationMessage,
                     {{"v", 1}, {"action", "left"}, {"id", "8c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"}, {"from", "host-1"},
                      {"to", "guest-1"}, {"code", "123456"}, {"ts", wall}},
                     "host-1");
    EXPECT_FALSE(call->callActive());
    EXPECT_FALSE(media->state().running);
    EXPECT_FALSE(call->player());
    EXPECT_TRUE(watched->started());
    // A second of pictures (30 fps) after the end, from the same player.
    const int atEnd = pictures;
    EXPECT_TRUE(waitUntil([&] { return pictures > atEnd + 30; }, std::chrono::seconds(60))) << "the viewing went on";
    watched->stop();
}

} // namespace
} // namespace velmora
