/*
 * Plays the part of capture hardware: tests list devices, and the code under test finds and opens
 * them as streams. Each open stream enters itself in the provider's registry and leaves it when
 * destroyed, which is how report() and push() find a stream by device id. Two locks share the
 * work: the provider's guards the registry and the record of video opens, and each stream's own is
 * held while its sink runs. Where both are needed at once, the provider's is taken first. The
 * provider must outlive its streams, since they keep a reference to it.
 */
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <algorithm>

namespace velmora::testing {

class FakeCaptureDeviceProvider::Stream final : public CaptureStream {
public:
    Stream(FakeCaptureDeviceProvider& owner, std::string id, Sink sink) : owner_(owner), id_(std::move(id)), sink(std::move(sink))
    {
        std::lock_guard lock(owner_.mutex_);
        owner_.streams_.emplace(id_, this);
    }
    // Like a real stream: once destroyed, its sink is not running and never runs again.
    ~Stream() override
    {
        {
            std::lock_guard lock(owner_.mutex_);
            for (auto it = owner_.streams_.begin(); it != owner_.streams_.end(); ++it) {
                // Compares the pointer and not the id, so an entry for a different stream of the
                // same device is never removed by mistake.
                if (it->second == this) {
                    owner_.streams_.erase(it);
                    break;
                }
            }
        }
        // With the entry gone no new push() can find this stream, so only a sink call already
        // under way is left to wait for. The provider's lock is released first, letting that call
        // finish if it needs the provider. A sink must not destroy its own stream, as it would
        // wait here for itself.
        std::lock_guard wait(calling);
    }
    void tell(const Result<void>& status) { reportStatus(status); }
    FakeCaptureDeviceProvider& owner_;
    std::string id_;
    Sink sink;
    std::mutex calling; // held while the sink runs
};

// Keeps the order of the discovered list. A device must match the media type and one of the given
// types, so an empty type list finds nothing; an unspecified position accepts every position.
std::vector<CaptureDeviceRef> FakeCaptureDeviceProvider::discoverDevices(const std::vector<CaptureDeviceType>& types,
                                                                         CaptureMediaType mediaType,
                                                                         CaptureDevicePosition position)
{
    std::vector<CaptureDeviceRef> out;
    for (auto& d : discovered) {
        if (d->mediaType() != mediaType) continue;
        if (std::find(types.begin(), types.end(), d->deviceType()) == types.end()) continue;
        if (position != CaptureDevicePosition::unspecified && d->position() != position) continue;
        out.push_back(d);
    }
    return out;
}

std::vector<CaptureDeviceRef> FakeCaptureDeviceProvider::allDevices(CaptureMediaType mediaType)
{
    std::vector<CaptureDeviceRef> out;
    // Devices in listedOnly appear here but not in discoverDevices(), which lets a test have a
    // device that is listed yet not discovered.
    for (auto* list : {&discovered, &listedOnly}) {
        for (auto& d : *list) {
            if (d->mediaType() == mediaType) out.push_back(d);
        }
    }
    return out;
}

Result<void> FakeCaptureDeviceProvider::checkInput(const CaptureDevice& device)
{
    // Only this check consults the unusable ids; openVideo() and openAudio() do not, so a caller
    // that skips it still gets a stream.
    if (std::find(unusable.begin(), unusable.end(), device.uniqueID()) != unusable.end()) {
        return Error{"FakeCapture", 1, "device busy"};
    }
    return {};
}

std::unique_ptr<CaptureStream> FakeCaptureDeviceProvider::openVideo(const CaptureDeviceRef& device,
                                                                    const CaptureDeviceFormat& format,
                                                                    MediaTime frameDuration, Sink sink)
{
    // The hook runs before the open is recorded and with no provider lock held, so it can look at
    // the provider's state or hold the open up.
    if (beforeOpen) beforeOpen();
    {
        // This lock has its own scope because the Stream constructor below takes the same one to
        // register itself.
        std::lock_guard lock(mutex_);
        videoOpens_.push_back({device->uniqueID(), format, frameDuration});
    }
    return std::make_unique<Stream>(*this, device->uniqueID(), std::move(sink));
}

// Audio opens show up in openStreams() while the stream lives, but leave no entry in videoOpens().
std::unique_ptr<CaptureStream> FakeCaptureDeviceProvider::openAudio(const CaptureDeviceRef& device, Sink sink)
{
    if (beforeOpen) beforeOpen();
    return std::make_unique<Stream>(*this, device->uniqueID(), std::move(sink));
}

std::vector<FakeCaptureDeviceProvider::VideoOpen> FakeCaptureDeviceProvider::videoOpens() const
{
    std::lock_guard lock(mutex_);
    return videoOpens_;
}

std::vector<std::string> FakeCaptureDeviceProvider::openStreams() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (auto& [id, stream] : streams_) ids.push_back(id);
    return ids;
}

bool FakeCaptureDeviceProvider::report(const std::string& deviceID, const Result<void>& status)
{
    std::lock_guard lock(mutex_);
    auto it = streams_.find(deviceID);
    if (it == streams_.end()) return false;
    // Told under the provider's lock, which the stream's destructor needs before it can go, so the
    // pointer stays valid throughout the call.
    it->second->tell(status);
    return true;
}

bool FakeCaptureDeviceProvider::push(const std::string& deviceID, const SampleBufferRef& buffer)
{
    // Called like a stream thread: the sink runs outside the provider's lock, under the
    // stream's own, which its destructor waits for.
    std::unique_lock<std::mutex> calling;
    Stream* stream;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(deviceID);
        if (it == streams_.end()) return false;
        stream = it->second;
        // The stream's lock is taken while the provider's is still held. Released in between, the
        // stream could be destroyed before its lock was ours; this way its destructor either ran
        // before the lookup or waits until the sink returns.
        calling = std::unique_lock(stream->calling);
    }
    stream->sink(buffer);
    return true;
}

CaptureDeviceRef FakeCaptureDeviceProvider::camera(std::string id, std::string name, CaptureDevicePosition position,
                                                   CaptureDeviceType type, std::vector<CaptureDeviceFormat> formats)
{
    CaptureDevice::Description d;
    d.uniqueID = std::move(id);
    d.localizedName = std::move(name);
    d.mediaType = CaptureMediaType::video;
    d.deviceType = type;
    d.position = position;
    // A camera made without formats gets one, 1920 x 1080 at 1 to 30 frames a second, so it can be
    // opened without further setup.
    d.formats = formats.empty() ? std::vector<CaptureDeviceFormat>{format(1920, 1080, {{1, 30}})} : std::move(formats);
    return std::make_shared<CaptureDevice>(std::move(d));
}

CaptureDeviceRef FakeCaptureDeviceProvider::microphone(std::string id, std::string name, CaptureDevicePosition position)
{
    CaptureDevice::Description d;
    d.uniqueID = std::move(id);
    d.localizedName = std::move(name);
    d.mediaType = CaptureMediaType::audio;
    d.deviceType = CaptureDeviceType::microphone;
    d.position = position;
    return std::make_shared<CaptureDevice>(std::move(d));
}

// Each pair is the lowest and highest rate of one range: {{1, 30}, {60, 60}} makes two ranges, and
// an empty list makes a format with none.
CaptureDeviceFormat FakeCaptureDeviceProvider::format(int width, int height, std::vector<std::pair<double, double>> ranges)
{
    CaptureDeviceFormat f;
    f.width = width;
    f.height = height;
    f.nativePixelFormat = "NV12";
    for (auto [lo, hi] : ranges) f.videoSupportedFrameRateRanges.push_back(FrameRateRange::make(lo, hi));
    return f;
}

} // namespace velmora::testing
