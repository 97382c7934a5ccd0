// libFuzzer target: open voice's messages ("camera:voice") and the camera's presence, which
// every member of a camera's channel may send, for the camera (which admits up to four
// viewers' voices) and for a viewer, on a test clock with a stand-in room and stand-ins for
// the media parts.
//
// The media parts are not what this target reads: the app's line player (ReturnAudioReceiver)
// and the viewer's transmitter (OpenVoiceTransmitter, with its echo canceller) each run a
// queue thread of their own, and their making, start and teardown cost more than everything
// else an input does. The controller drives them through VoiceLinePlayer and VoiceSender; the
// stand-ins below keep those contracts and let the input decide what the real ones would.
//
// The first input byte picks the side (bit 0: camera or viewer), headphones (bit 1), whether
// a share code is set (bit 2), whether the camera is present from the start for a viewer
// (bit 3), whether the room connects (bit 4), whether a line's player fails to start (bit 5)
// and whether the viewer's transmitter fails to start (bit 6). Then come steps, each an
// opcode byte, a 16-bit length and JSON data. The opcode's low four bits pick the step (a
// message, a presence event, the channel attaching or not, the local viewer joining, leaving,
// muting, showing its camera, the camera ending a voice or switching open voice, the
// connection, detaching and attaching again, a line hearing its viewer, or time passing); bits
// 4-5 the sender; bit 6 another connection; bit 7 a fresh "ts" stamped by the harness.
//
// Checked: no fault on any message; the camera never holds more than four lines or voices,
// and every voice's name is cleaned peer text within its bound.
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/OpenVoiceTransmitter.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnCamera.h"
#include "Velmora/calls/TalkbackError.h"
#include "base/MainQueue.h"
#include "base/PeerText.h"
#include "base/SwapLog.h"
#include "tests/fuzz/FuzzSteps.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/support/clock/TestClock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace velmora;

const std::string senders[] = {"viewer-a", "viewer-b", "camera-1", "viewer-c"};
const std::string connections[] = {"conn-a", "conn-b", "conn-cam", "conn-c"};
const std::string requestIDs[] = {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB"};

// What the input decides for the media parts, read by the environment made once per process.
struct Script {
    bool headphones = false;
    bool connects = true;
    bool playerFails = false;
    bool senderFails = false;
    std::size_t nextRequest = 0;
};
Script script;

// A line's player as ReturnAudioReceiver behaves towards its owner: a start that fails as the
// output would, none after a stop, and a level for each block it plays (none while silenced).
class ScriptedLinePlayer final : public VoiceLinePlayer {
public:
    explicit ScriptedLinePlayer(bool fails) : fails_(fails) {}
    void start(std::function<void(Result<void>)> done) override
    {
        Result<void> started;
        if (!running_ && !stopped_) {
            if (fails_) started = Error{"FakeAudio", 7, "The output is gone."};
            else running_ = true;
        }
        MainQueue::post([done = std::move(done), started] {
            if (done) done(started);
        });
    }
    void stop() override
    {
        stopped_ = true;
        running_ = false;
    }
    void setSilenced(bool silenced) override { silenced_ = silenced; }
    void receive(const PCMBuffer&) override {}
    /// The viewer's voice reaches the line at `level` (as the room's audio thread would).
    void hear(float level)
    {
        if (running_ && !silenced_ && onLevel) onLevel(level);
    }

private:
    const bool fails_;
    bool running_ = false;
    bool stopped_ = false;
    bool silenced_ = false;
};

// The viewer's transmitter as OpenVoiceTransmitter behaves: the way chosen at start by the
// route, the stream's audio taken over with loudspeakers and given back at stop, and a start
// that fails as the device would.
class ScriptedSender final : public VoiceSender {
public:
    ScriptedSender(bool headphones, bool fails) : headphones_(headphones), fails_(fails) {}
    ~ScriptedSender() override { stop(); }
    Result<void> start() override
    {
        if (started_) return {};
        mode_ = headphones_ ? Mode::headphones : Mode::echoCancelled;
        if (!headphones_ && redirectStreamAudio)
            redirected_ = redirectStreamAudio([](const std::vector<std::int16_t>&, int) {});
        started_ = true;
        if (fails_) return makeError(TalkbackError::audioUnavailable);
        return {};
    }
    void stop() override
    {
        if (redirected_ && redirectStreamAudio) redirectStreamAudio({});
        redirected_ = false;
        started_ = false;
    }
    void setMuted(bool muted) override { muted_ = muted; }
    Mode mode() const override { return mode_; }

private:
    const bool headphones_;
    const bool fails_;
    Mode mode_ = Mode::headphones;
    bool started_ = false;
    bool redirected_ = false;
    bool muted_ = false;
};

class StillCamera final : public ReturnCamera {
public:
    Result<void> start(std::function<void(const RoomVideoFrame&)>) override { return {}; }
    void stop() override {}
};

bool flag(const nlohmann::json& data) { return data.is_boolean() ? data.get<bool>() : !data.is_null(); }

const OpenVoiceController::Environment& environment()
{
    static const OpenVoiceController::Environment env = [] {
        OpenVoiceController::Environment e;
        e.makeMedia = [] {
            auto room = std::make_shared<test::FakeRoomClient>();
            room->connectSucceeds = script.connects;
            return LiveKitReturn::create(room, [](const std::string& code, const std::optional<std::string>& device,
                                                  const std::optional<std::string>& nonce, auto done) {
                done(ReturnTokenAPI::Credentials{"ws://room", "tok", ReturnTokenAPI::roomName(code),
                                                 device ? ReturnTokenAPI::sharerIdentity(code)
                                                        : ReturnTokenAPI::viewerIdentity(nonce.value_or("")),
                                                 std::nullopt});
            });
        };
        e.makeReceiver = [] { return std::make_shared<ScriptedLinePlayer>(script.playerFails); };
        e.makeTransmitter = [] { return std::make_shared<ScriptedSender>(script.headphones, script.senderFails); };
        e.makeCamera = [] { return std::make_unique<StillCamera>(); };
        e.isHeadphoneRoute = [] { return script.headphones; };
        e.requestMicrophone = [](std::function<void(bool)> answer) { answer(true); };
        e.requestCamera = [](std::function<void(bool)> answer) { answer(true); };
        e.makeRequestID = [] { return requestIDs[script.nextRequest++ % 2]; };
        return e;
    }();
    return env;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::silenceLogs();
    if (size < 1) return 0;
    const bool viewer = data[0] & 1;

    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    script = Script{bool(data[0] & 2), (data[0] & 16) == 0, bool(data[0] & 32), bool(data[0] & 64), 0};
    auto channel = std::make_shared<test::FakeMessagingChannel>();
    if (viewer && (data[0] & 8)) channel->addMember("camera-1", "conn-cam", {{"role", "camera"}});

    auto controller = OpenVoiceController::create(viewer ? OpenVoiceController::Role::viewer
                                                         : OpenVoiceController::Role::source,
                                                  environment(), clock);
    if ((data[0] & 4) == 0) controller->setShareCode("123456");
    controller->setSourceDeviceToken("device-token");
    const std::string self = viewer ? "viewer-a" : "camera-1";
    controller->attach(channel, self);
    MainQueue::drain();

    const auto now = [&] { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); };
    fuzz::Steps steps(data, size, 1);
    fuzz::Step step;
    while (steps.next(step)) {
        const std::uint8_t op = step.op;
        auto& payload = step.data;
        const std::size_t who = (op >> 4) & 3;
        const std::string& connection = ((op >> 6) & 1) ? connections[3] : connections[who];
        if ((op & 0x80) && (op & 15) <= 1 && payload.is_object()) payload["ts"] = now();
        switch (op & 15) {
        case 0:
        case 1: channel->deliver(OpenVoiceController::messageName, payload, senders[who], connection); break;
        case 2:
            // Presence carries no "ts": bits 6-7 pick the event, on the sender's own connection.
            channel->deliverPresence(MessagingChannel::Member::Event(op >> 6), senders[who], connections[who], payload);
            break;
        case 3: channel->setAttached(flag(payload)); break;
        case 4: controller->join(payload.is_string() ? payload.get<std::string>() : "Ann"); break;
        case 5: controller->leave(); break;
        case 6: controller->setMuted(flag(payload)); break;
        case 7: controller->setCameraOn(flag(payload)); break;
        case 8:
            if (who == 3) controller->endAllVoices();
            else controller->endVoice(senders[who]);
            break;
        case 9: controller->setEnabled(flag(payload)); break;
        case 10: controller->setConnected(flag(payload)); break;
        case 11:
            controller->detach();
            controller->attach(channel, self);
            break;
        case 12:
            // The sender's line hears its viewer (the data's number is the level), then a tick.
            if (auto line = controller->line(senders[who]))
                if (auto player = std::dynamic_pointer_cast<ScriptedLinePlayer>(line->receiver))
                    player->hear(payload.is_number() ? float(std::clamp(payload.get<double>(), 0.0, 1.0)) : 0.5f);
            [[fallthrough]];
        default:
            for (int quarter = 0; quarter <= (op >> 4) * ((op & 15) != 12); ++quarter) {
                clock.advance(OpenVoiceController::tickInterval);
                MainQueue::drain();
            }
            break;
        }
        MainQueue::drain();
        if (controller->lineCount() > std::size_t(OpenVoiceController::maximumLines)) std::abort();
        if (controller->voices().size() > std::size_t(OpenVoiceController::maximumLines)) std::abort();
        for (const auto& voice : controller->voices())
            if (voice.name.empty() || cleanPeerName(voice.name, OpenVoiceController::nameLimit) != voice.name)
                std::abort();
    }
    controller->detach();
    controller.reset();
    MainQueue::drain();
    // The swap log's lines are written on a queue of their own: each is let go there, and one
    // let go after the input has ended counts as kept by it, which makes libFuzzer scan the
    // whole heap for leaks after each such input.
    flushSwapLog();
    return 0;
}
