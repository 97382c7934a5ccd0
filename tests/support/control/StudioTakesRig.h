// The app's studio recording for tests of what uses it, as AppObjects wires it: a
// RecordingController whose takes go to the web-API stand-in's studio endpoints, its
// RecordingControllerTakes, and the camera controller that shares them (over a fake capture
// context). While it lives, VELMORA_RECORDINGS_ROOT points at a private folder. A fixture
// derives from it next to ::testing::Test, so its tests name the members directly.
//
// Threads: main thread; the stand-in serves on its own threads.
#pragma once

#include "Velmora/control/CameraAblyController.h"
#include "Velmora/control/studio/RecordingControllerTakes.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingController.h"
#include "VelmoraRecording/RecordingFinisher.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/control/FakeCaptureContext.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class StudioTakesRig {
public:
    StudioTakesRig() { ::setenv("VELMORA_RECORDINGS_ROOT", root().c_str(), 1); }
    ~StudioTakesRig() { stopStudio(); }
    StudioTakesRig(const StudioTakesRig&) = delete;
    StudioTakesRig& operator=(const StudioTakesRig&) = delete;

    /// Where the takes are staged.
    std::filesystem::path root() const { return home.path() / "KIVO Recordings"; }
    /// The stand-in's web API, as the takes are told it.
    std::string api() const { return standIn.baseURL() + "/api"; }

    /// Makes the studio recording (with `factory` for its recorders, the real one by default)
    /// and the camera controller that shares its takes.
    void startStudio(RecordingController::RecorderFactory factory = {})
    {
        recording = std::make_shared<RecordingController>(defaults, Clock::system(), std::move(factory));
        RecordingCMAFConfig::setAPIBase(api());
        takes = std::make_shared<RecordingControllerTakes>(recording);
        CameraAblyController::Dependencies d;
        d.mainExecutor = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
        d.capture = capture;
        d.defaults = &defaults;
        d.studioTakes = takes;
        controller = std::make_unique<CameraAblyController>(d);
    }
    /// Drops the controller and the studio recording, waits for what the recording handed
    /// its finisher (as the app does at its end), then runs what they left on the main queue.
    void stopStudio()
    {
        controller.reset();
        takes.reset();
        recording.reset();
        RecordingFinisher::shared().waitUntilFinished(std::chrono::seconds(60));
        ::unsetenv("VELMORA_RECORDINGS_ROOT");
        MainQueue::drain();
    }

    TemporaryDirectory home;
    WebAPIStandIn standIn{std::nullopt};
    UserDefaults defaults{home / "defaults.json"};
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    std::shared_ptr<RecordingController> recording;
    std::shared_ptr<RecordingControllerTakes> takes;
    std::unique_ptr<CameraAblyController> controller;
};

} // namespace velmora::test
