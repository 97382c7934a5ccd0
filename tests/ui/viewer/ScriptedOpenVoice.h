// The viewer's open-voice line on the calls' scripted room: the calls' OpenVoiceController in
// the viewer role behind WatchOpenVoice, with silent microphones, microphone access granted,
// a fixed request id, and a token service that hands every join the room of its share code.
// The rooms the line made are kept for the test. It needs no network. The microphone opens
// and closes on the transmitter's queue: a join's answer comes back on the main queue, and
// going away waits until the transmitters, which tick on the given clock, are gone.
#pragma once

#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/OpenVoiceTransmitter.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "base/Clock.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/FakeReturnCamera.h"
#include "tests/support/calls/FakeRoomClient.h"

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

class ScriptedOpenVoice {
public:
    static constexpr const char* requestID = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";

    explicit ScriptedOpenVoice(Clock& clock = Clock::system())
    {
        OpenVoiceController::Environment voiceEnv;
        voiceEnv.makeMedia = [this] {
            rooms.push_back(std::make_shared<FakeRoomClient>());
            return LiveKitReturn::create(rooms.back(), [](const std::string& code, const std::optional<std::string>&,
                                                          const std::optional<std::string>& nonce, auto done) {
                done(ReturnTokenAPI::Credentials{"ws://room", "token", ReturnTokenAPI::roomName(code),
                                                 ReturnTokenAPI::viewerIdentity(nonce.value_or("")), std::nullopt});
            });
        };
        voiceEnv.makeTransmitter = [this, &clock] {
            OpenVoiceTransmitter::Parts parts;
            parts.isHeadphoneRoute = [] { return true; };
            parts.makeMicrophone = [] { return std::make_unique<SilentMicrophone>(); };
            parts.makeDuplex = [&clock] { return DuplexCallAudio::create(std::make_unique<SilentMicrophone>(), clock); };
            parts.clock = &clock;
            auto transmitter = OpenVoiceTransmitter::create(parts);
            transmitters_.push_back(transmitter);
            return transmitter;
        };
        voiceEnv.isHeadphoneRoute = [] { return true; };
        voiceEnv.requestMicrophone = [](std::function<void(bool)> answer) { answer(true); };
        voiceEnv.requestCamera = [this](std::function<void(bool)> answer) { answer(cameraGranted); };
        voiceEnv.makeCamera = [this]() -> std::unique_ptr<ReturnCamera> {
            return std::make_unique<FakeReturnCamera>(cameraLog, cameraGate);
        };
        voiceEnv.makeRequestID = [] { return std::string(requestID); };
        line = WatchOpenVoice::of(OpenVoiceController::create(OpenVoiceController::Role::viewer, voiceEnv, clock));
    }
    ~ScriptedOpenVoice()
    {
        // Only when the line goes with it: a line the test still holds keeps its transmitter.
        const bool last = line.use_count() <= 1;
        line.reset();
        if (last)
            waitUntil([&] {
                return std::all_of(transmitters_.begin(), transmitters_.end(), [](const auto& t) { return t.expired(); });
            });
    }
        ScriptedOpenVoice(const ScriptedOpenVoice&) = delete;
    ScriptedOpenVoice& operator=(const ScriptedOpenVoice&) = delete;

    std::vector<std::shared_ptr<FakeRoomClient>> rooms;
    // The return camera: refused unless granted; the cameras made count here, and a gate set
    // holds their start (on the sender's queue) as a camera opening through PipeWire does.
    bool cameraGranted = false;
    std::shared_ptr<ReturnCameraLog> cameraLog = std::make_shared<ReturnCameraLog>();
    std::shared_ptr<HeldGate> cameraGate;
    std::shared_ptr<WatchOpenVoice> line;

private:
    std::vector<std::weak_ptr<OpenVoiceTransmitter>> transmitters_;
    // A microphone that is there and says nothing.
    class SilentMicrophone final : public DuplexAudioDevice {
    public:
        Result<void> start(Callbacks) override { return {}; }
        void stop() override {}
        int echoDelayMilliseconds() const override { return 0; }
    };
};

} // namespace velmora::test
