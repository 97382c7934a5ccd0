/*
 * Brings up the process's PipeWire connection and hands out what is built on it. Both ways of
 * making a graph wrap a new owner in one object that installs it process-wide and uninstalls it
 * when destroyed. The capture devices then attach to whichever owner is installed, so they can be
 * made only while one is. With the background start, a failure reaches the caller through a
 * callback on the main queue.
 */
#include "Velmora/platform/DesktopCaptureDevices.h"

#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "base/MainQueue.h"

namespace velmora {
namespace {

class InstalledPipeWire final : public DesktopMediaGraph {
public:
    explicit InstalledPipeWire(std::shared_ptr<PipeWireOwner> owner) : owner_(std::move(owner))
    {
        PipeWireOwner::install(owner_);
    }
    ~InstalledPipeWire() override
    {
        // Zero when watchStart() was never called, as for a graph from connectDesktopMediaGraph().
        if (observer_) owner_->unobserve(observer_);
        PipeWireOwner::install(nullptr);
    }

    /// Tells `unavailable` (main queue, once) when the connection fails before the graph arrived.
    void watchStart(std::function<void(const std::string&)> unavailable)
    {
        // Shared because `check` is copied into both the observer and the posted call; whichever
        // finds the failure first silences the other.
        auto told = std::make_shared<bool>(false); // main thread only
        std::weak_ptr<PipeWireOwner> weak = owner_;
        auto check = [weak, told, unavailable = std::move(unavailable)] {
            auto owner = weak.lock();
            // Still connected, or already enumerated: a loss after the graph arrived is not a
            // failed start and is not reported here.
            if (!owner || *told || owner->connected() || owner->ready()) return;
            *told = true;
            unavailable(owner->error());
        };
        observer_ = owner_->observeOnMainQueue(check);
        // A failure that came before the observer did.
        MainQueue::post(check);
    }

private:
    std::shared_ptr<PipeWireOwner> owner_;
    std::uint64_t observer_ = 0;
};

} // namespace

Result<std::shared_ptr<DesktopMediaGraph>> connectDesktopMediaGraph()
{
    auto owner = PipeWireOwner::connect();
    if (!owner) return owner.error();
    return std::shared_ptr<DesktopMediaGraph>(std::make_shared<InstalledPipeWire>(*owner));
}

std::shared_ptr<DesktopMediaGraph> startDesktopMediaGraph(std::function<void(const std::string&)> unavailable)
{
    auto owner = PipeWireOwner::start();
    if (!owner) {
        // Posted, not called, so this failure arrives on the main queue like the ones watchStart()
        // reports.
        MainQueue::post([unavailable, why = owner.error().message] { unavailable(why); });
        return nullptr;
    }
    auto graph = std::make_shared<InstalledPipeWire>(*owner);
    graph->watchStart(std::move(unavailable));
    return graph;
}

Result<std::shared_ptr<CaptureDeviceProvider>> connectDesktopCaptureDevices()
{
    // The installed owner (a program's, connecting in the background) is never waited for.
    auto owner = PipeWireOwner::installed();
    if (!owner) return Error{"io.velmora.pipewire", 2, "Cannot connect to PipeWire"};
    auto provider = PipeWireCaptureProvider::attach(std::move(owner));
    if (!provider) return provider.error();
    return std::shared_ptr<CaptureDeviceProvider>(*provider);
}

} // namespace velmora
