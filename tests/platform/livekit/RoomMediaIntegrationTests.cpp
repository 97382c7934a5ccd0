// Media through the room stand-in between our two sides, each in its own process: the camera
// side here (LiveKitReturn with the receivers of a granted line) and a viewer side in
// velmora-room-peer (LiveKitReturn publishing a tone as its voice and a 640 x 640 test picture).
// The stand-in forwards RTP between them like the service's forwarding unit does.
//
// The client core offers host candidates on real interfaces only, so each test first moves
// into a network namespace of its own (PrivateNetwork); nothing leaves it.
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnVideoReceiver.h"
#include "Velmora/platform/AudioPlayerNode.h"
#include "Velmora/platform/livekit/LiveKitRoomClient.h"
#include "base/MainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/calls/CallVoices.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/room/PrivateNetwork.h"
#include "tests/support/room/RoomStandIn.h"
#include "tests/support/webapi/ReturnTokenEndpoint.h"
#include "tests/support/calls/StartedLinePlayer.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velmora {
namespace {

using std::chrono::seconds;

constexpr const char* code = "123456";
constexpr const char* roomName = "camera-return-123456";
constexpr const char* cameraIdentity = "sharer-123456";
constexpr const char* viewerIdentity = "viewer-0a1b2c3d-0000-4000-8000-000000000001";

// The camera's output for one line, kept in memory: everything scheduled counts as played at
// once, so nothing is dropped for latency and the samples are exactly what arrived.
class RecordingNode final : public AudioPlayerNode {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<float> samples;
        std::size_t size()
        {
            std::lock_guard lock(mutex);
            return samples.size();
        }
        std::vector<float> copy()
        {
            std::lock_guard lock(mutex);
            return samples;
        }
    };
    explicit RecordingNode(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<void> start() override { return {}; }
    void play() override {}
    bool schedule(const float* samples, int frames) override
    {
        std::lock_guard lock(shared_->mutex);
        shared_->samples.insert(shared_->samples.end(), samples, samples + frames);
        consumed_ += frames;
        return true;
    }
    std::int64_t consumedFrames() const override { return consumed_; }
    void stop() override {}

private:
    std::shared_ptr<Shared> shared_;
    std::atomic<std::int64_t> consumed_{0};
};

class RoomMediaIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // First of all: the namespace is the calling thread's, inherited by what it starts.
        const auto problem = test::PrivateNetwork::enter();
        if (!problem.empty()) GTEST_SKIP() << problem;
        room = std::make_unique<test::RoomStandIn>(test::ReturnTokenEndpoint::apiKey,
                                                   test::ReturnTokenEndpoint::apiSecret, test::PrivateNetwork::prefix);
        if (!room->problem().empty()) GTEST_SKIP() << room->problem();
    }
    void TearDown() override
    {
        if (peer) peer->stop(SIGTERM, seconds(10));
        if (camera) camera->disconnect();
        MainQueue::drain();
    }

    // The camera side joined, as the camera's token call would have it.
    void joinCamera()
    {
        std::string problem;
        auto client = makeLiveKitRoomClient(&problem);
        ASSERT_TRUE(client) << problem;
        const std::string url = room->url();
        camera = LiveKitReturn::create(client, [url](const std::string&, const std::optional<std::string>&,
                                                     const std::optional<std::string>&, auto done) {
            done(ReturnTokenAPI::Credentials{url, test::ReturnTokenEndpoint::sign(roomName, cameraIdentity), roomName,
                                             cameraIdentity, std::nullopt});
        });
        camera->onDisconnected = [this] { ++lost; };
        std::optional<Result<void>> joined;
        camera->connect(code, std::string("dt-123456-secret"), std::nullopt, [&](Result<void> r) { joined = r; });
        ASSERT_TRUE(MainQueue::runUntil([&] { return joined.has_value(); }, seconds(90)));
        ASSERT_TRUE(joined->ok()) << joined->error().message;
    }

    // The viewer side in its own process, once it publishes what it was asked to.
    void startViewer(bool withCamera)
    {
        std::vector<std::string> argv{VELMORA_ROOM_PEER, room->url(),
                                      test::ReturnTokenEndpoint::sign(roomName, viewerIdentity), "--tone", "440"};
        if (withCamera) argv.push_back("--camera");
        test::ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.diesWithParent = true;
        options.quiet = false;
        peer = std::make_unique<test::ChildProcess>(argv, options);
        int published = 0;
        const int wanted = withCamera ? 2 : 1;
        while (published < wanted) {
            auto line = peer->readLine(seconds(90));
            ASSERT_TRUE(line) << "the viewer said nothing more";
            ASSERT_EQ(line->find("failed"), std::string::npos) << *line;
            if (line->find("\"published\"") != std::string::npos) ++published;
        }
    }

    std::unique_ptr<test::RoomStandIn> room;
    std::shared_ptr<LiveKitReturn> camera;
    std::unique_ptr<test::ChildProcess> peer;
    int lost = 0;
};

// The viewer's voice comes out of the camera's sound server (a private PipeWire, recorded on
// its sink's monitor) at the tone's frequency, and the viewer's picture arrives square, at no
// more than its 640 x 640 and no more than 15 frames per second of stream time. The sender's
// encoder starts smaller and grows the picture as the machine and the link allow, as WebRTC
// encoders do: on a busy machine it stays smaller, so the size it reaches is the sender's
// choice, not something the camera side decides.
TEST_F(RoomMediaIntegration, AViewersToneAndPictureReachTheCamera)
{
    for (const char* program : {"pw-record"})
        if (!test::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    test::TemporaryDirectory folder;
    const auto file = (folder / "heard.wav").string();
    const int recorder = test::startProcess({"pw-record", "--target", test::PrivatePipeWire::sinkName, "-P",
                                             "{ stream.capture.sink=true }", "--rate", "48000", "--channels", "1",
                                             "--format", "s16", file},
                                            pipewire.environment());
    ASSERT_GT(recorder, 0) << "pw-record did not start";
    ASSERT_TRUE(pipewire.waitForNode("pw-record"));

    joinCamera();
    startViewer(true);
    auto audio = ReturnAudioReceiver::create(); // plays on the default output: the private sink
    ASSERT_TRUE(test::startAndWait(*audio).ok());
    auto video = ReturnVideoReceiver::create();
    camera->allow(viewerIdentity, audio, video);

    // Two seconds of the tone after it first sounds.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            const auto heard = test::wavSamples(test::readFile(file));
            const auto start = test::firstLoud(heard, 0.2f);
            return start < heard.size() && heard.size() - start > 2 * 48000;
        },
        seconds(120)))
        << "the sink heard no tone";
    const auto heard = test::wavSamples(test::readFile(file));
    const auto start = test::firstLoud(heard, 0.2f);
    EXPECT_NEAR(test::toneFrequency(heard, start + 9600, start + 9600 + 48000), 440.0, 3.0);

    // Pictures, then the rate over at least three seconds of stream time.
    ASSERT_TRUE(MainQueue::runUntil([&] { return video->framesReceived() > 0; }, seconds(120))) << "no picture arrived";
    // Count and time read together: frames that come in a burst between two separate reads
    // would be counted against a span they are not in.
    const auto first = video->arrived();
    ASSERT_TRUE(MainQueue::runUntil([&] { return video->arrived().timestampMicros - first.timestampMicros >= 3000000; },
                                    seconds(60)));
    const auto last = video->arrived();
    const double rate = (last.frames - first.frames) * 1e6 / double(last.timestampMicros - first.timestampMicros);
    EXPECT_LE(rate, 15.0 * 1.1);
    EXPECT_GT(rate, 0.0);
    EXPECT_EQ(last.width, last.height) << "pictures arrive at " << last.width << " x " << last.height;
    EXPECT_GT(last.width, 0);
    EXPECT_LE(last.width, 640);
    EXPECT_EQ(lost, 0);

    camera->removeAllowed(viewerIdentity); // stops the player before the sound server goes
    test::stopProcess(recorder, 10);
}

// Withdrawing a line unsubscribes the viewer's tracks in the room at once, stops its voice
// and clears its picture.
TEST_F(RoomMediaIntegration, WithdrawingALineUnsubscribesAtOnce)
{
    joinCamera();
    startViewer(true);
    auto heard = std::make_shared<RecordingNode::Shared>();
    auto audio = ReturnAudioReceiver::create(std::make_unique<RecordingNode>(heard));
    ASSERT_TRUE(test::startAndWait(*audio).ok());
    auto video = ReturnVideoReceiver::create();
    camera->allow(viewerIdentity, audio, video);
    ASSERT_TRUE(MainQueue::runUntil([&] { return heard->size() > 48000 && video->track(); }, seconds(120)));

    camera->removeAllowed(viewerIdentity);
    EXPECT_TRUE(camera->subscriptions().empty());
    EXPECT_FALSE(video->track());
    // The room hears both unsubscriptions (the voice and the picture) from the camera.
    for (int i = 0; i < 2; ++i) {
        std::optional<nlohmann::json> line;
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                line = room->next(std::chrono::milliseconds(20));
                return line && line->value("event", "") == "unsubscribed";
            },
            seconds(30)))
            << "unsubscription " << i + 1 << " did not reach the room";
        EXPECT_EQ((*line)["identity"], cameraIdentity);
    }
    // The stopped receiver takes nothing more.
    const auto before = heard->size();
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(1000));
    EXPECT_EQ(heard->size(), before);
    EXPECT_EQ(lost, 0);
}

// A room that dies under a connected camera is reported once, after the client core's own
// reconnect attempts have failed.
TEST_F(RoomMediaIntegration, ALostRoomIsReportedOnce)
{
    joinCamera();
    room->kill();
    ASSERT_TRUE(MainQueue::runUntil([&] { return lost > 0; }, seconds(180))) << "the loss was never reported";
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(2000));
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(camera->isConnected());
}

} // namespace
} // namespace velmora
