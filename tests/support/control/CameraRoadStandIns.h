// What the camera's end-to-end tests stand on, on loopback: the official JavaScript messaging
// client installed, a private PipeWire with a synthetic camera and microphone and a capture
// provider on it, the messaging stand-in and the SRT relay stand-in. start() brings them up in
// that order, stop() takes them down in reverse. A test holds one, or its fixture derives from
// it next to ::testing::Test.
#pragma once

#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "tests/support/Subprocess.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/srt/SRTRelay.h"

#include <csignal>
#include <memory>
#include <string>

namespace velmora::test {

struct CameraRoadStandIns {
    /// The synthetic camera's description for synthetic-devices' --camera.
    static constexpr const char* plainBackCamera = "velmora-cam-back:Velmora Back Camera:back:0:plain";

    /// Why the road cannot be built on this machine (the test skips), "" once it is up. A
    /// stand-in that should have started and did not is reported in `failure` instead.
    std::string start(const std::string& camera = plainBackCamera)
    {
        if (!haveProgram("ffprobe")) return "ffprobe is not installed (scripts/install-deps)";
        std::string problem;
        moduleFolder = testing::JsPuppet::install(problem);
        if (moduleFolder.empty()) return problem;
        daemon = std::make_unique<PrivatePipeWire>();
        if (!daemon->failure().empty()) return "private PipeWire could not start: " + daemon->failure();
        publisher = publishSyntheticDevices({"--camera", camera, "--microphone", "velmora-mic-desk:Velmora Desk Microphone"});
        if (!publisher) return "the synthetic devices could not be published on the private PipeWire";
        auto connected = PipeWireCaptureProvider::connect();
        if (!connected) return failed("cannot connect to the private PipeWire");
        provider = *connected;
        if (!testing::QtTestLoop::runUntil(
                [&] {
                    return provider->allDevices(CaptureMediaType::video).size() == 1 &&
                           provider->allDevices(CaptureMediaType::audio).size() == 1 && provider->defaultAudioDeviceID();
                },
                std::chrono::seconds(30)))
            return failed("the synthetic devices did not appear");
        if (!server.start()) return failed("the messaging stand-in did not start");
        auto started = SRTRelay::start({});
        if (!started.ok()) return failed(started.error().message);
        relay = std::move(*started);
        return "";
    }

    void stop()
    {
        relay.reset();
        server.stop();
        provider.reset();
        if (publisher) publisher->stop(SIGTERM);
        publisher.reset();
        daemon.reset();
    }

    std::string moduleFolder;
    std::unique_ptr<PrivatePipeWire> daemon;
    std::unique_ptr<ChildProcess> publisher;
    std::shared_ptr<PipeWireCaptureProvider> provider;
    testing::AblyStandIn server;
    std::unique_ptr<SRTRelay> relay;
    /// Set when start() met a broken stand-in (not a missing tool): the test fails with it.
    std::string failure;

private:
    std::string failed(std::string why)
    {
        failure = why;
        return why;
    }
};

} // namespace velmora::test
