/*
 * Holds what capture providers share: delivery of stream status, merging of device lists, hot-plug
 * notice and the program-wide provider. A status reported on any thread is kept on a board and
 * posted to the main queue, where the handler is looked up just before the call. The posted task
 * co-owns the board, so it can outlive its stream and learn there that the stream is gone.
 */
#include "Velmora/platform/CaptureDeviceProvider.h"

#include "base/MainQueue.h"

#include <mutex>
#include <set>

namespace velmora {
namespace {

// A provider without devices: what a program sees before it installs the real one.
class EmptyProvider final : public CaptureDeviceProvider {
public:
    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>&, CaptureMediaType,
                                                  CaptureDevicePosition) override
    {
        return {};
    }
    std::vector<CaptureDeviceRef> allDevices(CaptureMediaType) override { return {}; }
    std::optional<std::string> defaultAudioDeviceID() override { return std::nullopt; }
    Result<void> checkInput(const CaptureDevice&) override
    {
        return Error{"VelmoraCapture", 2, "No capture devices are available"};
    }
    std::unique_ptr<CaptureStream> openVideo(const CaptureDeviceRef&, const CaptureDeviceFormat&, MediaTime, Sink) override
    {
        return nullptr;
    }
    std::unique_ptr<CaptureStream> openAudio(const CaptureDeviceRef&, Sink) override { return nullptr; }
};

std::mutex sharedMutex; // guards sharedProvider
std::shared_ptr<CaptureDeviceProvider> sharedProvider;

} // namespace

// The stream's last status and its handler; the posted tells hold it, not the stream.
struct CaptureStream::StatusBoard {
    std::mutex mutex;
    std::optional<Result<void>> last; // guarded by mutex
    StatusHandler handler;            // guarded by mutex
    bool alive = true;                // guarded by mutex

    static void tell(const std::shared_ptr<StatusBoard>& board, Result<void> status)
    {
        MainQueue::post([board, status = std::move(status)] {
            StatusHandler handler;
            {
                std::lock_guard lock(board->mutex);
                // Tested when the task runs, not when it was posted, so a stream destroyed in
                // between gets no call.
                if (!board->alive) return;
                handler = board->handler;
            }
            // Called without the mutex: the handler may destroy the stream.
            if (handler) handler(status);
        });
    }
};

CaptureStream::CaptureStream() : status_(std::make_shared<StatusBoard>()) {}

CaptureStream::~CaptureStream()
{
    std::lock_guard lock(status_->mutex);
    status_->alive = false;
    status_->handler = nullptr;
}

void CaptureStream::onStatus(StatusHandler handler)
{
    std::optional<Result<void>> known;
    {
        std::lock_guard lock(status_->mutex);
        status_->handler = std::move(handler);
        // Read under the same lock that sets the handler: a status reported before is replayed
        // below, one reported after is posted by reportStatus(), and none is lost or told twice.
        known = status_->last;
    }
    if (known) StatusBoard::tell(status_, *known);
}

void CaptureStream::reportStatus(const Result<void>& status)
{
    bool handled = false;
    {
        std::lock_guard lock(status_->mutex);
        // Kept even without a handler, for onStatus() to replay. Only the latest survives, so a
        // failure replaces an earlier ready.
        status_->last = status;
        handled = bool(status_->handler);
    }
    if (handled) StatusBoard::tell(status_, status);
}

std::vector<CaptureDeviceRef> CaptureDeviceProvider::discoveredThenAll(const std::vector<CaptureDeviceType>& types,
                                                                      CaptureMediaType mediaType)
{
    auto devices = discoverDevices(types, mediaType, CaptureDevicePosition::unspecified);
    auto all = allDevices(mediaType);
    devices.insert(devices.end(), all.begin(), all.end());
    std::set<std::string> seen;
    std::vector<CaptureDeviceRef> unique;
    for (auto& device : devices) {
        // A repeated id fails to insert and is skipped, as is a null entry. Discovered A, B and a
        // full list B, C give A, B, C, with B from discovery.
        if (device && seen.insert(device->uniqueID()).second) unique.push_back(device);
    }
    return unique;
}

void CaptureDeviceProvider::setDevicesChangedHandler(DevicesChangedHandler handler)
{
    MutexLock lock(handlerMutex_);
    handler_ = std::move(handler);
}

void CaptureDeviceProvider::devicesChanged(CaptureMediaType mediaType)
{
    MutexLock lock(handlerMutex_);
    // Runs under the lock, so setDevicesChangedHandler() waits for a call in progress before it
    // replaces the handler.
    if (handler_) handler_(mediaType);
}

std::shared_ptr<CaptureDeviceProvider> CaptureDeviceProvider::shared()
{
    std::lock_guard lock(sharedMutex);
    // Also applies after setShared() with null: the next caller gets a new empty provider. Callers
    // already holding the old one keep it alive.
    if (!sharedProvider) sharedProvider = std::make_shared<EmptyProvider>();
    return sharedProvider;
}

void CaptureDeviceProvider::setShared(std::shared_ptr<CaptureDeviceProvider> provider)
{
    std::lock_guard lock(sharedMutex);
    sharedProvider = std::move(provider);
}

} // namespace velmora
