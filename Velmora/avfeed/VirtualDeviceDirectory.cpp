/*
 * Turns the media server's node list into camera and microphone entries, and keeps the
 * process-wide choice of which directory answers. Both look-ups share one helper and differ only
 * in the media class they ask for. A mutex guards the installed directory, because look-ups and
 * setShared() may come from different threads.
 */
#include "Velmora/avfeed/VirtualDeviceDirectory.h"

#include "Velmora/platform/MediaNodeDirectory.h"

#include <mutex>

namespace velmora {
namespace {

class MediaGraphVirtualDeviceDirectory final : public VirtualDeviceDirectory {
public:
    Result<std::vector<VirtualDeviceEntry>> cameraDevices() override { return entries("Video/Source"); }
    Result<std::vector<VirtualDeviceEntry>> audioDevices() override { return entries("Audio/Source"); }

private:
    static Result<std::vector<VirtualDeviceEntry>> entries(const std::string& mediaClass)
    {
        auto nodes = mediaNodes(mediaClass);
        if (!nodes) return nodes.error();
        std::vector<VirtualDeviceEntry> result;
        for (const auto& node : *nodes) {
            VirtualDeviceEntry entry;
            entry.id = node.id;
            entry.running = node.running;
            // A node without this property leaves uid unset, which stays distinct from an empty
            // name.
            if (auto it = node.props.find("node.name"); it != node.props.end()) entry.uid = it->second;
            if (auto it = node.props.find("device.vendor.name"); it != node.props.end()) entry.manufacturer = it->second;
            result.push_back(std::move(entry));
        }
        return result;
    }
};

std::mutex sharedMutex;
std::shared_ptr<VirtualDeviceDirectory> installed;

} // namespace

std::shared_ptr<VirtualDeviceDirectory> VirtualDeviceDirectory::shared()
{
    {
        // Held only while the pointer is copied; the caller's copy keeps its directory alive even
        // if setShared() replaces it meanwhile.
        std::lock_guard lock(sharedMutex);
        if (installed) return installed;
    }
    return std::make_shared<MediaGraphVirtualDeviceDirectory>();
}

void VirtualDeviceDirectory::setShared(std::shared_ptr<VirtualDeviceDirectory> directory)
{
    std::lock_guard lock(sharedMutex);
    installed = std::move(directory);
}

} // namespace velmora
