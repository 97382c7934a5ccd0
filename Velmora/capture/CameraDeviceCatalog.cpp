/*
 * Turns the provider's capture devices into a sorted camera list and resolves camera ids against
 * it. entries() cleans each name, derives a kind from name, type and position, and builds an
 * option; options() sorts those by kind, then label. option() first passes the id through
 * canonicalCameraID(), then looks it up in a new list. Nothing is cached: each listing asks the
 * provider again, so two in a row can see different devices.
 */
#include "Velmora/capture/CameraDeviceCatalog.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velmora {
namespace {

std::string lowered(const std::string& s)
{
    std::string out = s;
    // tolower is undefined for negative values other than EOF, and a plain char can be negative
    // for a UTF-8 byte, hence the cast. Bytes are lowered one at a time.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

// Lower ranks come first in the list; a kind not named here, such as "device", gets 5 and goes
// last.
int kindRank(const std::string& kind)
{
    if (kind == "front") return 0;
    if (kind == "continuity") return 1;
    if (kind == "external") return 2;
    if (kind == "virtual") return 3;
    if (kind == "deskview") return 4;
    return 5;
}

} // namespace

std::string cleanedDeviceName(const std::string& name)
{
    std::string out;
    bool pendingSpace = false;
    for (char c : name) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            pendingSpace = true;
            continue;
        }
        // The space is written only once another character follows, so whitespace at either end
        // vanishes: "  HD   Cam " becomes "HD Cam".
        if (pendingSpace && !out.empty()) out.push_back(' ');
        pendingSpace = false;
        out.push_back(c);
    }
    return out;
}

bool labelOrderedAscending(const std::string& a, const std::string& b)
{
    // strcoll follows the process's collation locale. Both names are lowered first, so "Cam" and
    // "CAM" count as equal.
    return std::strcoll(lowered(a).c_str(), lowered(b).c_str()) < 0;
}

std::vector<CaptureDeviceType> CameraDeviceCatalog::discoveryDeviceTypes()
{
    return {CaptureDeviceType::builtInWideAngleCamera, CaptureDeviceType::deskViewCamera,
            CaptureDeviceType::externalCamera, CaptureDeviceType::continuityCamera};
}

std::vector<CaptureDeviceRef> CameraDeviceCatalog::videoDevices(CaptureDeviceProvider& provider)
{
    return provider.discoveredThenAll(discoveryDeviceTypes(), CaptureMediaType::video);
}

// The order of the tests decides: "iPhone Desk View" is deskview, not continuity, and a front
// camera of the external type is external unless its name matched earlier.
std::string CameraDeviceCatalog::kind(const CaptureDevice& device, const std::string& name)
{
    auto n = lowered(name);
    if (device.deviceType() == CaptureDeviceType::deskViewCamera) return "deskview";
    if (contains(n, "desk view")) return "deskview";
    if (contains(n, "virtual")) return "virtual";
    if (contains(n, "obs")) return "virtual";
    if (contains(n, "iphone")) return "continuity";
    if (device.deviceType() == CaptureDeviceType::externalCamera) return "external";
    if (device.position() == CaptureDevicePosition::front) return "front";
    return "device";
}

std::vector<CameraDeviceCatalog::CatalogEntry> CameraDeviceCatalog::entries(CaptureDeviceProvider& provider)
{
    std::vector<CatalogEntry> result;
    for (auto& device : videoDevices(provider)) {
        auto label = cleanedDeviceName(device->localizedName());
        auto k = kind(*device, label);
        // Front wins here, unlike in kind(): a front camera of kind external still gets the
        // position "front".
        std::string position = device->position() == CaptureDevicePosition::front ? "front"
                               : k == "external"                                 ? "external"
                                                                                 : "device";
        CameraDeviceOption option{device->uniqueID(), label, position, k, device->hasFlash(), device->hasTorch()};
        result.push_back({device, option, device->uniqueID()});
    }
    return result;
}

bool CameraDeviceCatalog::sortsBefore(const CatalogEntry& a, const CatalogEntry& b)
{
    int ra = kindRank(a.option.kind);
    int rb = kindRank(b.option.kind);
    if (ra != rb) return ra < rb;
    return labelOrderedAscending(a.option.label, b.option.label);
}

std::vector<CameraDeviceOption> CameraDeviceCatalog::options(CaptureDeviceProvider& provider)
{
    auto list = entries(provider);
    // Stable, so cameras equal in kind and label, such as two identical webcams, keep the
    // provider's order.
    std::stable_sort(list.begin(), list.end(), sortsBefore);
    std::vector<CameraDeviceOption> result;
    for (auto& entry : list) result.push_back(entry.option);
    return result;
}

std::optional<std::string> CameraDeviceCatalog::canonicalCameraID(const std::optional<std::string>& id,
                                                                  CaptureDeviceProvider& provider)
{
    if (!id) return std::nullopt;
    auto sorted = entries(provider);
    std::stable_sort(sorted.begin(), sorted.end(), sortsBefore);
    for (auto& entry : sorted) {
        if (entry.option.id == *id) return id;
    }
    auto fresh = entries(provider);
    auto match = std::find_if(fresh.begin(), fresh.end(), [&](const CatalogEntry& e) { return e.device->uniqueID() == *id; });
    // An id that no device has is returned unchanged, so the caller keeps the id of an unplugged
    // camera; option() then finds no match and returns nullopt.
    if (match == fresh.end()) return id;
    for (auto& entry : sorted) {
        if (entry.displayKey == match->displayKey) return entry.option.id;
    }
    return id;
}

std::optional<CameraDeviceOption> CameraDeviceCatalog::option(const std::optional<std::string>& id,
                                                              CaptureDeviceProvider& provider)
{
    auto canonical = canonicalCameraID(id, provider);
    if (!canonical) return std::nullopt;
    for (auto& option : options(provider)) {
        if (option.id == *canonical) return option;
    }
    return std::nullopt;
}

} // namespace velmora
