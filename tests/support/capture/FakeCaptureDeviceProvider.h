// A capture device provider for tests: devices are whatever the test lists, and open
// streams are handles the test pushes buffers through.
#pragma once

#include "Velmora/platform/CaptureDeviceProvider.h"

#include <functional>
#include <map>
#include <mutex>

namespace velmora::testing {

class FakeCaptureDeviceProvider final : public CaptureDeviceProvider {
public:
    /// Devices reported by discovery and by the full list (a device may be in both).
    std::vector<CaptureDeviceRef> discovered;
    std::vector<CaptureDeviceRef> listedOnly;
    std::optional<std::string> defaultAudioID;
    /// Ids for which making an input fails.
    std::vector<std::string> unusable;
    /// Runs (on the opening thread) before each stream opens: a test holds it to stand for a
    /// daemon that takes its time. Set before streams open.
    std::function<void()> beforeOpen;

    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>& types, CaptureMediaType mediaType,
                                                  CaptureDevicePosition position) override;
    std::vector<CaptureDeviceRef> allDevices(CaptureMediaType mediaType) override;
    std::optional<std::string> defaultAudioDeviceID() override { return defaultAudioID; }
    Result<void> checkInput(const CaptureDevice& device) override;
    std::unique_ptr<CaptureStream> openVideo(const CaptureDeviceRef& device, const CaptureDeviceFormat& format,
                                             MediaTime frameDuration, Sink sink) override;
    std::unique_ptr<CaptureStream> openAudio(const CaptureDeviceRef& device, Sink sink) override;

    /// What a video stream was opened with.
    struct VideoOpen {
        std::string deviceID;
        CaptureDeviceFormat format;
        MediaTime frameDuration;
    };
    std::vector<VideoOpen> videoOpens() const;
    /// The device ids with an open stream, and pushing into them.
    std::vector<std::string> openStreams() const;
    bool push(const std::string& deviceID, const SampleBufferRef& buffer);
    /// The open stream of `deviceID` reports `status` (ready, or failed), as a real one does
    /// once its device answers; false when none is open.
    bool report(const std::string& deviceID, const Result<void>& status);
    /// Reports a device of `mediaType` plugged in or out, as the real provider does from its thread.
    void reportDevicesChanged(CaptureMediaType mediaType) { devicesChanged(mediaType); }

    /// A camera description with the given formats.
    static CaptureDeviceRef camera(std::string id, std::string name, CaptureDevicePosition position,
                                   CaptureDeviceType type, std::vector<CaptureDeviceFormat> formats = {});
    static CaptureDeviceRef microphone(std::string id, std::string name,
                                       CaptureDevicePosition position = CaptureDevicePosition::unspecified);
    static CaptureDeviceFormat format(int width, int height, std::vector<std::pair<double, double>> ranges);

private:
    class Stream;
    // Guards every member below.
    mutable std::mutex mutex_;
    std::multimap<std::string, Stream*> streams_;
    std::vector<VideoOpen> videoOpens_;
};

} // namespace velmora::testing
