// libFuzzer target: open voice's messages ("camera:voice") and the camera's presence, which
// every member of a camera's channel may send, for the camera (which admits up to four
// viewers' voices) and for a viewer, on a test clock with a stand-in room and audio.
//
// The first input byte picks the side (bit 0: camera or viewer), headphones (bit 1), whether
// a share code is set (bit 2), whether the camera is present from the start for a viewer
// (bit 3) and whether the room connects (bit 4). Then come steps, each an opcode byte, a
// 16-bit length and JSON data. The opcode's low four bits pick the step (a message, a presence
// event, the channel attaching or not, the local viewer joining, leaving, muting, showing its
// camera, the camera ending a voice or switching open voice, the connection, detaching and
// attaching again, or time passing); bits 4-5 the sender; bit 6 another connection; bit 7 a
// fresh "ts" stamped by the harness.
//
// Checked: no fault on any message; the camera never holds more than four lines or voices,
// and every voice's name is cleaned peer text within its bound.
#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/OpenVoiceTransmitter.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnCamera.h"
#include "base/MainQueue.h"
#include "base/PeerText.h"
#include "base/SwapLog.h"
#include "tests/fuzz/FuzzSteps.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/support/clock/TestClock.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace velmora;

const std::string senders[] = {"viewer-a", "viewer-b", "camera-1", "viewer-c"};
const std::string connections[] = {"conn-a", "conn-b", "conn-cam", "conn-c"};
const std::string requestIDs[] = {"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB"};

class SilentMicrophone final : public DuplexAudioDevice {
public:
    Result<void> start(Callbacks) override { return {}; }
    void stop() override {}
    int echoDelayMilliseconds() const override { return 0; }
};

class StillCamera final : public ReturnCamera {
public:
    Result<void> start(std::function<void(const RoomVideoFrame&)>) override { return {}; }
    void stop() override {}
};

bool flag(const nlohmann::json& data) { return data.is_boolean() ? data.get<bool>() : !data.is_null(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::silenceLogs();
    if (size < 1) return 0;
    const bool viewer = data[0] & 1;
    const bool headphones = data[0] & 2;
    const bool connects = (data[0] & 16) == 0;

    TestClock clock;
    clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
    auto channel = std::make_shared<test::FakeMessagingChannel>();
    if (viewer && (data[0] & 8)) channel->addMember("camera-1", "conn-cam", {{"role", "camera"}});

    std::size_t nextRequest = 0;
    OpenVoiceController::Environment env;
    env.makeMedia = [&] {
        auto room = std::make_shared<test::FakeRoomClient>();
        room->connectSucceeds = connects;
        return LiveKitReturn::create(room, [](const std::string& code, const std::optional<std::string>& device,
                                              const std::optional<std::string>& nonce, auto done) {
            done(ReturnTokenAPI::Credentials{"ws://room", "tok", ReturnTokenAPI::roomName(code),
                                             device ? ReturnTokenAPI::sharerIdentity(code)
                                                    : ReturnTokenAPI::viewerIdentity(nonce.value_or("")),
                                             std::nullopt});
        });
    };
    env.makeReceiver = [] {
        return ReturnAudioReceiver::create(
            std::make_unique<test::FakePlayerNode>(std::make_shared<test::FakePlayerNode::Shared>()));
    };
    env.makeTransmitter = [&] {
        OpenVoiceTransmitter::Parts parts;
        parts.isHeadphoneRoute = [headphones] { return headphones; };
        parts.makeMicrophone = [] { return std::make_unique<SilentMicrophone>(); };
        parts.makeDuplex = [&] { return DuplexCallAudio::create(std::make_unique<SilentMicrophone>(), clock); };
        parts.clock = &clock;
        return OpenVoiceTransmitter::create(parts);
    };
    env.makeCamera = [] { return std::make_unique<StillCamera>(); };
    env.isHeadphoneRoute = [headphones] { return headphones; };
    env.requestMicrophone = [](std::function<void(bool)> answer) { answer(true); };
    env.requestCamera = [](std::function<void(bool)> answer) { answer(true); };
    env.makeRequestID = [&] { return requestIDs[nextRequest++ % 2]; };

    auto controller = OpenVoiceController::create(viewer ? OpenVoiceController::Role::viewer
                                                         : OpenVoiceController::Role::source,
                                                  env, clock);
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
        default:
            for (int quarter = 0; quarter <= (op >> 4); ++quarter) {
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
