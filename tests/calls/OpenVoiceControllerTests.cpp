// Open voice on the camera and on a viewer, driven on a test clock through a stand-in
// channel and a scripted room: intake, admission and its refusals, line lifetimes, talking
// flags, the room's life, and the viewer's states from finding the camera to a joined line.
#include "Velmora/calls/OpenVoiceController.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/OpenVoiceTransmitter.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnVideoReceiver.h"
#include "Velmora/calls/ReturnVideoSender.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/calls/FakeReturnCamera.h"
#include "tests/support/calls/FakeRoomClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace velmora {
namespace {

using nlohmann::json;
using test::FakeMessagingChannel;
using test::FakeRoomClient;

// Joins must carry a UUID: the refusals table shows another string being dropped without an
// answer. The first four ids fill the camera's four lines and the fifth is the one that finds them
// full. They are digits throughout, so letter case plays no part in tests that use them.
const std::string request1 = "11111111-1111-4111-8111-111111111111";
const std::string request2 = "22222222-2222-4222-8222-222222222222";
const std::string request3 = "33333333-3333-4333-8333-333333333333";
const std::string request4 = "44444444-4444-4444-8444-444444444444";
const std::string request5 = "55555555-5555-4555-8555-555555555555";

// What the microphones of a test did: opened (started and not stopped) and started.
struct MicrophoneLog {
    // Atomic because start() runs on a transmitter's queue while the test reads the numbers on the
    // main thread. `open` goes down again on stop and `starts` never does, so a microphone opened
    // and then closed reads open 0, starts 1.
    std::atomic<int> open{0}, starts{0};
};

// A microphone that produces no sound: it stores the callbacks and never calls them, so tests
// observe it through the shared log alone. The log is held by shared pointer and can still be read
// after the microphone is gone.
class FakeMicrophone final : public DuplexAudioDevice {
public:
    /// `gate`: when given, start() holds its thread on it, as opening a PipeWire stream does.
    explicit FakeMicrophone(std::shared_ptr<MicrophoneLog> log = std::make_shared<MicrophoneLog>(),
                            std::shared_ptr<test::HeldGate> gate = nullptr)
        : log_(std::move(log)), gate_(std::move(gate))
    {
    }
    // Stopping here keeps the shared `open` count right when an owner drops the microphone without
    // calling stop(). If stop() already ran, `open_` is false and the count is not lowered twice.
    ~FakeMicrophone() override { stop(); }
    Result<void> start(Callbacks callbacks) override
    {
        // The gate comes before anything is recorded. While it holds the thread, the log still
        // shows no start and nothing open, so a test can tell a microphone that is opening from
        // one that has opened.
        if (gate_) gate_->task()();
        callbacks_ = std::move(callbacks);
        ++log_->starts;
        // A second start without a stop raises `starts` but not `open`, which counts microphones
        // rather than calls. stop() has the matching check, so the pair stays balanced however
        // often either is called.
        if (!open_) ++log_->open;
        open_ = true;
        return {};
    }
    void stop() override
    {
        // Letting the callbacks go also releases whatever they captured, so a stopped microphone
        // keeps none of its user's objects alive.
        callbacks_ = {};
        if (open_) --log_->open;
        open_ = false;
    }
    int echoDelayMilliseconds() const override { return 0; }

private:
    std::shared_ptr<MicrophoneLog> log_;
    std::shared_ptr<test::HeldGate> gate_;
    Callbacks callbacks_;
    bool open_ = false;
};

// The app's transmitter, counting the starts asked of it and the answers it gave, so that a
// test can wait for the answers of devices opening on the transmitter's queue.
class CountedTransmitter final : public VoiceSender {
public:
    // Plain integers are enough because both are touched on the main thread. `asked == answered`
    // means no start is outstanding, which is also true before the first one, so waiting on it
    // returns at once when nothing was started.
    struct Counts {
        int asked = 0, answered = 0; // main thread
    };
    CountedTransmitter(std::shared_ptr<OpenVoiceTransmitter> inner, std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts))
    {
    }
    // This blocking start is not counted. The waits in send() cover startThenAnswer(), whose
    // answer arrives later.
    Result<void> start() override { return pass().start(); }
    void stop() override { inner_->stop(); }
    void setMuted(bool muted) override { inner_->setMuted(muted); }
    Mode mode() const override { return inner_->mode(); }
    void startThenAnswer(std::function<void(Result<void>)> done) override
    {
        // Counted before the request is passed on, so the two counts differ for as long as the
        // answer is on its way and a waiter cannot slip through between request and answer. The
        // answer captures the counts and not the wrapper, so it can still land after the
        // controller has let the wrapper go.
        ++counts_->asked;
        pass().startThenAnswer([counts = counts_, done = std::move(done)](Result<void> started) {
            ++counts->answered;
            done(std::move(started));
        });
    }
    void stopWithoutWaiting() override { inner_->stopWithoutWaiting(); }

private:
    // The controller sets `appAudio` and `redirectStreamAudio` on the object it was given, which
    // is this wrapper. They are copied to the real transmitter just before a start; without this
    // the inner one would start with its own unset values. A change made after the start does not
    // reach it until the next one.
    OpenVoiceTransmitter& pass()
    {
        inner_->appAudio = appAudio;
        inner_->redirectStreamAudio = redirectStreamAudio;
        return *inner_;
    }
    // The wrapper's reference keeps the transmitter alive, while the fixture holds a weak one in
    // `made`. Once the controller drops the wrapper, the transmitter can expire, and that is what
    // TearDown() waits for.
    std::shared_ptr<OpenVoiceTransmitter> inner_;
    std::shared_ptr<Counts> counts_; // outlives a test that failed with a start still held
};

// What both roles share: a clock, a channel, rooms made on demand, and the messages sent.
class OpenVoiceFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        // Runs whatever an earlier test left on the shared main queue before this test's objects
        // exist, so old work cannot show up in its counts or messages.
        MainQueue::drain();
        // A fixed wall time makes the `ts` of a message predictable: tests compare whole messages,
        // `ts` included, against now(), and the clock moves when advance() is called.
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    }
    void TearDown() override
    {
        // Detached, then released, then drained, so that work the controller posted while going
        // away still runs before the wait below. The null check matters because table tests call
        // TearDown() between cases and the framework calls it once more at the end, and one test
        // replaces the controller by hand.
        if (controller) controller->detach();
        controller.reset();
        MainQueue::drain();
        // A transmitter stops on its own queue after the controller lets it go; it ticks on
        // this test's clock, so it must be gone before the clock is.
        EXPECT_TRUE(MainQueue::runUntil(
            [&] {
                // With no transmitter made the list is empty and the condition holds at once, so
                // camera tests do not wait here. A transmitter that something still owns fails the
                // test after 30 s.
                return std::all_of(made.begin(), made.end(), [](const auto& t) { return t.expired(); });
            },
            std::chrono::seconds(30)));
        made.clear();
    }
    OpenVoiceController::Environment environment()
    {
        // The factories capture the fixture and read its switches when they are called, so a test
        // may change most of them after the controller was created. `withCamera` is the exception:
        // it is read right here, so it must be set before the derived SetUp().
        OpenVoiceController::Environment env;
        env.makeMedia = [this] {
            // The room copies the three switches as it is made. Setting `holdConnect`,
            // `connectSucceeds` or `publishFailure` later affects the next room and leaves this
            // one as it is; a test that wants to change a standing room does it through `rooms`.
            auto room = std::make_shared<FakeRoomClient>();
            room->holdConnect = holdConnect;
            room->connectSucceeds = connectSucceeds;
            room->publishFailure = publishFailure;
            rooms.push_back(room);
            return LiveKitReturn::create(room, [this](const std::string& code, const std::optional<std::string>& device,
                                                      const std::optional<std::string>& nonce, auto done) {
                // Recorded before a failure is returned, so refused requests are listed too. The
                // answer comes within the call itself. A request with a device token gets the
                // sharer's identity, and one without gets a viewer identity built from its nonce,
                // which for a viewer is its request id.
                tokenRequests.push_back({device, nonce});
                if (tokenFailure) return done(*tokenFailure);
                done(ReturnTokenAPI::Credentials{"ws://room", "tok", ReturnTokenAPI::roomName(code),
                                                 device ? ReturnTokenAPI::sharerIdentity(code)
                                                        : ReturnTokenAPI::viewerIdentity(nonce.value_or("")),
                                                 std::nullopt});
            });
        };
        env.makeReceiver = [this] {
            // The node is added first, so its number is `nodes.size() - 1`: the first receiver
            // sees size 1 and takes gate 0. A receiver whose number is past the end of
            // `receiverGates` starts without being held.
            nodes.push_back(std::make_shared<test::FakePlayerNode::Shared>());
            if (nodes.size() <= receiverGates.size()) nodes.back()->startGate = receiverGates[nodes.size() - 1];
            auto receiver = ReturnAudioReceiver::create(std::make_unique<test::FakePlayerNode>(nodes.back()));
            receivers.push_back(receiver);
            return receiver;
        };
        env.makeTransmitter = [this] {
            OpenVoiceTransmitter::Parts parts;
            parts.isHeadphoneRoute = [this] { return headphones; };
            // The number is read before `transmitters` goes up, so the first transmitter is 0 and
            // takes `microphoneGates[0]`. The gate and the log are captured by value because the
            // microphone is made on another thread, and because a test may replace both members
            // between cases.
            const std::size_t n = std::size_t(transmitters);
            // Called on the transmitter's queue: takes its parts now, on the main thread.
            parts.makeMicrophone = [log = microphones, gate = n < microphoneGates.size() ? microphoneGates[n] : nullptr] {
                return std::make_unique<FakeMicrophone>(log, gate);
            };
            // This microphone gets a log of its own, so devices opened for echo cancellation do
            // not appear in `microphones`. Tests that count open microphones therefore run on the
            // headphone route.
            parts.makeDuplex = [this] { return DuplexCallAudio::create(std::make_unique<FakeMicrophone>(), clock); };
            parts.clock = &clock;
            ++transmitters;
            auto transmitter = OpenVoiceTransmitter::create(parts);
            // `made` takes a weak reference, so keeping the list does not keep a transmitter
            // alive. The wrapper takes the counts current at this moment, and a late answer from
            // an earlier case goes to that case's counts even after `starts` was replaced.
            made.push_back(transmitter);
            return std::make_shared<CountedTransmitter>(transmitter, starts);
        };
        env.isHeadphoneRoute = [this] { return headphones; };
        env.requestMicrophone = [this](std::function<void(bool)> answer) {
            // A held question keeps the latest answer function, which is enough for one join. The
            // camera question below collects its answers in a list, since switching on, off and on
            // again can leave two of them waiting.
            if (holdMicrophone) pendingMicrophone = answer;
            else answer(microphoneGranted);
        };
        env.requestCamera = [this](std::function<void(bool)> answer) {
            if (holdCameraPermission) pendingCamera.push_back(answer);
            else answer(cameraGranted);
        };
        // Without this factory the environment has no camera to offer, and switching the return
        // camera on ends in the viewer's failure text.
        if (withCamera)
            env.makeCamera = [this]() -> std::unique_ptr<ReturnCamera> {
                // Cameras are numbered by the count in the log, so a new log starts again at 0. A
                // camera numbered past the end of `cameraGates`, or with a null entry there,
                // starts without being held.
                const auto index = std::size_t(cameraLog->made.load());
                return std::make_unique<test::FakeReturnCamera>(
                    cameraLog, index < cameraGates.size() ? cameraGates[index] : nullptr);
            };
        // Ids are handed out in a fixed order, so a test can name the id a join will carry. There
        // are three; a fourth request would make at() throw rather than repeat one.
        env.makeRequestID = [this] { return requestIDs.at(nextRequest++); };
        return env;
    }
    double now() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }
    // `data` is taken by value because the time stamp is written into it, replacing any `ts` the
    // caller put there. A positive age lies in the past and a negative one in the future. The
    // default connection is the one that owns the lines in most camera tests.
    void send(const std::string& from, json data, double age = 0.0, const std::string& connection = "conn-1")
    {
        data["ts"] = now() - age;
        channel->deliver("camera:voice", data, from, connection);
        MainQueue::drain();
        // A grant opens the microphone on the transmitter's queue; its answer comes back here.
        // A line's player opens its output on its own queue before the line is granted.
        if (waitForDevices) {
            // Players come first: a line is granted after its output has opened, and the grant is
            // what may start a transmitter. Checking the transmitter counts earlier could find 0
            // asked and 0 answered and return too soon. A test that holds a device must clear
            // `waitForDevices`, or this would wait behind its gate.
            linePlayersAnswered();
            ASSERT_TRUE(MainQueue::runUntil([&] { return starts->answered == starts->asked; }, std::chrono::seconds(30)));
        }
    }
    // Runs the main queue until the lines' players have answered what was asked of them.
    void linePlayersAnswered()
    {
        // Asking for the frame count blocks until the player's queue has reached the question, so
        // what was queued before it is done. The drain then runs the answers posted to the main
        // thread. Receivers already released are skipped.
        for (const auto& weak : receivers)
            if (auto receiver = weak.lock()) receiver->pendingFrames(); // waits for its queue
        MainQueue::drain();
    }
    // Looks at what was published since `published` was last cleared, in the order it was sent.
    // Tests clear that list to count from a chosen moment.
    std::vector<json> sent(const std::string& action) const
    {
        std::vector<json> out;
        for (const auto& m : channel->sent("camera:voice"))
            if (m.value("action", "") == action) out.push_back(m);
        return out;
    }
    json last(const std::string& action) const
    {
        auto all = sent(action);
        // With no such message this is a null value, and indexing it gives null again, so a
        // missing message shows up as a failed comparison and not as a crash.
        return all.empty() ? json() : all.back();
    }
    // The small tolerance keeps rounding from adding a step: 0.5 makes two steps and 24.75 makes
    // 99. A span that is not a multiple of a quarter second is rounded up, so 0.3 moves the clock
    // by 0.5. The drain inside the loop lets the work of one tick finish before the next.
    void advance(double s)
    {
        // Step by ticks so the 0.25 s timer sees every quarter second.
        for (double t = 0; t < s - 1e-9; t += 0.25) {
            clock.advance(std::chrono::milliseconds(250));
            MainQueue::drain();
        }
    }

    // Declared first and so destroyed last, after the controller and the other members that were
    // built on it.
    TestClock clock;
    std::shared_ptr<FakeMessagingChannel> channel = std::make_shared<FakeMessagingChannel>();
    std::shared_ptr<OpenVoiceController> controller;
    std::vector<std::shared_ptr<FakeRoomClient>> rooms;
    std::vector<std::shared_ptr<test::FakePlayerNode::Shared>> nodes;
    // Weak, so the list does not keep a line's player alive after the controller dropped it. The
    // position matches the one in `nodes` and `receiverGates`.
    std::vector<std::weak_ptr<ReturnAudioReceiver>> receivers;
    std::vector<std::shared_future<void>> receiverGates; // by receiver number: holds its output's start
    // One pair for each token request, in order: the device token, which the camera sends, and the
    // nonce, which the viewer sends.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> tokenRequests;
    // On the headphone route the viewer sends its microphone as it is; with this off it goes
    // through the echo-cancelling device, and the camera shows its note about viewers hearing
    // themselves.
    bool headphones = true;
    bool holdConnect = false;
    bool connectSucceeds = true;
    std::optional<Error> publishFailure;
    std::optional<Error> tokenFailure;
    bool microphoneGranted = true;
    bool holdMicrophone = false;
    std::function<void(bool)> pendingMicrophone;
    bool cameraGranted = true;
    bool holdCameraPermission = false;
    std::vector<std::function<void(bool)>> pendingCamera;
    bool withCamera = false; // the viewer's machine has a return camera
    std::shared_ptr<test::ReturnCameraLog> cameraLog = std::make_shared<test::ReturnCameraLog>();
    std::vector<std::shared_ptr<test::HeldGate>> cameraGates; // by camera number: holds its start
    // Doubles as the number of the next transmitter, which selects its gate. A test that runs
    // several cases sets it back to 0 so that gate 0 applies to the case's first transmitter.
    int transmitters = 0;
    std::shared_ptr<CountedTransmitter::Counts> starts = std::make_shared<CountedTransmitter::Counts>();
    bool waitForDevices = true; // send() waits for the transmitters' answers
    std::vector<std::weak_ptr<OpenVoiceTransmitter>> made;
    std::shared_ptr<MicrophoneLog> microphones = std::make_shared<MicrophoneLog>();
    std::vector<std::shared_ptr<test::HeldGate>> microphoneGates; // by transmitter number: holds its start
    std::vector<std::string> requestIDs = {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB",
                                           "CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC"};
    std::size_t nextRequest = 0;
};

class OpenVoiceCameraTest : public OpenVoiceFixture {
public:
    // Code, token and channel are all in place before a test begins, since the refusals table
    // shows a join being denied without either of the first two. Messages sent while attaching are
    // cleared, so what a test finds was caused by its own steps.
    void SetUp() override
    {
        OpenVoiceFixture::SetUp();
        controller = OpenVoiceController::create(OpenVoiceController::Role::source, environment(), clock);
        controller->setShareCode("123456");
        controller->setSourceDeviceToken("device-token");
        controller->attach(channel, "camera-1");
        channel->published.clear();
    }
    // Passing no name leaves the key out of the message altogether, which is how the default name
    // is tested. The message goes out on `conn-1`, and that connection then owns the line.
    void join(const std::string& from, const std::string& request, std::optional<std::string> name = "Alice")
    {
        json data = {{"action", "join"}, {"request", request}};
        if (name) data["name"] = *name;
        send(from, data);
    }
    void heartbeat(const std::string& from, const std::string& request, bool muted = false, bool video = false)
    {
        send(from, {{"action", "heartbeat"}, {"request", request}, {"muted", muted}, {"video", video}});
    }
    std::vector<std::string> voiceIDs() const
    {
        std::vector<std::string> ids;
        for (const auto& v : controller->voices()) ids.push_back(v.id);
        return ids;
    }
};

TEST_F(OpenVoiceCameraTest, GrantsAJoinThroughTheRoomAndListsTheVoice)
{
    // Chosen for the note checked below, which appears when the camera's sound plays from
    // loudspeakers where its microphone can pick up the viewers.
    headphones = false;
    join("viewer-a", request1, "Alice");
    ASSERT_EQ(rooms.size(), 1u);
    ASSERT_EQ(tokenRequests.size(), 1u);
    EXPECT_EQ(tokenRequests[0].first, "device-token");
    EXPECT_FALSE(tokenRequests[0].second) << "the camera's room carries no request id";
    // The whole message is compared, so an added or missing field fails. The room's name is
    // derived from the share code, here 123456, and the viewer checks that name before it accepts
    // a grant.
    EXPECT_EQ(last("grant"), (json{{"action", "grant"}, {"to", "viewer-a"}, {"request", request1}, {"media", "livekit"},
                                   {"room", "camera-return-123456"}, {"ts", now()}}));
    EXPECT_EQ(last("status")["count"], 1);
    ASSERT_EQ(controller->voices().size(), 1u);
    EXPECT_EQ(controller->voices()[0], (OpenVoiceController::Voice{"viewer-a", "Alice", false, false, false}));
    EXPECT_EQ(controller->micNote(), "Speaker \u00b7 viewers may hear themselves. Headphones fix it.");
    ASSERT_TRUE(controller->media());
    // The room lets a viewer in by identity, which is `viewer-` followed by the request id. It
    // ties the media connection to the line that was granted and not just to the client id.
    EXPECT_EQ(controller->media()->allowed().count("viewer-" + request1), 1u);
    EXPECT_TRUE(nodes.at(0)->started) << "the line's receiver plays";
}

TEST_F(OpenVoiceCameraTest, RefusalsTable)
{
    struct Case {
        const char* name;
        std::function<void(OpenVoiceCameraTest&)> before;
        std::string request;
        const char* reason; // none: ignored without an answer
    };
    const std::string upper1 = "11111111-1111-4111-8111-111111111111";
    // The before step prepares the camera, and then `viewer-new` asks with the given id. In the
    // letter-case row `viewer-x` already holds the same UUID in lower case, so the upper-case one
    // must count as taken. In the row with four lines the fifth id is valid and unused, leaving
    // the limit as the sole reason to refuse.
    const Case cases[] = {
        {"switched off", [](OpenVoiceCameraTest& t) { t.controller->setEnabled(false); }, request1, "off"},
        {"no share code", [](OpenVoiceCameraTest& t) { t.controller->setShareCode(std::nullopt); }, request1, "audio"},
        {"no device token", [](OpenVoiceCameraTest& t) { t.controller->setSourceDeviceToken(std::nullopt); }, request1,
         "audio"},
        {"request held by another viewer, other letter case",
         [](OpenVoiceCameraTest& t) { t.join("viewer-x", "abcdefab-cdef-4abc-8def-abcdefabcdef"); },
         "ABCDEFAB-CDEF-4ABC-8DEF-ABCDEFABCDEF", "audio"},
        {"four lines open",
         [](OpenVoiceCameraTest& t) {
             t.join("viewer-1", request1);
             t.join("viewer-2", request2);
             t.join("viewer-3", request3);
             t.join("viewer-4", request4);
         },
         request5, "full"},
        {"room cannot open", [](OpenVoiceCameraTest& t) { t.connectSucceeds = false; }, request1, "audio"},
        {"not a UUID", [](OpenVoiceCameraTest&) {}, "not-a-uuid", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh camera. The new channel has to be in place before SetUp(), which
        // attaches the controller to it, and `connectSucceeds` is restored because one of the rows
        // turns it off.
        TearDown();
        rooms.clear();
        connectSucceeds = true;
        channel = std::make_shared<FakeMessagingChannel>();
        SetUp();
        c.before(*this);
        // Drops the answers to joins made by the before step. The check that no grant was sent
        // then speaks of `viewer-new` alone.
        channel->published.clear();
        join("viewer-new", c.request);
        if (!c.reason) {
            EXPECT_TRUE(channel->published.empty());
            continue;
        }
        // The denial repeats the id exactly as it was sent, upper case included, so the asking
        // viewer can match it to its own request.
        EXPECT_EQ(last("denied"), (json{{"action", "denied"}, {"to", "viewer-new"}, {"request", c.request},
                                        {"reason", c.reason}, {"ts", now()}}));
        EXPECT_TRUE(sent("grant").empty());
        EXPECT_FALSE(controller->line("viewer-new"));
    }
}

TEST_F(OpenVoiceCameraTest, RepeatedJoinIsGrantedAgainOnlyOnceTheRoomIsUp)
{
    // Set before the first join, because that join is what makes the room and the room copies the
    // switch then.
    holdConnect = true;
    join("viewer-a", request1);
    join("viewer-a", request1); // the room is still connecting
    EXPECT_TRUE(channel->published.empty());
    rooms.at(0)->finishConnect(true);
    MainQueue::drain();
    // A connected room is not yet a grant: the line's player must have opened its output as well.
    // The two joins sent while connecting share one line and so produce one grant. A third join
    // with the same id is answered again, for a viewer that missed the first answer, and reuses
    // the room.
    linePlayersAnswered();
    EXPECT_EQ(sent("grant").size(), 1u);
    join("viewer-a", request1);
    EXPECT_EQ(sent("grant").size(), 2u);
    EXPECT_EQ(rooms.size(), 1u);
    EXPECT_EQ(controller->lineCount(), 1u);
}

TEST_F(OpenVoiceCameraTest, ANewerJoinReplacesTheViewersLine)
{
    join("viewer-a", request1);
    // Applies to rooms made from here on. The new line must replace the old one at once, without
    // waiting for a grant.
    holdConnect = true;
    join("viewer-a", request2);
    auto line = controller->line("viewer-a");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->request, request2);
    EXPECT_FALSE(nodes.at(0)->started) << "the older line's receiver stopped";
}

TEST_F(OpenVoiceCameraTest, SlotsAreTheSmallestFreeNumber)
{
    join("viewer-1", request1);
    join("viewer-2", request2);
    join("viewer-3", request3);
    join("viewer-4", request4);
    // Slots count from 0, so the four viewers hold 0 to 3 and `viewer-3` has 2. Ending `viewer-2`
    // frees slot 1, which `viewer-5` then receives.
    EXPECT_EQ(controller->line("viewer-3")->slot, 2);
    join("viewer-5", request5);
    EXPECT_EQ(last("denied")["reason"], "full");
    controller->endVoice("viewer-2");
    EXPECT_EQ(last("ended"), (json{{"action", "ended"}, {"to", "viewer-2"}, {"request", request2}, {"ts", now()}}));
    join("viewer-5", request5);
    ASSERT_TRUE(controller->line("viewer-5"));
    EXPECT_EQ(controller->line("viewer-5")->slot, 1);
    // Voices are listed in the order they were admitted and not by slot: `viewer-5` has slot 1 but
    // comes last.
    EXPECT_EQ(voiceIDs(), (std::vector<std::string>{"viewer-1", "viewer-3", "viewer-4", "viewer-5"}));
}

TEST_F(OpenVoiceCameraTest, SilentLinesAreDroppedAfterTheirTimeouts)
{
    holdConnect = true;
    join("viewer-a", request1); // admitted, the grant waits for the room
    // The limit for a line still waiting for its grant is 25 s. It stands at 24.75 s and is gone
    // at 25.25 s, the next point checked.
    advance(24.75);
    EXPECT_TRUE(controller->line("viewer-a"));
    advance(0.5);
    EXPECT_FALSE(controller->line("viewer-a")) << "25 s without the grant";

    // Takes effect for the next room made, so the line of `viewer-b` is granted without waiting
    // and falls under the shorter heartbeat limit.
    holdConnect = false;
    join("viewer-b", request2);
    ASSERT_EQ(voiceIDs(), std::vector<std::string>{"viewer-b"});
    advance(5.0);
    heartbeat("viewer-b", request2);
    // This is 12.75 s after the join but 7.75 s after the last heartbeat, so the time is counted
    // from the heartbeat. The half second that follows brings it to 8.25 s and the line is
    // dropped. The heartbeat in between names another request and must not restart the count.
    advance(7.75);
    EXPECT_TRUE(controller->line("viewer-b")) << "a heartbeat keeps it";
    heartbeat("viewer-b", request1); // another request: no sign of life
    advance(0.5);
    EXPECT_FALSE(controller->line("viewer-b"));
    EXPECT_TRUE(sent("ended").empty()) << "dropped silently";
    EXPECT_FALSE(controller->media()) << "the last line closes the room";
    EXPECT_FALSE(controller->micNote());
}

TEST_F(OpenVoiceCameraTest, MessagesOutsideTheFreshnessWindowAreIgnored)
{
    // The window is open at both ends and lies on both sides of the camera's clock: exactly 10 s
    // is refused whether early or late, and 9.9 s is accepted.
    const struct {
        double age;
        bool handled;
    } cases[] = {{10.0, false}, {-10.0, false}, {9.9, true}, {-9.9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        channel->published.clear();
        send("viewer-a", {{"action", "statusRequest"}}, c.age);
        EXPECT_EQ(sent("status").size(), c.handled ? 1u : 0u);
    }
    channel->published.clear();
    // Delivered straight to the channel because send() would overwrite the faulty `ts`. The second
    // message has a good time stamp but comes from `camera-1`, the id this controller attached
    // with.
    channel->deliver("camera:voice", json{{"action", "statusRequest"}, {"ts", "now"}}, "viewer-a");
    channel->deliver("camera:voice", json{{"action", "statusRequest"}, {"ts", now()}}, "camera-1");
    MainQueue::drain();
    EXPECT_TRUE(channel->published.empty()) << "a non-numeric ts, and our own message";
}

TEST_F(OpenVoiceCameraTest, HeartbeatsCarryMuteAndVideo)
{
    join("viewer-a", request1);
    auto line = controller->line("viewer-a");
    ASSERT_TRUE(line);
    auto receiver = std::dynamic_pointer_cast<ReturnAudioReceiver>(line->receiver);
    ASSERT_TRUE(receiver);
    // Five blocks of 1000 frames leave 5000 waiting, a little over a tenth of a second at 48 kHz.
    // Without the flush they would still be heard after the viewer had muted.
    for (int i = 0; i < 5; ++i) {
        auto block = PCMBuffer::make({SampleFormat::f32, true, 1, 48000}, 1000);
        receiver->receive(block);
    }
    ASSERT_EQ(receiver->pendingFrames(), 5000);
    // The pointer taken before the heartbeat shows the new state, so a heartbeat changes the
    // standing line in place and does not build another one.
    heartbeat("viewer-a", request1, true, true);
    EXPECT_TRUE(controller->voices()[0].muted);
    EXPECT_TRUE(controller->voices()[0].video);
    EXPECT_TRUE(line->video->enabled);
    EXPECT_EQ(receiver->pendingFrames(), 0) << "muting flushes the line";
    heartbeat("viewer-a", request1, false, false);
    EXPECT_FALSE(controller->voices()[0].muted);
    EXPECT_FALSE(line->video->enabled);
}

TEST_F(OpenVoiceCameraTest, LeaveMustNameTheLinesRequest)
{
    join("viewer-a", request1);
    // A leave without a request id, or with one from another join, may be a late message about an
    // earlier line. Both leave the present line standing.
    send("viewer-a", {{"action", "leave"}});
    send("viewer-a", {{"action", "leave"}, {"request", request2}});
    EXPECT_TRUE(controller->line("viewer-a"));
    send("viewer-a", {{"action", "leave"}, {"request", request1}});
    EXPECT_FALSE(controller->line("viewer-a"));
    EXPECT_EQ(last("status")["count"], 0);
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_FALSE(rooms[0]->isConnected()) << "the last line's leave closes the room";
    join("viewer-b", request2);
    EXPECT_EQ(rooms.size(), 2u) << "the next join opens a new room";
}

// The grant carries the line's request id to every member, and anyone with the messaging key
// may claim the viewer's client id: only the connection the line was granted to may keep it
// alive, mute it, end it or ask for it again.
TEST_F(OpenVoiceCameraTest, OnlyTheGrantedConnectionSpeaksForItsLine)
{
    const std::string impostor = "conn-impostor";
    join("viewer-a", request1);
    ASSERT_TRUE(controller->line("viewer-a"));
    // Taken as a starting count, since the join above was granted already. Later the count must be
    // unchanged, which shows the repeated join was left unanswered.
    const std::size_t grants = sent("grant").size();

    send("viewer-a", {{"action", "leave"}, {"request", request1}}, 0.0, impostor);
    EXPECT_TRUE(controller->line("viewer-a")) << "a leave from another connection ends nothing";
    send("viewer-a", {{"action", "heartbeat"}, {"request", request1}, {"muted", true}, {"video", false}}, 0.0, impostor);
    EXPECT_FALSE(controller->voices()[0].muted) << "nor does its heartbeat mute the line";
    // Joins from the second connection are neither granted nor denied. A denial would carry the
    // viewer's client id as its addressee, and for the repeated request even the same request id,
    // so the real holder would take it for its own.
    send("viewer-a", {{"action", "join"}, {"request", request2}, {"name", "Mallory"}}, 0.0, impostor);
    ASSERT_TRUE(controller->line("viewer-a"));
    EXPECT_EQ(controller->line("viewer-a")->request, request1) << "nor does a new join replace it";
    send("viewer-a", {{"action", "join"}, {"request", request1}}, 0.0, impostor);
    EXPECT_EQ(sent("grant").size(), grants) << "nor is the line's grant sent again";
    EXPECT_TRUE(sent("denied").empty()) << "no answer that the line's holder would take as its own";

    // Heartbeats from another connection do not keep a line its viewer no longer keeps: the
    // granted connection's line ends once it falls silent (and the request that waited on the
    // other connection gets the id's line then, as a viewer back on a new connection does).
    for (int i = 0; i < 20; ++i) {
        send("viewer-a", {{"action", "heartbeat"}, {"request", request1}}, 0.0, impostor);
        advance(1.0);
    }
    ASSERT_TRUE(controller->line("viewer-a"));
    EXPECT_EQ(controller->line("viewer-a")->connection, impostor) << "the granted connection's line has ended";
    // Names the id of the later of this connection's two joins. Since a leave must match the
    // line's request, its success shows that the second join had replaced the first one as the
    // waiting request.
    send("viewer-a", {{"action", "leave"}, {"request", request1}}, 0.0, impostor);
    EXPECT_FALSE(controller->line("viewer-a"));

    join("viewer-b", request3);
    heartbeat("viewer-b", request3, true);
    EXPECT_TRUE(controller->voices()[0].muted) << "the granted connection's own heartbeat counts";
    send("viewer-b", {{"action", "leave"}, {"request", request3}});
    EXPECT_FALSE(controller->line("viewer-b")) << "and its own leave";
}

// A viewer whose messaging connection came back as a new one (the service could not resume
// it) asks for its line again from there. The request waits while the old connection keeps the
// line (it may be someone claiming the viewer's id), and takes the line's place as soon as the
// old connection is known gone: its presence left, or it missed two heartbeats; never only at
// the old line's timeout.
TEST_F(OpenVoiceCameraTest, AViewerBackOnANewConnectionTakesItsLineOnceTheOldOneIsGone)
{
    struct Case {
        const char* what;
        std::function<void(OpenVoiceCameraTest&)> oldConnectionGoes;
    };
    const std::vector<Case> cases = {
        {"its presence left",
         [](OpenVoiceCameraTest& t) {
             // The leave names both the client id and `conn-1`, so it speaks for the old
             // connection and not for the viewer as a whole, who is still there on `conn-2`.
             t.channel->deliverPresence(MessagingChannel::Member::Event::leave, "viewer-a", "conn-1", json::object());
             MainQueue::drain();
         }},
        {"it missed two heartbeats",
         [](OpenVoiceCameraTest& t) {
             // The first step stops half a second short of the limit and the second goes a quarter
             // second past it. Counting begins at the heartbeat sent just before this step runs.
             t.advance(OpenVoiceController::silentLine - 0.5);
             EXPECT_TRUE(t.sent("grant").empty()) << "one missed heartbeat is not enough";
             t.advance(0.75);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a line left from the case before, so the next join starts from an empty camera.
        controller->endAllVoices();
        join("viewer-a", request1);
        ASSERT_TRUE(controller->line("viewer-a"));
        channel->published.clear();

        // Back on conn-2 with a new request; conn-1 still beats, so the line stays with it.
        send("viewer-a", {{"action", "join"}, {"request", request2}, {"name", "Alice"}}, 0.0, "conn-2");
        for (int i = 0; i < 4; ++i) {
            heartbeat("viewer-a", request1);
            advance(OpenVoiceController::heartbeatInterval);
        }
        // A last heartbeat at the present moment, so that both cases start with the old connection
        // having just been heard.
        heartbeat("viewer-a", request1);
        EXPECT_TRUE(sent("grant").empty()) << "a live line is not taken from its connection";
        EXPECT_TRUE(sent("denied").empty());
        EXPECT_EQ(controller->line("viewer-a")->request, request1);

        c.oldConnectionGoes(*this);
        linePlayersAnswered();
        ASSERT_EQ(sent("grant").size(), 1u) << "the new connection's request was not answered";
        EXPECT_EQ(last("grant")["request"], request2);
        ASSERT_TRUE(controller->line("viewer-a"));
        EXPECT_EQ(controller->line("viewer-a")->request, request2);
        // Permission in the room goes by request id, so the old identity has to be removed along
        // with its line. If it stayed, the old connection could still send media into a line it no
        // longer holds.
        EXPECT_EQ(controller->media()->allowed().count("viewer-" + request1), 0u) << "the old line's place in the room";
        EXPECT_EQ(controller->media()->allowed().count("viewer-" + request2), 1u);
        heartbeat("viewer-a", request1);
        EXPECT_EQ(controller->line("viewer-a")->request, request2) << "the old connection holds nothing now";
        send("viewer-a", {{"action", "leave"}, {"request", request2}}, 0.0, "conn-2");
        EXPECT_FALSE(controller->line("viewer-a")) << "the new connection owns the line";
    }
}

TEST_F(OpenVoiceCameraTest, TalkingFollowsLevelsAboveTheThreshold)
{
    join("viewer-a", request1);
    auto receiver = std::dynamic_pointer_cast<ReturnAudioReceiver>(controller->line("viewer-a")->receiver);
    ASSERT_TRUE(receiver);
    // The receiver reports each block's peak; the controller compares it with the threshold.
    auto block = [](float peak) {
        auto b = PCMBuffer::make({SampleFormat::f32, true, 1, 48000}, 480);
        reinterpret_cast<float*>(b.data.data())[10] = peak;
        return b;
    };
    // Reports the level directly, so that the exact threshold value reaches the controller. The
    // loud block afterwards takes the full way through the receiver.
    receiver->onLevel(0.04f);
    advance(0.25);
    EXPECT_FALSE(controller->voices()[0].talking) << "exactly the threshold is not talking";
    receiver->receive(block(0.2f));
    // Waits for the receiver's queue, so the level has been reported before the next tick
    // evaluates it.
    receiver->pendingFrames();
    advance(0.25);
    EXPECT_TRUE(controller->voices()[0].talking);
    // By now 0.75 s have passed since the loud block, more than the 0.4 s a voice is shown as
    // talking after it. At the first tick it was 0.25 s, hence the flag was still set.
    advance(0.5);
    EXPECT_FALSE(controller->voices()[0].talking) << "0.4 s after the last loud block";
}

TEST_F(OpenVoiceCameraTest, NamesAreCutAndDefaulted)
{
    join("viewer-a", request1, std::nullopt);
    // A missing name becomes `Viewer`, and a name of 50 characters is cut to its first 40.
    join("viewer-b", request2, std::string(50, 'n'));
    EXPECT_EQ(controller->voices()[0].name, "Viewer");
    EXPECT_EQ(controller->voices()[1].name, std::string(40, 'n'));
    // Cleaned as every peer's name is: no line breaks, controls or bidi overrides reach the
    // keys and captions that show it; a name of nothing but those is no name.
    join("viewer-c", request3, std::string("\u202Eevil\nname\x1b\u2066"));
    join("viewer-d", request4, std::string("\n\u202E\t"));
    EXPECT_EQ(controller->voices()[2].name, "evilname");
    EXPECT_EQ(controller->voices()[3].name, "Viewer");
}

TEST_F(OpenVoiceCameraTest, LosingTheRoomEndsEveryLine)
{
    join("viewer-a", request1);
    join("viewer-b", request2);
    rooms.at(0)->lose();
    MainQueue::drain();
    EXPECT_EQ(sent("ended").size(), 2u);
    EXPECT_EQ(controller->lineCount(), 0u);
    EXPECT_TRUE(controller->voices().empty());
    EXPECT_FALSE(controller->media());
}

TEST_F(OpenVoiceCameraTest, SwitchingOffEndsEveryLineAndSaysSo)
{
    join("viewer-a", request1);
    controller->setEnabled(false);
    EXPECT_EQ(last("ended")["to"], "viewer-a");
    EXPECT_EQ(last("status")["enabled"], false);
    controller->setEnabled(true);
    EXPECT_EQ(last("status")["enabled"], true);
    // Open voice is still switched on here. The status reports it as not enabled because without a
    // share code there is no room to offer.
    controller->setShareCode(std::nullopt);
    controller->publishStatus();
    EXPECT_EQ(last("status")["enabled"], false) << "no share code: not offered";
}

// A line's output opens through the sound server, which may be slow: the admission, the
// viewer's mute, its leave and the camera's switch never wait for it on the main thread, and
// whatever their order, the line that ends up granted is the one last asked for, and only its
// output plays.
TEST_F(OpenVoiceCameraTest, LineOutputOrderingsNeverHoldTheMainThread)
{
    // A case is a list of these steps run in order. `holdOutput` must come before the first join,
    // since a receiver picks up its gate as it is made.
    enum class Step { holdOutput, join1, join2, mute, leave1, switchOff, release };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::string> granted; // the line left standing, by its request
        int grants;
        int playing; // the receiver whose output plays at the end (-1: none)
    };
    using enum Step;
    const Case cases[] = {
        {"the viewer leaves while its output opens", {holdOutput, join1, leave1, release}, std::nullopt, 0, -1},
        {"open voice goes off while the output opens", {holdOutput, join1, switchOff, release}, std::nullopt, 0, -1},
        {"the viewer mutes while its output opens", {holdOutput, join1, mute, release}, request1, 1, 0},
        {"a newer request after a leave while the first output opens",
         {holdOutput, join1, leave1, join2, release}, request2, 1, 1},
        {"the same request again after a leave while its output opens",
         {holdOutput, join1, leave1, join1, release}, request1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        rooms.clear();
        nodes.clear();
        receivers.clear();
        receiverGates.clear();
        channel = std::make_shared<FakeMessagingChannel>();
        SetUp();
        // The player's queue is held in these cases, and send() would otherwise wait on it and
        // block the main thread itself.
        waitForDevices = false;
        std::promise<void> gate;
        for (const Step step : c.steps) {
            switch (step) {
            // A promise gives out its future once, so this step appears once in a case. The gate
            // goes into position 0 and holds the first receiver; the second join's receiver finds
            // no gate and opens freely.
            case holdOutput: receiverGates.push_back(gate.get_future().share()); break;
            case join1: join("viewer-a", request1); break;
            case join2: join("viewer-a", request2); break;
            case mute: heartbeat("viewer-a", request1, true); break;
            case leave1: send("viewer-a", {{"action", "leave"}, {"request", request1}}); break;
            case switchOff: controller->setEnabled(false); break;
            case release:
                ASSERT_FALSE(nodes.empty());
                // A held output gives up after a while and notes it. If any step had waited for
                // the output on the main thread, release would never have been reached before
                // that, and the note would be set here.
                EXPECT_FALSE(nodes[0]->gateTimedOut) << "the main thread waited for the output";
                gate.set_value();
                break;
            }
        }
        // The first pass lands the answers of the outputs just released. The second collects work
        // that handling those answers may have queued on the players, so the checks see a settled
        // state.
        linePlayersAnswered();
        linePlayersAnswered();
        for (const auto& node : nodes) EXPECT_FALSE(node->gateTimedOut) << "the main thread waited for the output";
        EXPECT_EQ(int(sent("grant").size()), c.grants);
        const auto line = controller->line("viewer-a");
        EXPECT_EQ(line ? std::optional<std::string>(line->request) : std::nullopt, c.granted);
        EXPECT_EQ(controller->voices().size(), c.granted ? 1u : 0u) << "the voices shown";
        // In the cases with two joins, receiver 0 belongs to the line that was left and receiver 1
        // to the line in place. The first one's output opens late, after release, and must not be
        // left playing.
        for (int i = 0; i < int(nodes.size()); ++i)
            EXPECT_EQ(nodes[std::size_t(i)]->started.load(), i == c.playing) << "receiver " << i;
        if (c.granted) {
            ASSERT_TRUE(controller->media());
            EXPECT_EQ(controller->media()->allowed().size(), 1u);
            // Compares the objects themselves. In the case that repeats the same request, both
            // lines have the same identity in the room, so checking the id alone could not tell
            // whether the old player was still attached.
            EXPECT_EQ(controller->media()->allowed().begin()->second.audio.get(), line->receiver.get())
                << "the room plays another line's player";
        }
    }
}

// --- viewer ------------------------------------------------------------------------------

class OpenVoiceViewerTest : public OpenVoiceFixture {
public:
    void SetUp() override
    {
        OpenVoiceFixture::SetUp();
        controller = OpenVoiceController::create(OpenVoiceController::Role::viewer, environment(), clock);
        controller->setShareCode("123456");
        // Listed before attaching, so the controller finds the camera among the members already
        // present. No device token is set for this role, which is why its token requests carry a
        // nonce instead.
        channel->members = {{"camera-1", json{{"role", "camera"}}}};
        controller->attach(channel, "viewer-a");
        MainQueue::drain();
    }
    // Leaving out the limit omits `max` from the message, and the viewer then falls back to 4.
    void status(int count, std::optional<int> max = 4, bool enabled = true, const std::string& from = "camera-1",
                const std::string& connection = "")
    {
        json data = {{"action", "status"}, {"enabled", enabled}, {"media", "livekit"}, {"count", count}};
        if (max) data["max"] = *max;
        send(from, data, 0.0, connection);
    }
    void reply(const std::string& action, json extra = json::object())
    {
        // The request id is read at the moment of the call, so a reply goes to whichever join is
        // current. With none it is empty. Fields in `extra` are added last and replace those of
        // the same name.
        json data = {{"action", action}, {"to", "viewer-a"}, {"request", controller->requestID().value_or("")}};
        data.update(extra);
        send("camera-1", data);
    }
    void grant(const std::string& room = "camera-return-123456")
    {
        reply("grant", {{"media", "livekit"}, {"room", room}});
    }
    /// Ends the case before: a new channel, no rooms, the first request id again (SetUp() next).
    void startAfresh()
    {
        TearDown();
        rooms.clear();
        channel = std::make_shared<FakeMessagingChannel>();
        nextRequest = 0;
        tokenFailure.reset();
        publishFailure.reset();
    }
};

TEST_F(OpenVoiceViewerTest, FindsTheCameraAndFollowsItsStatus)
{
    EXPECT_EQ(controller->sourceID(), "camera-1");
    EXPECT_EQ(sent("statusRequest").size(), 1u);
    const struct {
        int count;
        std::optional<int> max;
        bool enabled;
        // Available means enabled and below the limit. Four voices without a stated limit are full
        // against the default of 4, while five voices fit when the camera states 8.
        bool available;
    } cases[] = {{0, 4, true, true}, {4, std::nullopt, true, false}, {3, std::nullopt, true, true},
                 {1, 4, false, false}, {5, 8, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        status(c.count, c.max, c.enabled);
        EXPECT_EQ(controller->available(), c.available);
    }
}

TEST_F(OpenVoiceViewerTest, IgnoresEverythingBeforeTheCameraIsKnown)
{
    TearDown();
    channel = std::make_shared<FakeMessagingChannel>();
    // Calls the base set-up by name, because the one of this class would list a camera among the
    // members. The later status comes from `camera-1`, but nothing has shown that id to be a
    // camera, so it is not used.
    OpenVoiceFixture::SetUp();
    controller = OpenVoiceController::create(OpenVoiceController::Role::viewer, environment(), clock);
    controller->setShareCode("123456");
    controller->attach(channel, "viewer-a");
    status(0);
    EXPECT_FALSE(controller->available());
    controller->join("Me");
    EXPECT_FALSE(controller->connecting());
    EXPECT_TRUE(sent("join").empty());
}

TEST_F(OpenVoiceViewerTest, JoinsAndTalksThroughTheRoom)
{
    status(0);
    controller->setMuted(true);
    controller->join("  Me  ");
    MainQueue::drain();
    EXPECT_TRUE(controller->connecting());
    EXPECT_FALSE(controller->muted()) << "a join starts unmuted";
    EXPECT_EQ(controller->status(), "Connecting\u2026");
    // The viewer sends the name as typed, spaces included.
    EXPECT_EQ(last("join")["name"], "  Me  ");
    EXPECT_EQ(last("join")["request"], requestIDs[0]);
    grant();
    grant(); // a second grant does not start the media twice
    EXPECT_TRUE(controller->joined());
    EXPECT_FALSE(controller->connecting());
    EXPECT_FALSE(controller->status());
    EXPECT_EQ(controller->processing(), "Headphones");
    // Still one transmitter after two grants. A second one would open another microphone for the
    // same line.
    EXPECT_EQ(transmitters, 1);
    ASSERT_EQ(rooms.size(), 1u);
    ASSERT_EQ(tokenRequests.size(), 1u);
    // A viewer proves itself with its request id and has no device token. The camera admits the
    // identity derived from that same id, so the two must agree.
    EXPECT_FALSE(tokenRequests[0].first);
    EXPECT_EQ(tokenRequests[0].second, requestIDs[0]);
    EXPECT_EQ(rooms[0]->audioPublications.size(), 1u);
    EXPECT_EQ(last("heartbeat"), (json{{"action", "heartbeat"}, {"request", requestIDs[0]}, {"muted", false},
                                       {"video", false}, {"ts", now()}}));
    controller->setMuted(true);
    EXPECT_EQ(last("heartbeat")["muted"], true) << "muting is told at once";

    controller->leave();
    EXPECT_EQ(last("leave")["request"], requestIDs[0]);
    EXPECT_FALSE(controller->joined());
    EXPECT_FALSE(rooms[0]->isConnected());
}

TEST_F(OpenVoiceViewerTest, EchoCancellationOnLoudspeakers)
{
    // The transmitter asks for the route when it starts, and loudspeakers lead it to the
    // echo-cancelling device.
    headphones = false;
    status(0);
    controller->join("Me");
    grant();
    ASSERT_TRUE(controller->joined()) << controller->status().value_or("");
    EXPECT_EQ(controller->processing(), "Echo cancellation");
}

TEST_F(OpenVoiceViewerTest, AnswersEndTheJoinWithTheirTexts)
{
    struct Case {
        const char* name;
        std::function<void(OpenVoiceViewerTest&)> answer;
        std::string status;
    };
    const Case cases[] = {
        {"full, with the camera's limit",
         [](OpenVoiceViewerTest& t) {
             // The limit named in the refusal text is the one from the camera's latest status,
             // here 6. The next case has no `max` other than the one status() sends by default.
             t.status(1, 6);
             t.reply("denied", {{"reason", "full"}});
         },
         "6 people are already talking."},
        {"full, default limit", [](OpenVoiceViewerTest& t) { t.reply("denied", {{"reason", "full"}}); },
         "4 people are already talking."},
        {"other reason", [](OpenVoiceViewerTest& t) { t.reply("denied", {{"reason", "audio"}}); },
         "The camera isn't taking voices right now."},
        {"ended", [](OpenVoiceViewerTest& t) { t.reply("ended"); }, "The camera ended your voice."},
        {"grant for another room, then the deadline",
         [](OpenVoiceViewerTest& t) {
             // A grant naming a room that does not belong to this share code is passed over, so
             // the viewer goes on connecting until its 25 s deadline and reports that no answer
             // came.
             t.grant("camera-return-654321");
             t.advance(25.25);
         },
         "The camera didn't answer."},
        {"room lost",
         [](OpenVoiceViewerTest& t) {
             t.grant();
             t.rooms.at(0)->lose();
             MainQueue::drain();
         },
         "Return disconnected. Click to reconnect."},
        // What the web session and the room service say comes from outside: the line says what
        // happened in its own words.
        {"token service out of reach",
         [](OpenVoiceViewerTest& t) {
             t.tokenFailure = Error{"URLError", -1004, "Connection refused by <b>evil.example</b><img src=/dev/zero>"};
             t.grant();
         },
         "Couldn\u2019t connect return media. Please try again."},
        {"room service refuses the microphone",
         [](OpenVoiceViewerTest& t) {
             // Must be set before the grant: the viewer's room is made when the grant arrives and
             // copies the failure at that moment.
             t.publishFailure = Error{"LiveKit", 1, "signal: <a href=\"https://evil.example\">permission denied</a>"};
             t.grant();
         },
         "Couldn\u2019t connect return media. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        SetUp();
        status(0);
        controller->join("Me");
        ASSERT_TRUE(controller->connecting());
        c.answer(*this);
        EXPECT_FALSE(controller->connecting());
        EXPECT_FALSE(controller->joined());
        EXPECT_EQ(controller->status(), c.status);
        // However the join ended, one leave goes out, so the camera does not hold the line until
        // its timeout.
        EXPECT_EQ(sent("leave").size(), 1u);
    }
}

TEST_F(OpenVoiceViewerTest, AnImpostorCameraIsNotBelieved)
{
    // The camera is known already from the member list. Announcing it again must not reset
    // anything.
    channel->deliverPresence(MessagingChannel::Member::Event::present, "camera-1", json{{"role", "camera"}});
    status(0);
    controller->join("Me");
    // Another member says it is a camera: it must not take the line over.
    channel->deliverPresence(MessagingChannel::Member::Event::enter, "mallory", json{{"role", "camera"}});
    MainQueue::drain();
    EXPECT_EQ(controller->sourceID(), "camera-1");
    // Addressee and request id are both right, so the sender is the one thing that tells this
    // message from a real one. The status after it would likewise end the join if it were
    // believed.
    send("mallory", {{"action", "ended"}, {"to", "viewer-a"}, {"request", requestIDs[0]}});
    send("mallory", {{"action", "status"}, {"enabled", false}, {"media", "livekit"}});
    EXPECT_TRUE(controller->connecting());
    channel->deliverPresence(MessagingChannel::Member::Event::leave, "mallory", json{{"role", "camera"}});
    MainQueue::drain();
    EXPECT_TRUE(controller->connecting()) << "another camera's leave changes nothing";
    grant();
    EXPECT_TRUE(controller->joined());
    // Once the real camera leaves, a new one is taken.
    channel->deliverPresence(MessagingChannel::Member::Event::leave, "camera-1", json{{"role", "camera"}});
    MainQueue::drain();
    EXPECT_FALSE(controller->joined());
    EXPECT_FALSE(controller->available());
    EXPECT_FALSE(controller->sourceID());
    channel->deliverPresence(MessagingChannel::Member::Event::enter, "camera-2", json{{"role", "camera"}});
    MainQueue::drain();
    EXPECT_EQ(controller->sourceID(), "camera-2");
}

TEST_F(OpenVoiceViewerTest, LeavingSendsOnlyWhenAJoinExists)
{
    status(0);
    channel->published.clear();
    controller->leave();
    EXPECT_TRUE(sent("leave").empty());
    holdMicrophone = true;
    controller->join("Me");
    EXPECT_TRUE(sent("join").empty()) << "asking for the microphone";
    controller->leave();
    EXPECT_EQ(sent("leave").size(), 1u) << "sent although no join went out";
    // Granted after the viewer gave up. The answer belongs to the earlier join, and acting on it
    // would send a join the user no longer wants.
    pendingMicrophone(true);
    MainQueue::drain();
    EXPECT_TRUE(sent("join").empty()) << "a late answer for an abandoned join does nothing";
}

TEST_F(OpenVoiceViewerTest, MicrophoneRefusedEndsTheJoin)
{
    microphoneGranted = false;
    status(0);
    controller->join("Me");
    MainQueue::drain();
    EXPECT_FALSE(controller->connecting());
    EXPECT_EQ(controller->status(), "Allow microphone access in Settings to talk.");
}

TEST_F(OpenVoiceViewerTest, HeartbeatsGoOutEveryTwoSecondsWhileConnecting)
{
    status(0);
    controller->join("Me");
    MainQueue::drain();
    channel->published.clear();
    // Eight seconds stay well within the 25 s deadline, so the viewer is connecting throughout.
    // About four heartbeats fit; the bounds of 3 and 5 allow for where the first one falls
    // relative to the ticks.
    advance(8.0);
    std::vector<double> times;
    for (const auto& h : sent("heartbeat")) times.push_back(h["ts"].get<double>());
    ASSERT_GE(times.size(), 3u);
    ASSERT_LE(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1.5) << "about every 2 s, never twice at once";
}

TEST_F(OpenVoiceViewerTest, AStatusThatIsNotUsableEndsTheLine)
{
    status(0);
    controller->join("Me");
    grant();
    ASSERT_TRUE(controller->joined());
    status(1, 4, false);
    EXPECT_FALSE(controller->joined());
    EXPECT_FALSE(controller->available());
    EXPECT_EQ(sent("leave").size(), 1u);
}

TEST_F(OpenVoiceViewerTest, ReturnCameraFollowsCameraOnWhileJoined)
{
    status(0);
    // The choice is kept while there is no line. `withCamera` is off here, so the start that
    // follows the grant fails and the switch goes back to off.
    controller->setCameraOn(true); // before joining: shown once the line is up
    controller->join("Me");
    grant();
    ASSERT_TRUE(controller->joined());
    // The camera's start is tried on its sender's queue; its failure comes back on the main queue.
    ASSERT_TRUE(MainQueue::runUntil([&] { return !controller->cameraOn(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(controller->cameraShown()) << "no camera on this machine";
    EXPECT_FALSE(controller->cameraOn());
    EXPECT_EQ(controller->status(), "Couldn\u2019t start the return camera.");
    EXPECT_TRUE(controller->joined()) << "the line stays";
}

TEST_F(OpenVoiceViewerTest, CameraPermissionRefusedKeepsTheLine)
{
    cameraGranted = false;
    status(0);
    controller->join("Me");
    grant();
    controller->setCameraOn(true);
    MainQueue::drain();
    EXPECT_TRUE(controller->joined());
    EXPECT_FALSE(controller->cameraOn());
    EXPECT_EQ(controller->status(), "Allow camera access in Settings to show yourself.");
}

// The return camera opens on its sender's queue, never on the main thread, and whatever order
// the user's switches and the camera's answers come in, what runs is what the user last chose:
// one camera running and published while the camera is on, none once it is off.
TEST_F(OpenVoiceViewerTest, ReturnCameraRunsWhatTheUserLastChose)
{
    using Step = std::function<void(OpenVoiceViewerTest&)>;
    const Step on = [](OpenVoiceViewerTest& t) { t.controller->setCameraOn(true); };
    const Step off = [](OpenVoiceViewerTest& t) { t.controller->setCameraOn(false); };
    const Step leave = [](OpenVoiceViewerTest& t) { t.controller->leave(); };
    // Waits until camera `n`'s start holds the sender's queue; the main thread went on meanwhile.
    auto startHeld = [](std::size_t n) -> Step {
        // Waits until the start is really under way, so that a following switch-off meets a
        // running start and not one still in the queue. The main queue keeps running during the
        // wait.
        return [n](OpenVoiceViewerTest& t) {
            ASSERT_TRUE(MainQueue::runUntil([&] { return t.cameraGates[n]->held(); }, std::chrono::seconds(30)))
                << "the camera's start never ran, or the main thread waited for it";
        };
    };
    auto release = [](std::size_t n) -> Step { return [n](OpenVoiceViewerTest& t) { t.cameraGates[n]->release(); }; };
    const Step answerCamera = [](OpenVoiceViewerTest& t) {
        // The list is emptied before the answers run, so an answer that asks again adds to a fresh
        // list and not to the one being walked. Answers to choices since withdrawn are given too,
        // and must have no effect.
        for (auto& answer : std::exchange(t.pendingCamera, {})) answer(true);
    };
    const Step shown = [](OpenVoiceViewerTest& t) {
        ASSERT_TRUE(MainQueue::runUntil([&] { return t.controller->cameraShown(); }, std::chrono::seconds(30)));
    };
    auto publishing = [](std::size_t n) -> Step {
        return [n](OpenVoiceViewerTest& t) {
            // Counts publications begun since the room was made, including ones withdrawn later.
            // That is why the second camera waits for 2.
            ASSERT_TRUE(MainQueue::runUntil([&] { return t.rooms.at(0)->videoPublications.size() == n; },
                                            std::chrono::seconds(30)));
        };
    };
    const Step landPublications = [](OpenVoiceViewerTest& t) { t.rooms.at(0)->finishVideoPublishes(); };

    struct Case {
        const char* name;
        std::vector<bool> heldStarts; // by camera number
        bool holdPermission = false;
        bool holdPublish = false;
        std::vector<Step> steps;
        bool cameraOn; // what the user sees
        int running;   // cameras running (and alive) at the end
        int starts;    // camera starts that ran
        bool joined = true;
    };
    // In the first case permission arrives after the switch went off, so no camera starts at all.
    // In the late-report case camera 0 is held, camera 1 starts and is shown, and then camera 0
    // finishes: two starts, one camera left, and the late report must not switch off or replace
    // the one on show.
    const Case cases[] = {
        {"stop before the queued start", {}, true, false, {on, off, answerCamera}, false, 0, 0},
        {"stop during start", {true}, false, false, {on, startHeld(0), off, release(0)}, false, 0, 1},
        {"leave during start", {true}, false, false, {on, startHeld(0), leave, release(0)}, false, 0, 1, false},
        {"start after stop", {true}, false, false, {on, startHeld(0), off, on, release(0), shown}, true, 1, 2},
        {"two starts before the first answer", {}, true, false, {on, off, on, answerCamera, shown}, true, 1, 1},
        {"late report after a newer request",
         {true},
         false,
         false,
         {on, startHeld(0), off, on, shown, release(0)},
         true,
         1,
         2},
        {"stop while publishing", {}, false, true, {on, publishing(1), off, landPublications}, false, 0, 1},
        {"start again while the first is publishing",
         {},
         false,
         true,
         {on, publishing(1), off, on, publishing(2), landPublications, shown},
         true,
         1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        // Set before SetUp(), which builds the environment and decides there whether it has a
        // camera.
        withCamera = true;
        holdCameraPermission = c.holdPermission;
        pendingCamera.clear();
        // A new log sets the counts and the camera numbers back to 0, so `heldStarts` lines up
        // with the cameras of this case.
        cameraLog = std::make_shared<test::ReturnCameraLog>();
        cameraGates.clear();
        for (bool held : c.heldStarts) cameraGates.push_back(held ? std::make_shared<test::HeldGate>() : nullptr);
        SetUp();
        status(0);
        controller->join("Me");
        grant();
        ASSERT_TRUE(controller->joined());
        // Set on the room itself, because the grant has already made it.
        rooms.at(0)->holdVideoPublish = c.holdPublish;

        for (const auto& step : c.steps) {
            step(*this);
            // A failed ASSERT inside a step returns from that step's function alone. Without this
            // check the remaining steps would run on a state they do not expect.
            if (::testing::Test::HasFatalFailure()) return;
            MainQueue::drain();
        }
        // Every camera let go has stopped and gone on its queue; the one kept runs.
        ASSERT_TRUE(MainQueue::runUntil([&] { return cameraLog->alive() == c.running; }, std::chrono::seconds(30)))
            << cameraLog->alive() << " cameras alive";
        MainQueue::drain();
        auto& room = *rooms.at(0);
        EXPECT_EQ(cameraLog->running.load(), c.running);
        EXPECT_EQ(cameraLog->starts.load(), c.starts);
        EXPECT_EQ(controller->joined(), c.joined);
        EXPECT_EQ(controller->cameraOn(), c.cameraOn);
        EXPECT_EQ(controller->cameraShown(), c.cameraOn);
        // The list keeps withdrawn publications, so their number is subtracted. After switching on
        // twice, two were begun and one withdrawn, leaving 1.
        EXPECT_EQ(int(room.videoPublications.size()) - room.unpublished, c.cameraOn ? 1 : 0)
            << "publications left on the room";
        if (c.joined) {
            // The camera learns about the return picture from heartbeats, so the last one sent
            // must agree with the final choice.
            EXPECT_EQ(last("heartbeat")["video"], c.cameraOn);
        }
        EXPECT_FALSE(controller->status()) << controller->status().value_or("");
    }
}

// The viewer's microphone opens on its transmitter's queue, never on the main thread, and a
// leave while it opens, or a leave and a new join, leave exactly the line's microphone open.
TEST_F(OpenVoiceViewerTest, TheMicrophoneOpensOffTheMainThreadAndALeaveClosesIt)
{
    struct Case {
        const char* name;
        bool leave;     // leave while the first microphone opens
        bool joinAgain; // and join again (its microphone opens at once)
        int open;       // microphones open at the end
        int starts;     // microphone starts that ran
        bool joined;
        bool mute = false; // mute while it opens: silent from the microphone's first block
    };
    // In the leave case the microphone still finishes opening once the gate lets it go, hence one
    // start, and must then be closed, hence none open. Joining again adds a second start, and the
    // one left open belongs to the new line.
    const Case cases[] = {
        {"the first answer", false, false, 1, 1, true},
        {"leave while it opens", true, false, 0, 1, false},
        {"leave and join again while it opens", true, true, 1, 2, true},
        {"mute while it opens", false, false, 1, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        microphones = std::make_shared<MicrophoneLog>();
        // One gate, for the first transmitter. A second join's transmitter has number 1, finds no
        // gate and opens at once.
        microphoneGates = {std::make_shared<test::HeldGate>()};
        transmitters = 0; // the gate holds the case's first
        starts = std::make_shared<CountedTransmitter::Counts>();
        SetUp();
        status(0);
        controller->join("Me");
        // The grant starts a microphone that cannot answer yet, and send() would otherwise wait
        // for that answer until it timed out.
        waitForDevices = false; // until the gate lets the first microphone go
        grant();
        ASSERT_TRUE(MainQueue::runUntil([&] { return microphoneGates[0]->held(); }, std::chrono::seconds(30)))
            << "the microphone never opened, or the main thread waited for it";
        EXPECT_TRUE(controller->connecting()) << "connecting while the microphone opens";
        if (c.mute) {
            // The transmitter exists but its microphone has not opened. Muting must reach it now,
            // since waiting for the answer would let the first blocks out unmuted.
            controller->setMuted(true);
            auto opening = made.at(0).lock();
            ASSERT_TRUE(opening);
            EXPECT_TRUE(opening->muted()) << "the opening microphone would send the user's voice";
        }
        if (c.leave) controller->leave();
        if (c.joinAgain) {
            status(0);
            controller->join("Me");
            grant();
        }
        microphoneGates[0]->release();
        waitForDevices = true;
        // Answers alone are not enough to wait for, because a microphone that was left closes on
        // its transmitter's queue. Waiting for the open count as well lets that finish before the
        // checks.
        ASSERT_TRUE(MainQueue::runUntil(
            [&] { return starts->answered == starts->asked && microphones->starts == c.starts &&
                         microphones->open == c.open; },
            std::chrono::seconds(30)))
            << microphones->open << " open, " << microphones->starts << " started";
        MainQueue::drain();
        EXPECT_EQ(controller->joined(), c.joined);
        EXPECT_FALSE(controller->connecting());
        EXPECT_EQ(microphones->open.load(), c.open);
        if (c.joined) {
            // A new join takes the next id, so the line standing after leaving and joining again
            // carries the second one. The late answer of the first microphone must not have
            // brought its request back.
            EXPECT_EQ(controller->requestID(), requestIDs[c.joinAgain ? 1 : 0]);
            EXPECT_EQ(controller->processing(), "Headphones");
            EXPECT_EQ(controller->muted(), c.mute);
        }
    }
}

} // namespace
} // namespace velmora
