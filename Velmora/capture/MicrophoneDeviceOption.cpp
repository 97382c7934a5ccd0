/*
 * Builds the sorted list of microphones to choose from. available() reads the default device's ID,
 * walks the devices from audioDevices(), cleans each name and has kindFor() derive a kind from the
 * cleaned name. The sort then runs through sortsBefore(), which compares rank() first and the
 * label only on a tie. The kind strings tie kindFor() and rank() together, so a new or renamed
 * kind has to change in both.
 */
#include "Velmora/capture/MicrophoneDeviceOption.h"

#include "Velmora/capture/CameraDeviceCatalog.h"

#include <algorithm>
#include <cctype>

namespace velmora {
namespace {

// A kind not listed here falls through to 5 and sorts last, as "device" does.
int rank(const MicrophoneDeviceOption& option)
{
    // Tested before the kind, so a default USB microphone gets 0 and precedes a built-in one with
    // 1.
    if (option.isDefault) return 0;
    if (option.kind == "builtin") return 1;
    if (option.kind == "wireless") return 2;
    if (option.kind == "external") return 3;
    if (option.kind == "virtual") return 4;
    return 5;
}

} // namespace

std::vector<CaptureDeviceRef> MicrophoneDeviceOption::audioDevices(CaptureDeviceProvider& provider)
{
    return provider.discoveredThenAll({CaptureDeviceType::microphone}, CaptureMediaType::audio);
}

std::string MicrophoneDeviceOption::kindFor(const CaptureDevice& device, const std::string& name)
{
    std::string n = name;
    // The search words below are all lowercase. The cast keeps bytes above 127, as in UTF-8 names,
    // within the range std::tolower accepts.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // First match wins; the order of this table is the classification.
    static const std::pair<const char*, const char*> byName[] = {
        {"virtual", "virtual"},     {"obs", "virtual"},       {"airpods", "wireless"}, {"bluetooth", "wireless"},
        {"headset", "wireless"},    {"usb", "external"},      {"blackmagic", "external"}, {"scarlett", "external"},
        {"rode", "external"},       {"shure", "external"},    {"interface", "external"},
    };
    for (const auto& [word, k] : byName) {
        if (n.find(word) != std::string::npos) return k;
    }
    if (device.position() == CaptureDevicePosition::front) return "builtin";
    // Reached only when no table word matched: "USB Microphone" has already returned external,
    // while "MacBook Pro Microphone" gets here and becomes builtin.
    for (const char* word : {"macbook", "studio display", "microphone"}) {
        if (n.find(word) != std::string::npos) return "builtin";
    }
    return "device";
}

bool MicrophoneDeviceOption::sortsBefore(const MicrophoneDeviceOption& a, const MicrophoneDeviceOption& b)
{
    int ra = rank(a);
    int rb = rank(b);
    if (ra != rb) return ra < rb;
    return labelOrderedAscending(a.label, b.label);
}

std::vector<MicrophoneDeviceOption> MicrophoneDeviceOption::available(CaptureDeviceProvider& provider)
{
    auto defaultID = provider.defaultAudioDeviceID();
    std::vector<MicrophoneDeviceOption> options;
    for (auto& device : audioDevices(provider)) {
        auto label = cleanedDeviceName(device->localizedName());
        // With no default ID, isDefault is false for every entry and the order rests on kind and
        // label alone.
        options.push_back({device->uniqueID(), label, kindFor(*device, label), defaultID && *defaultID == device->uniqueID()});
    }
    std::stable_sort(options.begin(), options.end(), sortsBefore);
    return options;
}

} // namespace velmora
