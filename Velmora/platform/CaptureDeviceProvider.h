// Where cameras and microphones come from: the stand-in for device discovery and for the
// streams that carry their pictures and sound.
//
// One Linux implementation (PipeWire nodes, Velmora/platform/pipewire) and a fake for tests.
// The program installs its provider with setShared(); the device lists, the session and
// the permission checks ask shared() unless they are handed one. A provider that learns of
// devices plugged in or out tells the one handler set with setDevicesChangedHandler() (the
// capture layer's hot-plug notifier), from the provider's own thread.
#pragma once

#include "Velmora/platform/CaptureDevice.h"
#include "base/Error.h"
#include "base/Mutex.h"
#include "mediatypes/SampleBuffer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// A running capture stream. Destroying it stops it: once the destructor has returned, its
/// sink is not called again.
///
/// A stream may come up after it is opened (its device is linked to it in the background,
/// so opening never waits for a daemon): its status says, on the main queue, when it
/// delivers and when it failed.
class CaptureStream {
public:
    /// Ready (the device delivers), or why the stream failed.
    using StatusHandler = std::function<void(const Result<void>&)>;

    CaptureStream();
    virtual ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    /// Tells `handler`, on the main queue, each status the stream reports from now on (and
    /// the last one reported before this call). Once the stream is destroyed on the main
    /// thread, no call starts. Set it once, right after opening.
    void onStatus(StatusHandler handler);

protected:
    /// For implementations, from any thread: the stream came up, or failed.
    void reportStatus(const Result<void>& status);

private:
    struct StatusBoard;
    std::shared_ptr<StatusBoard> status_;
};

class CaptureDeviceProvider {
public:
    using Sink = std::function<void(const SampleBufferRef&)>;
    /// A device of the media type was plugged in or out.
    using DevicesChangedHandler = std::function<void(CaptureMediaType)>;

    virtual ~CaptureDeviceProvider() = default;

    /// The devices of the given types, media type and position (unspecified: any), in the
    /// provider's order.
    virtual std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>& types,
                                                          CaptureMediaType mediaType,
                                                          CaptureDevicePosition position) = 0;
    /// Every device of a media type, whatever its type.
    virtual std::vector<CaptureDeviceRef> allDevices(CaptureMediaType mediaType) = 0;
    /// The unique id of the desktop's default microphone.
    virtual std::optional<std::string> defaultAudioDeviceID() = 0;

    /// Whether an input can be made for the device now (it is still present and usable).
    virtual Result<void> checkInput(const CaptureDevice& device) = 0;

    /// Opens the device's picture stream in `format` at one frame every `frameDuration`;
    /// pictures are 8-bit 4:2:0 ('420v'). Null when the stream cannot be made.
    virtual std::unique_ptr<CaptureStream> openVideo(const CaptureDeviceRef& device, const CaptureDeviceFormat& format,
                                                     MediaTime frameDuration, Sink sink) = 0;
    /// Opens the microphone's stream: interleaved signed 16-bit PCM, 48000 Hz, 2 channels.
    virtual std::unique_ptr<CaptureStream> openAudio(const CaptureDeviceRef& device, Sink sink) = 0;

    /// Every device of a media type once: those discovered for `types` first, in their
    /// order, then those only the full list knows (the first occurrence of an id wins).
    std::vector<CaptureDeviceRef> discoveredThenAll(const std::vector<CaptureDeviceType>& types, CaptureMediaType mediaType);

    /// Sets the one handler told of devices coming and going (empty: none), called on the
    /// provider's own thread; it must not call back into the provider, only hand the news on.
    /// Any thread; once it returns, the handler it replaced is not called again.
    void setDevicesChangedHandler(DevicesChangedHandler handler);

    /// The program's provider (an empty one until setShared()).
    static std::shared_ptr<CaptureDeviceProvider> shared();
    static void setShared(std::shared_ptr<CaptureDeviceProvider> provider);

protected:
    /// For implementations: a device of `mediaType` came or went.
    void devicesChanged(CaptureMediaType mediaType);

private:
    Mutex handlerMutex_; // held while the handler runs
    DevicesChangedHandler handler_ VELMORA_GUARDED_BY(handlerMutex_);
};

} // namespace velmora
