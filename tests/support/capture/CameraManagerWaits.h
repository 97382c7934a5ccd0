// A camera manager's switches and camera settings waited for, for tests that go on once the
// device has changed.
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

/// Runs a camera setting (rate, profile, torch) given its completion, and the main queue until
/// the camera has been told (30 s at most). An error the manager answers at once comes back as is.
template <class Change>
Result<void> configureAndWait(Change change)
{
    std::optional<Result<void>> result;
    const Result<void> asked = change([&](Result<void> r) { result = r; });
    if (!asked) return asked;
    if (!MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)))
        return Error{"test", 0, "the camera was not told"};
    return *result;
}

} // namespace velmora::test
