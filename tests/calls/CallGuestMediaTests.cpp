// The guest's own media in a call it joined: published under its accepted request's id, the
// microphone's mute and the camera following the call's keys (black pictures in every gap, no
// camera picture after the camera went off), the camera's stream played through the echo
// canceller, and everything stopped (and the call's hooks handed back) however the call ends.
#include "Velmora/calls/CallGuestMedia.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/HeldGate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/DrivenDuplexDevice.h"
#include "tests/support/calls/FakeMessagingChannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using nlohmann::json;
using test::waitUntil;

class FakePublisher final : public CallGuestMedia::Publisher {
public:
    struct Picture {
        MediaTime pts;
        std::uint8_t luma = 0;
        int width = 0;
    };
    Result<void> start(const SRTConfig& config) override
    {
        std::unique_lock lock(mutex);
        configs.push_back(config);
        // A connect that hangs until stop() cuts it short, as the contribution's does.
        if (hangs) {
            wake.wait(lock, [this] { return stopped.load(); });
            return Error{"io.velmora.transport", -999, "SRT contribution stopped while starting"};
        }
        if (failure) return *failure;
        return {};
    }
    void appendVideo(const SampleBufferRef& picture) override
    {
        std::lock_guard lock(mutex);
        if (stopped) ++afterStop;
        const auto& image = *picture->imageBuffer();
        pictures.push_back({picture->presentationTimeStamp(), image.plane(0).data[0], image.width()});
    }
    void appendAudio(const SampleBufferRef&, bool muted) override
    {
        std::lock_guard lock(mutex);
        if (stopped) ++afterStop;
        sounds.push_back(muted);
    }
    void stop() override
    {
        std::lock_guard lock(mutex);
        stopped = true;
        wake.notify_all();
    }

    std::vector<Picture> picturesSoFar()
    {
        std::lock_guard lock(mutex);
        return pictures;
    }
    std::vector<SRTConfig> configsSoFar()
    {
        std::lock_guard lock(mutex);
        return configs;
    }

    std::mutex mutex;
    std::vector<SRTConfig> configs;
    std::vector<Picture> pictures;
    std::vector<bool> sounds;
    std::optional<Error> failure;
    bool hangs = false;
    std::condition_variable wake;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0}; // pictures and sound handed over after stop()
};

class FakeCamera final : public ReturnCamera {
public:
    struct Shared {
        std::mutex mutex;
        std::function<void(const RoomVideoFrame&)> onFrame;
        std::function<void(const RoomVideoFrame&)> lastOnFrame; // kept after stop, to play a late frame
        // Counted on the thread that opens and closes the camera, read by the test.
        std::atomic<int> starts{0};
        std::atomic<int> stops{0};
        std::optional<Error> failure;
        // When set, the next start holds its thread on it, as a camera opening through
        // PipeWire does.
        std::shared_ptr<test::HeldGate> gate;
        bool running()
        {
            std::lock_guard lock(mutex);
            return bool(onFrame);
        }
    };
    explicit FakeCamera(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<void> start(std::function<void(const RoomVideoFrame&)> onFrame) override
    {
        std::shared_ptr<test::HeldGate> gate;
        {
            std::lock_guard lock(shared_->mutex);
            gate = std::exchange(shared_->gate, nullptr);
        }
        if (gate) gate->task()();
        std::lock_guard lock(shared_->mutex);
        if (shared_->failure) return *shared_->failure;
        ++shared_->starts;
        shared_->onFrame = onFrame;
        shared_->lastOnFrame = onFrame;
        return {};
    }
    void stop() override
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->onFrame) ++shared_->stops;
        shared_->onFrame = nullptr;
    }

private:
    std::shared_ptr<Shared> shared_;
};

RoomVideoFrame cameraFrame(std::int64_t micros, std::uint8_t luma = 200)
{
    RoomVideoFrame frame;
    frame.width = frame.height = CallGuestMedia::side;
    frame.timestampMicros = micros;
    const std::size_t size = std::size_t(frame.width) * std::size_t(frame.height);
    frame.i420.assign(size + size / 2, 128);
    std::fill_n(frame.i420.begin(), size, luma);
    return frame;
}

SampleBufferRef soundBlock()
{
    PCMBuffer pcm = PCMBuffer::make(AudioFormat{SampleFormat::s16, true, 1, 48000}, 480);
    SampleTiming timing;
    timing.duration = MediaTime(1, 48000);
    return SampleBuffer::makeAudio(std::move(pcm), timing);
}

class CallGuestMediaTest : public ::testing::Test {
public:
    void SetUp() override
    {
        MainQueue::drain();
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
        clock.advance(std::chrono::seconds(100));
    }
    void TearDown() override
    {
        if (media) media->stop();
        MainQueue::drain();
    }
    double now() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }

    // A guest's call the host has just accepted.
    std::shared_ptr<TwoWayCamera> acceptedCall(bool camera)
    {
        auto call = TwoWayCamera::create(clock);
        channel->members.emplace_back(std::string("host-1"), json{{"host", true}, {"allowsJoin", true}});
        call->open(channel, "guest-1", {"123456", "room-9", false, true, false, true}, "");
        call->requestJoin(camera, "Ann");
        EXPECT_TRUE(call->outgoingJoin());
        if (!call->outgoingJoin()) return call;
        requestID = call->outgoingJoin()->id;
        channel->deliver(TwoWayCamera::conversationMessage,
                         {{"v", 1}, {"action", "accepted"}, {"id", requestID}, {"from", "host-1"}, {"to", "guest-1"},
                          {"name", "Ann"}, {"camera", camera}, {"code", "123456"}, {"ts", now()}},
                         "host-1");
        EXPECT_TRUE(call->callActive());
        return call;
    }

    std::shared_ptr<CallGuestMedia> make()
    {
        CallGuestMedia::Environment environment;
        environment.host = "media.example";
        environment.port = 8890;
        environment.clock = &clock;
        environment.makePublisher = [this] {
            publisher = std::make_shared<FakePublisher>();
            publisher->failure = publisherFailure;
            publisher->hangs = publisherHangs;
            publishers.push_back(publisher);
            return publisher;
        };
        environment.makeCamera = [this] { return std::make_unique<FakeCamera>(camera); };
        environment.makeAudio = [this] {
            audio = DuplexCallAudio::create(std::make_unique<test::DrivenDuplexDevice>(driver), clock);
            return audio;
        };
        media = CallGuestMedia::create(environment);
        return media;
    }

    CallGuestMedia::StreamAudio streamAudio()
    {
        return [this](CallGuestMedia::StreamSound sound) {
            redirects.push_back(bool(sound));
            if (sound) streamSound = sound;
            return true;
        };
    }

    // The call's player: a stream that never starts, for the keys that need one.
    void givePlayer(TwoWayCamera& call)
    {
        call.setPlayer(SRTPlayer::create("127.0.0.1", 9, {"read:x"}, 120000, {},
                                         std::make_unique<test::FakeAudioPlaybackEngine>()));
    }

    // Moves the clock a picture's time at a time (deadlines that pass while a tick waits fold
    // into it) until `done` holds, for at most `steps` pictures.
    template <class Done>
    bool tickUntil(Done done, int steps = 60)
    {
        for (int i = 0; i < steps && !done(); ++i) {
            clock.advance(std::chrono::microseconds(1000000 / CallGuestMedia::framesPerSecond));
            waitUntil(done, std::chrono::milliseconds(200));
        }
        return done();
    }
    std::size_t pictureCount() { return publisher->picturesSoFar().size(); }
    // The media's devices open and close on their own queue and answer on the main one: waits
    // (running the main queue) until `done` holds.
    template <class Done>
    bool answered(Done done)
    {
        return waitUntil([&] {
            MainQueue::drain();
            return done();
        });
    }
    bool logged(const test::LogCapture& logs, const std::string& text) { return logs.count(text) > 0; }

    TestClock clock;
    std::shared_ptr<test::FakeMessagingChannel> channel = std::make_shared<test::FakeMessagingChannel>();
    std::shared_ptr<test::DrivenDuplexDevice::Driver> driver = std::make_shared<test::DrivenDuplexDevice::Driver>();
    std::shared_ptr<FakeCamera::Shared> camera = std::make_shared<FakeCamera::Shared>();
    std::shared_ptr<FakePublisher> publisher;
    std::vector<std::shared_ptr<FakePublisher>> publishers; // every one made, in order
    std::optional<Error> publisherFailure;
    bool publisherHangs = false;
    std::shared_ptr<DuplexCallAudio> audio;
    std::shared_ptr<CallGuestMedia> media;
    std::vector<bool> redirects;
    CallGuestMedia::StreamSound streamSound;
    std::string requestID;
};

TEST(CallGuestMediaPath, OnlyAPlainRequestIdBecomesAStreamPath)
{
    struct Case {
        const char* id;
        bool accepted;
    };
    const Case cases[] = {
        {"5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f", true},
        {"", false},
        {"../../live/other", false},
        {"5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f/x", false},
        {"5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f&streamid=x", false},
    };
    for (const auto& c : cases) {
        const auto path = CallGuestMedia::streamPath(c.id);
        EXPECT_EQ(path.has_value(), c.accepted) << c.id;
        if (path) {
            EXPECT_EQ(*path, std::string("conversation/") + c.id);
        }
    }
}

TEST_F(CallGuestMediaTest, PublishesUnderTheAcceptedRequestWithTheCallsSettings)
{
    auto call = acceptedCall(false);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    ASSERT_TRUE(waitUntil([&] { return !publisher->configsSoFar().empty(); }));
    const SRTConfig config = publisher->configsSoFar().front();
    EXPECT_EQ(config.host, "media.example");
    EXPECT_EQ(config.port, 8890);
    EXPECT_EQ(config.streamKey, "publish:conversation/" + requestID);
    EXPECT_EQ(config.url().find("srt://media.example:8890?streamid=publish:conversation/"), 0u) << config.url();
    EXPECT_EQ(config.videoCodec, StreamingVideoCodec::h264);
    EXPECT_EQ(config.audioCodec, SRTAudioCodec::opus);
    EXPECT_EQ(config.latencyMicros, 120000);
    EXPECT_FALSE(config.hlgEnabled);
    EXPECT_EQ(config.width, CallGuestMedia::side);
    EXPECT_EQ(config.height, CallGuestMedia::side);

    const auto state = media->state();
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.path, "conversation/" + requestID);
    EXPECT_TRUE(state.microphoneMuted) << "the guest's microphone starts muted, as its call does";
    EXPECT_FALSE(state.cameraOn) << "asked without the camera";
    EXPECT_TRUE(answered([&] { return media->state().audioRunning; }));
    EXPECT_TRUE(driver->running);
    EXPECT_EQ(call->audioStatus, "Echo cancellation on");
    // The publisher's answer comes from its own thread by way of the main queue.
    EXPECT_TRUE(waitUntil([&] {
        MainQueue::drain();
        return media->state().publishing;
    }));
}

TEST_F(CallGuestMediaTest, NothingRunsForACallThatIsNotAGuestsRunningCall)
{
    make();
    // The host's side of a call.
    auto host = TwoWayCamera::create(clock);
    host->open(channel, "cam-call", {"123456", "room-9", true, true, true, false}, "123456");
    EXPECT_FALSE(media->join(host, streamAudio()));
    // A guest still waiting for an answer.
    auto waiting = TwoWayCamera::create(clock);
    waiting->open(channel, "guest-2", {"123456", "room-9", false, true, false, true}, "");
    waiting->requestJoin(true, "Bo");
    EXPECT_FALSE(media->join(waiting, streamAudio()));
    EXPECT_FALSE(media->join(nullptr, streamAudio()));
    EXPECT_FALSE(publisher) << "no stream was made";
    EXPECT_FALSE(audio) << "no call audio was made";
    EXPECT_FALSE(media->state().running);
}

TEST_F(CallGuestMediaTest, TheMicrophoneFollowsTheCallsKeys)
{
    auto call = acceptedCall(false);
    std::vector<bool> earlier;
    auto earlierSub = call->setMicrophoneMuted.subscribe([&earlier](bool muted) { earlier.push_back(muted); });
    givePlayer(*call);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    ASSERT_TRUE(audio && audio->onMicrophone);

    audio->onMicrophone(soundBlock());
    call->toggleSpeaking(); // speaking
    EXPECT_FALSE(media->state().microphoneMuted);
    audio->onMicrophone(soundBlock());
    call->toggleSpeaking(); // muted again
    audio->onMicrophone(soundBlock());
    call->toggleSpeaking();
    call->stopSpeaking();
    audio->onMicrophone(soundBlock());
    EXPECT_EQ(publisher->sounds, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(earlier, (std::vector<bool>{false, true, false, true})) << "the call's other listener still hears";
}

TEST_F(CallGuestMediaTest, TheCamerasStreamPlaysThroughTheEchoCanceller)
{
    auto call = acceptedCall(false);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    ASSERT_EQ(redirects, std::vector<bool>{true});
    ASSERT_TRUE(streamSound);
    streamSound(std::vector<std::int16_t>(960, 1000), 2);
    EXPECT_EQ(audio->playback().total(), 480) << "the stream's sound, down-mixed, is what the canceller plays";
    media->stop();
    EXPECT_EQ(redirects, (std::vector<bool>{true, false})) << "the stream plays by itself again";
}

// The viewer replaces the stream it watches during the call (a pause and a resume): the call
// borrows the new player and the canceller hears the new one's sound; the old one's is handed back.
TEST_F(CallGuestMediaTest, AReplacedWatchedStreamIsTheCallsFromThenOn)
{
    auto first = SRTPlayer::create("127.0.0.1", 9, {"read:live/cam"}, 200000, {},
                                   std::make_unique<test::FakeAudioPlaybackEngine>());
    auto second = SRTPlayer::create("127.0.0.1", 9, {"read:live/cam"}, 200000, {},
                                    std::make_unique<test::FakeAudioPlaybackEngine>());
    auto call = acceptedCall(false);
    call->borrowPlayer(first);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    ASSERT_EQ(redirects, std::vector<bool>{true});

    std::vector<bool> secondRedirects;
    CallGuestMedia::StreamSound secondSound;
    media->replaceWatched(second, [&](CallGuestMedia::StreamSound sound) {
        secondRedirects.push_back(bool(sound));
        if (sound) secondSound = sound;
        return true;
    });
    EXPECT_EQ(call->player(), second);
    EXPECT_TRUE(call->playerBorrowed());
    EXPECT_EQ(redirects, (std::vector<bool>{true, false})) << "the old stream's sound is handed back";
    ASSERT_EQ(secondRedirects, std::vector<bool>{true});
    ASSERT_TRUE(secondSound);
    secondSound(std::vector<std::int16_t>(960, 1000), 2);
    EXPECT_EQ(audio->playback().total(), 480) << "the new stream's sound is what the canceller plays";

    // The same player again, or none, changes nothing.
    media->replaceWatched(second, streamAudio());
    media->replaceWatched(nullptr, streamAudio());
    EXPECT_EQ(redirects, (std::vector<bool>{true, false}));

    second->start();
    call->publishLeft();
    EXPECT_FALSE(call->player());
    EXPECT_EQ(secondRedirects, (std::vector<bool>{true, false})) << "the call's end hands the new one's sound back";
    EXPECT_TRUE(second->started()) << "the viewing goes on with the new stream";
    second->stop();

    // With no call running, a replacement is not taken.
    std::vector<bool> late;
    media->replaceWatched(first, [&](CallGuestMedia::StreamSound sound) {
        late.push_back(bool(sound));
        return true;
    });
    EXPECT_TRUE(late.empty());
}

TEST_F(CallGuestMediaTest, WithoutCallAudioTheStreamPlaysByItselfAndThePictureStillGoes)
{
    driver->failure = Error{"FakeAudio", 3, "No microphone."};
    auto call = acceptedCall(false);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    EXPECT_TRUE(answered([&] { return call->audioStatus == "No microphone."; })) << call->audioStatus;
    EXPECT_FALSE(media->state().audioRunning);
    EXPECT_EQ(redirects, (std::vector<bool>{true, false}));
    EXPECT_TRUE(tickUntil([&] { return pictureCount() >= 2; }));
}

TEST_F(CallGuestMediaTest, BlackPicturesKeepTheStreamGoingWhileTheCameraIsOff)
{
    auto call = acceptedCall(false);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    ASSERT_TRUE(tickUntil([&] { return pictureCount() >= 3; }));
    const auto pictures = publisher->picturesSoFar();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].luma, 16) << "black in video range";
        EXPECT_EQ(pictures[i].width, CallGuestMedia::side);
        if (i > 0) {
            EXPECT_LT(pictures[i - 1].pts, pictures[i].pts);
        }
    }
    EXPECT_EQ(camera->starts, 0) << "the camera stays closed";
}

TEST_F(CallGuestMediaTest, TheCameraFollowsTheCallsCameraKey)
{
    auto call = acceptedCall(true);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    ASSERT_TRUE(answered([&] { return media->state().cameraOn; }));
    EXPECT_EQ(camera->starts, 1) << "asked with the camera";
    ASSERT_TRUE(camera->running());

    // Camera pictures go out; while they come, no black ones are mixed in.
    const std::int64_t t0 = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
    camera->onFrame(cameraFrame(t0 + 1000));
    ASSERT_TRUE(waitUntil([&] { return publisher->picturesSoFar().size() == 1; }));
    clock.advance(std::chrono::milliseconds(60));
    camera->onFrame(cameraFrame(t0 + 61000));
    ASSERT_TRUE(waitUntil([&] { return publisher->picturesSoFar().size() == 2; }));
    for (const auto& p : publisher->picturesSoFar()) EXPECT_EQ(p.luma, 200);

    // A camera that stalls is filled in with black.
    ASSERT_TRUE(tickUntil([&] { return publisher->picturesSoFar().back().luma == 16; }));

    // Off: the camera closes, and a picture still on its way is not sent.
    call->toggleCamera();
    EXPECT_TRUE(answered([&] { return !media->state().cameraOn; }));
    EXPECT_EQ(camera->stops, 1);
    const std::size_t sent = publisher->picturesSoFar().size();
    camera->lastOnFrame(cameraFrame(t0 + 5000000, 230));
    ASSERT_TRUE(tickUntil([&] { return pictureCount() >= sent + 2; }));
    for (const auto& p : publisher->picturesSoFar()) EXPECT_NE(p.luma, 230);

    // On again.
    call->toggleCamera();
    EXPECT_TRUE(answered([&] { return media->state().cameraOn; }));
    EXPECT_EQ(camera->starts, 2);
}

// A camera screen made during the guest's call subscribes to the call's camera switch beside
// the guest's media: both follow the key, and the screen going away leaves the media hooked.
TEST_F(CallGuestMediaTest, AnotherOwnerOfTheCallsCameraSwitchLeavesTheMediaHooked)
{
    auto call = acceptedCall(true);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    std::vector<bool> screenCamera;
    {
        CallSubscription screen = call->setCameraEnabled.subscribe([&](bool on) { screenCamera.push_back(on); });
        EXPECT_TRUE(answered([&] { return media->state().cameraOn; }));
        call->toggleCamera();
        EXPECT_TRUE(answered([&] { return !media->state().cameraOn; }));
    }
    call->toggleCamera();
    EXPECT_TRUE(answered([&] { return media->state().cameraOn; })) << "the screen's going took nothing of the media's";
    EXPECT_EQ(screenCamera, std::vector<bool>{false});
    EXPECT_EQ(camera->starts, 2);
}

TEST_F(CallGuestMediaTest, ACameraThatCannotStartLeavesTheCallWithBlackPictures)
{
    camera->failure = Error{"FakeCamera", 1, "Busy."};
    test::LogCapture logs;
    auto call = acceptedCall(true);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    EXPECT_TRUE(answered([&] { return logged(logs, "guest camera could not start: Busy."); }));
    MainQueue::drain();
    EXPECT_FALSE(media->state().cameraOn);
    EXPECT_TRUE(tickUntil([&] { return pictureCount() >= 1; }));
}

// Every way a guest's call ends: its own "Leave" (publishLeft), the host's "left", leave().
struct CallEnding {
    const char* name;
    std::function<void(CallGuestMediaTest&, TwoWayCamera&)> end;
};
std::vector<CallEnding> callEndings()
{
    return {
        {"publishLeft", [](CallGuestMediaTest&, TwoWayCamera& call) { call.publishLeft(); }},
        {"left from the host",
         [](CallGuestMediaTest& t, TwoWayCamera&) {
             t.channel->deliver(TwoWayCamera::conversationMessage,
                                {{"v", 1}, {"action", "left"}, {"id", "8c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"},
                                 {"from", "host-1"}, {"to", "guest-1"}, {"code", "123456"}, {"ts", t.now()}},
                                "host-1");
         }},
        {"leave", [](CallGuestMediaTest&, TwoWayCamera& call) { call.leave(); }},
    };
}

TEST_F(CallGuestMediaTest, EverythingStopsHoweverTheCallEnds)
{
    for (const auto& c : callEndings()) {
        SCOPED_TRACE(c.name);
        channel = std::make_shared<test::FakeMessagingChannel>();
        camera = std::make_shared<FakeCamera::Shared>();
        redirects.clear();
        auto call = acceptedCall(true);
        int endedBefore = 0;
        auto endedSub = call->onCallEnded.subscribe([&endedBefore] { ++endedBefore; });
        std::vector<bool> mutedBefore;
        auto mutedSub = call->setMicrophoneMuted.subscribe([&mutedBefore](bool m) { mutedBefore.push_back(m); });
        ASSERT_TRUE(make()->join(call, streamAudio()));
        ASSERT_TRUE(answered([&] { return media->state().cameraOn; }));

        c.end(*this, *call);
        EXPECT_FALSE(call->callActive());
        // The devices close before the publisher stops.
        EXPECT_TRUE(waitUntil([&] { return publisher->stopped.load(); }));
        EXPECT_FALSE(driver->running) << "the call audio stopped";
        EXPECT_EQ(camera->stops, 1);
        EXPECT_EQ(redirects, (std::vector<bool>{true, false}));
        EXPECT_EQ(endedBefore, 1) << "the call's other listener heard the end too";
        const auto state = media->state();
        EXPECT_FALSE(state.running);
        EXPECT_FALSE(state.cameraOn);

        // The media unsubscribed: a key no longer reaches it, the other listeners still hear.
        EXPECT_EQ(call->setMicrophoneMuted.size(), 1u);
        EXPECT_EQ(call->setCameraEnabled.size(), 0u);
        EXPECT_EQ(call->onCallEnded.size(), 1u);
        mutedBefore.clear();
        call->setMicrophoneMuted(false);
        EXPECT_EQ(mutedBefore, std::vector<bool>{false});
        EXPECT_TRUE(media->state().microphoneMuted);
        call->onCallEnded();
        EXPECT_EQ(endedBefore, 2);
        media.reset();
    }
}

// stop() leaves nothing running: a camera delivering from its own thread, the call audio and
// the picture queue, joined and stopped over and over; nothing reaches a stopped publisher.
TEST_F(CallGuestMediaTest, NothingReachesThePublisherAfterStop)
{
    std::atomic<bool> feeding{true};
    std::thread cameraThread([&] {
        for (std::int64_t n = 1; feeding; ++n) {
            std::function<void(const RoomVideoFrame&)> onFrame;
            {
                std::lock_guard lock(camera->mutex);
                onFrame = camera->onFrame;
            }
            if (onFrame) onFrame(cameraFrame(n * 1000));
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        channel = std::make_shared<test::FakeMessagingChannel>();
        auto call = acceptedCall(true);
        ASSERT_TRUE(make()->join(call, streamAudio()));
        if (round % 2 == 0) {
            EXPECT_TRUE(waitUntil([&] { return pictureCount() > 0; }));
        }
        media->stop();
        ASSERT_TRUE(waitUntil([&] { return publisher->stopped.load(); }));
        const std::size_t after = pictureCount();
        clock.advance(std::chrono::milliseconds(200)); // a timer still running would tick now
        EXPECT_EQ(pictureCount(), after);
        EXPECT_EQ(publisher->afterStop, 0);
        call->leave();
        media.reset();
    }
    feeding = false;
    cameraThread.join();
}

// The app's hand-off: the accepted viewer's watched stream becomes the call's player, so the
// call's microphone key works. However the call ends, the guest's media stops and the stream
// goes back to the viewing still playing, its sound as the viewer had set it.
TEST_F(CallGuestMediaTest, AnAcceptedJoinBorrowsTheWatchedStreamAndGivesItBack)
{
    make();
    // Nothing happens for the host's own call.
    {
        auto watched = SRTPlayer::create("127.0.0.1", 9, {"read:live/cam"}, 200000, {},
                                         std::make_unique<test::FakeAudioPlaybackEngine>());
        auto host = TwoWayCamera::create(clock);
        host->open(channel, "cam-call", {"123456", "room-9", true, true, true, false}, "123456");
        EXPECT_FALSE(media->joinWatching(host, watched));
        EXPECT_FALSE(host->player());
    }
    for (const auto& c : callEndings()) {
        SCOPED_TRACE(c.name);
        channel = std::make_shared<test::FakeMessagingChannel>();
        auto watched = SRTPlayer::create("127.0.0.1", 9, {"read:live/cam"}, 200000, {},
                                         std::make_unique<test::FakeAudioPlaybackEngine>());
        watched->start();
        // The viewer had muted the program audio.
        watched->audioMuted = true;
        auto call = acceptedCall(false);
        ASSERT_TRUE(media->joinWatching(call, watched));
        EXPECT_EQ(call->player(), watched);
        EXPECT_TRUE(call->playerBorrowed());
        EXPECT_EQ(media->state().path, "conversation/" + requestID);
        call->toggleSpeaking();
        EXPECT_TRUE(call->speaking);
        EXPECT_FALSE(media->state().microphoneMuted);

        c.end(*this, *call);
        EXPECT_FALSE(call->player());
        EXPECT_FALSE(media->state().running);
        EXPECT_TRUE(waitUntil([&] { return publisher->stopped.load(); }));
        EXPECT_TRUE(watched->started()) << "the viewing goes on";
        EXPECT_TRUE(watched->audioMuted) << "the viewer's mute stays";
        watched->stop();
    }
}

// A player the call was given (not borrowed) is the call's own: its end stops it.
TEST_F(CallGuestMediaTest, ThePlayerACallOwnsStopsWithIt)
{
    auto call = acceptedCall(false);
    auto own = SRTPlayer::create("127.0.0.1", 9, {"read:conversation/x"}, 120000, {},
                                 std::make_unique<test::FakeAudioPlaybackEngine>());
    own->start();
    call->setPlayer(own);
    EXPECT_FALSE(call->playerBorrowed());
    call->publishLeft();
    EXPECT_FALSE(own->started());
}

// The first connect can take the library's whole connect timeout: the call's keys, the
// pictures and stop() never wait for it.
TEST_F(CallGuestMediaTest, AHangingConnectHoldsNothingUp)
{
    publisherHangs = true;
    auto call = acceptedCall(true);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    ASSERT_TRUE(waitUntil([&] { return !publisher->configsSoFar().empty(); })) << "the connect is under way";
    ASSERT_TRUE(answered([&] { return media->state().cameraOn; }));
    const std::int64_t t0 = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
    camera->onFrame(cameraFrame(t0 + 1000));
    EXPECT_TRUE(waitUntil([&] { return pictureCount() >= 1; })) << "pictures go on while it connects";
    call->toggleCamera();
    EXPECT_TRUE(answered([&] { return !media->state().cameraOn; }));
    media->stop();
    EXPECT_TRUE(waitUntil([&] { return publisher->stopped.load(); }));
    MainQueue::drain();
    EXPECT_FALSE(media->state().publishing) << "the cut connect's answer is stale";
}

// The orderings of joins and stops that matter, each checked against what really runs: the
// publishers started and not stopped, the camera, the pictures, and what the media shows. The
// last call decides: after a stop nothing runs and no picture goes out; after a join exactly
// one publisher runs, whatever an earlier connect reports late.
TEST_F(CallGuestMediaTest, OrderingsOfJoinsAndStops)
{
    enum class Step { join, stop, awaitConnect, awaitPublishing, failNextConnect, hangNextConnect };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool runs;
    };
    using enum Step;
    const Case cases[] = {
        {"stop before the queued connect runs", {join, stop}, false},
        {"stop during the connect", {hangNextConnect, join, awaitConnect, stop}, false},
        {"join after stop", {join, awaitPublishing, stop, join, awaitPublishing}, true},
        {"two joins", {join, join, awaitPublishing}, true},
        {"a late report after a newer request", {failNextConnect, join, awaitConnect, stop, join}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publishers.clear();
        camera = std::make_shared<FakeCamera::Shared>();
        make();
        std::vector<std::shared_ptr<TwoWayCamera>> calls;
        for (const Step step : c.steps) {
            switch (step) {
            case join:
                channel = std::make_shared<test::FakeMessagingChannel>();
                calls.push_back(acceptedCall(true));
                media->join(calls.back(), streamAudio());
                publisherFailure.reset(); // for this join's connect only
                publisherHangs = false;
                break;
            case stop: media->stop(); break;
            case awaitConnect:
                ASSERT_TRUE(waitUntil([&] { return publisher && !publisher->configsSoFar().empty(); }));
                break;
            case awaitPublishing:
                ASSERT_TRUE(waitUntil([&] {
                    MainQueue::drain();
                    return media->state().publishing;
                }));
                break;
            case failNextConnect: publisherFailure = Error{"io.velmora.transport", 1, "connection timed out"}; break;
            case hangNextConnect: publisherHangs = true; break;
            }
        }
        // Every ended join's publisher has stopped (after its devices closed).
        for (const auto& p : publishers) {
            if (c.runs && p == publishers.back()) continue;
            EXPECT_TRUE(waitUntil([&] { return p->stopped.load(); })) << "a publisher of an ended join still runs";
            EXPECT_EQ(p->afterStop, 0);
        }
        const auto state = [&] {
            MainQueue::drain();
            return media->state();
        };
        EXPECT_EQ(state().running, c.runs);
        if (c.runs) {
            ASSERT_FALSE(publishers.empty());
            EXPECT_FALSE(publishers.back()->stopped.load());
            EXPECT_TRUE(waitUntil([&] { return state().publishing; })) << "a stale connect report counted";
            EXPECT_TRUE(waitUntil([&] { return camera->running(); })) << "the camera is off";
            const std::size_t before = pictureCount();
            EXPECT_TRUE(tickUntil([&] { return pictureCount() > before; })) << "no picture goes out";
        } else {
            EXPECT_FALSE(state().publishing);
            std::lock_guard lock(camera->mutex);
            EXPECT_FALSE(camera->onFrame) << "the camera still runs";
        }
        if (!c.runs && publisher) {
            const std::size_t after = pictureCount();
            clock.advance(std::chrono::milliseconds(200)); // a timer still running would tick now
            EXPECT_EQ(pictureCount(), after) << "pictures after the stop";
        }
        media->stop();
        for (auto& call : calls) call->leave();
        media.reset();
        MainQueue::drain();
    }
}

// Opening and closing the call audio and the camera waits on PipeWire, and the main thread
// never waits for it: with a device's opening held, every join, stop and camera key returns at
// once. Once the device lets go, what really runs (the call audio and the camera open or
// closed, how often each opened and closed) and what the media shows is what was last asked,
// whatever a start overtaken by a newer request reports late.
TEST_F(CallGuestMediaTest, DeviceOrderingsNeverHoldTheMainThread)
{
    enum class Step {
        holdCamera,
        holdAudio,
        joinWithCamera,
        joinWithoutCamera,
        stop,
        cameraKey,
        awaitHeld,
        awaitRunning,
        release
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool runs, cameraRuns;
        int audioOpens, cameraOpens, cameraCloses;
    };
    using enum Step;
    const Case cases[] = {
        {"stop while the camera opens", {holdCamera, joinWithCamera, awaitHeld, stop, release}, false, false, 1, 1, 1},
        {"stop before the queued camera start",
         {holdAudio, joinWithCamera, awaitHeld, stop, release},
         false, false, 1, 0, 0},
        {"a stopped join queued behind a held one",
         {holdCamera, joinWithCamera, awaitHeld, stop, joinWithCamera, stop, release},
         false, false, 1, 1, 1},
        {"join after stop", {joinWithCamera, awaitRunning, stop, joinWithCamera}, true, true, 2, 2, 1},
        {"a newer join while the camera opens",
         {holdCamera, joinWithCamera, awaitHeld, joinWithoutCamera, release},
         true, false, 2, 1, 1},
        {"camera off while it opens", {holdCamera, joinWithCamera, awaitHeld, cameraKey, release}, true, false, 1, 1, 1},
        {"camera off and on while it opens",
         {holdCamera, joinWithCamera, awaitHeld, cameraKey, cameraKey, release},
         true, true, 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publishers.clear();
        camera = std::make_shared<FakeCamera::Shared>();
        driver = std::make_shared<test::DrivenDuplexDevice::Driver>();
        make();
        std::shared_ptr<test::HeldGate> gate;
        std::vector<std::shared_ptr<TwoWayCamera>> calls;
        for (const Step step : c.steps) {
            switch (step) {
            case holdCamera: {
                gate = std::make_shared<test::HeldGate>();
                std::lock_guard lock(camera->mutex);
                camera->gate = gate;
                break;
            }
            case holdAudio:
                gate = std::make_shared<test::HeldGate>();
                driver->beforeStart = gate->task();
                break;
            case joinWithCamera:
            case joinWithoutCamera:
                channel = std::make_shared<test::FakeMessagingChannel>();
                calls.push_back(acceptedCall(step == joinWithCamera));
                ASSERT_TRUE(media->join(calls.back(), streamAudio()));
                break;
            case stop: media->stop(); break;
            case cameraKey: calls.back()->toggleCamera(); break;
            case awaitRunning:
                ASSERT_TRUE(answered([&] { return media->state().audioRunning && media->state().cameraOn; }));
                break;
            case awaitHeld:
                // The join returned while its device is still opening.
                ASSERT_TRUE(waitUntil([&] { return gate->held(); })) << "the main thread waited for the device";
                break;
            case release:
                EXPECT_TRUE(gate->held()) << "the main thread waited for the device";
                gate->release();
                break;
            }
        }
        ASSERT_TRUE(waitUntil([&] {
            return driver->starts == c.audioOpens && camera->starts == c.cameraOpens && camera->stops == c.cameraCloses;
        })) << "call audio opened " << driver->starts << ", camera opened " << camera->starts << " and closed "
            << camera->stops;
        for (const auto& p : publishers) {
            if (c.runs && p == publishers.back()) continue;
            EXPECT_TRUE(waitUntil([&] { return p->stopped.load(); })) << "a publisher of an ended join still runs";
            EXPECT_EQ(p->afterStop, 0);
        }
        EXPECT_TRUE(answered([&] {
            const auto state = media->state();
            return state.running == c.runs && state.audioRunning == c.runs && state.cameraOn == c.cameraRuns;
        })) << "the media shows another state than what runs";
        EXPECT_EQ(driver->running.load(), c.runs) << "the call audio";
        EXPECT_EQ(camera->running(), c.cameraRuns) << "the camera";
        if (c.runs) {
            EXPECT_FALSE(publishers.back()->stopped.load());
        }
        media->stop();
        for (auto& call : calls) call->leave();
        media.reset();
        MainQueue::drain();
    }
}

TEST_F(CallGuestMediaTest, AMediaServerOutOfReachIsNotPublishing)
{
    publisherFailure = Error{"io.velmora.transport", 1, "Connection setup failure: connection timed out"};
    test::LogCapture logs;
    auto call = acceptedCall(false);
    ASSERT_TRUE(make()->join(call, streamAudio()));
    // The publisher notes the connect before it answers: wait for the answer's report itself.
    EXPECT_TRUE(waitUntil([&] {
        MainQueue::drain();
        return logged(logs, "guest media could not reach the media server: Connection setup failure");
    }));
    EXPECT_FALSE(media->state().publishing);
}

} // namespace
} // namespace velmora
