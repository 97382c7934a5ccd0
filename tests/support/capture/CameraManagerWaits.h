// A camera manager's switches waited for, for tests that go on once the device has changed.
#pragma once

#include "Velmora/capture/CameraManager.h"
#include "base/MainQueue.h"

#include <chrono>
#include <optional>
#include <string>

namespace velmora::test {

/// Switches the camera (or the microphone) and runs the main queue until the switch is done
/// (30 s at most).
inline Result<void> switchAndWait(CameraManager& manager, bool microphone, const std::string& id)
{
    std::optional<Result<void>> result;
    auto done = [&](Result<void> r) { result = r; };
    if (microphone) manager.switchMicrophone(id, done);
    else manager.switchCamera(id, done);
    if (!MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)))
        return Error{"test", 0, "the switch did not complete"};
    return *result;
}

} // namespace velmora::test
