// A fixed list of camera and microphone nodes in place of the media server, installed as the
// shared directory for the life of the object.
#pragma once

#include "Velmora/avfeed/VirtualDeviceDirectory.h"

#include <mutex>

namespace velmora::test {

class FakeVirtualDeviceDirectory final : public VirtualDeviceDirectory {
public:
    Result<std::vector<VirtualDeviceEntry>> cameraDevices() override
    {
        std::lock_guard lock(mutex);
        if (cameraError) return *cameraError;
        return cameras;
    }
    Result<std::vector<VirtualDeviceEntry>> audioDevices() override
    {
        std::lock_guard lock(mutex);
        if (audioError) return *audioError;
        return microphones;
    }

    std::mutex mutex;
    std::vector<VirtualDeviceEntry> cameras;
    std::vector<VirtualDeviceEntry> microphones;
    std::optional<Error> cameraError;
    std::optional<Error> audioError;
};

class InstalledFakeDevices {
public:
    InstalledFakeDevices() : directory(std::make_shared<FakeVirtualDeviceDirectory>())
    {
        VirtualDeviceDirectory::setShared(directory);
    }
    ~InstalledFakeDevices() { VirtualDeviceDirectory::setShared(nullptr); }

    /// The camera and microphone of `compatibility`, as the camera service and the audio
    /// plug-in publish them.
    void publishCompatibilityDevices()
    {
        std::lock_guard lock(directory->mutex);
        directory->cameras = {{40, "51EC373B-E1FB-5171-8BB2-FF6C19D2E120", std::nullopt, false}};
        directory->microphones = {{41, "io.velmora.av.audio.input", "Velmora", false}};
    }

    std::shared_ptr<FakeVirtualDeviceDirectory> directory;
};

} // namespace velmora::test
