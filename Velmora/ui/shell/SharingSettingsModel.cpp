/*
 * Keeps the chosen device ids, the last-read device lists and the HDR mode in memory, and builds
 * the menus from them on request. The device and HDR setters ignore an unchanged value, else
 * update the member, write the defaults and run onChange last, so a listener reads the new state.
 * Stream quality is not held here: it passes through the injected control. Ids and lists stay
 * empty until loadStoredChoices() runs, while the HDR mode is read at construction.
 */
#include "Velmora/ui/shell/SharingSettingsModel.h"

#include "Velmora/capture/CameraManager.h"
#include "base/UserDefaults.h"

#include <algorithm>

namespace velmora {
namespace {

template <class Option>
SharingSettingsModel::Menu menuOf(const std::vector<Option>& devices, const std::string& chosen, const char* automatic,
                                  const char* disconnected)
{
    SharingSettingsModel::Menu menu;
    menu.options.emplace_back("", automatic);
    for (const Option& d : devices) menu.options.emplace_back(d.id, d.label);
    // With devices A and B and C chosen, the menu is "", A, B, C with the warning set. With A
    // chosen it is "", A, B without it. An empty choice matches the first entry, so it never
    // warns.
    const bool present = std::any_of(devices.begin(), devices.end(), [&](const Option& d) { return d.id == chosen; });
    if (!chosen.empty() && !present) {
        menu.options.emplace_back(chosen, disconnected);
        menu.warning = true;
    }
    return menu;
}

} // namespace

// Reads the defaults at once, so that pointer must not be null. deps_ is declared before
// screenHDR_ and is therefore ready when the mode is loaded from it.
SharingSettingsModel::SharingSettingsModel(Dependencies dependencies)
    : deps_(std::move(dependencies)), screenHDR_(ScreenHDR::load(*deps_.defaults))
{
    // The reported media type is ignored because reloadDevices() compares both lists anyway. The
    // callback holds a bare this, which the subscription member keeps valid by ending with the
    // model.
    if (deps_.hotPlug) hotPlug_ = deps_.hotPlug->subscribe([this](CaptureMediaType) { reloadDevices(); });
}

void SharingSettingsModel::loadStoredChoices()
{
    cameraID_ = deps_.defaults->stringForKey(CameraManager::preferredCameraKey).value_or("");
    microphoneID_ = deps_.defaults->stringForKey(CameraManager::preferredMicrophoneKey).value_or("");
    cameras_ = deps_.cameras ? deps_.cameras() : std::vector<CameraDeviceOption>{};
    microphones_ = deps_.microphones ? deps_.microphones() : std::vector<MicrophoneDeviceOption>{};
    changed();
}

void SharingSettingsModel::reloadDevices()
{
    auto cameras = deps_.cameras ? deps_.cameras() : std::vector<CameraDeviceOption>{};
    auto microphones = deps_.microphones ? deps_.microphones() : std::vector<MicrophoneDeviceOption>{};
    // Unchanged lists redraw nothing (an open menu stays open).
    if (cameras == cameras_ && microphones == microphones_) return;
    cameras_ = std::move(cameras);
    microphones_ = std::move(microphones);
    changed();
}

void SharingSettingsModel::setCameraID(const std::string& id)
{
    if (id == cameraID_) return;
    cameraID_ = id;
    storeDeviceChoice(id, CameraManager::preferredCameraKey);
    changed();
}

void SharingSettingsModel::setMicrophoneID(const std::string& id)
{
    if (id == microphoneID_) return;
    microphoneID_ = id;
    storeDeviceChoice(id, CameraManager::preferredMicrophoneKey);
    changed();
}

void SharingSettingsModel::setScreenHDR(ScreenHDR mode)
{
    if (mode == screenHDR_) return;
    screenHDR_ = mode;
    ScreenHDR::save(mode, *deps_.defaults);
    changed();
}

SharingSettingsModel::Menu SharingSettingsModel::cameraMenu() const
{
    return menuOf(cameras_, cameraID_, "Automatic", "Saved camera — disconnected");
}

SharingSettingsModel::Menu SharingSettingsModel::microphoneMenu() const
{
    return menuOf(microphones_, microphoneID_, "System default", "Saved microphone — disconnected");
}

StreamingQualityPreset SharingSettingsModel::quality() const
{
    // Without a control the menu still needs a value, so wifi stands in.
    return deps_.quality.current ? deps_.quality.current() : StreamingQualityPreset::wifi;
}

void SharingSettingsModel::setQuality(StreamingQualityPreset quality)
{
    if (deps_.quality.set) deps_.quality.set(quality);
    // Runs even if the control refused the value, so the listener reads quality() again and shows
    // what is really in force.
    changed();
}

std::string SharingSettingsModel::qualityDescription(StreamingQualityPreset quality)
{
    switch (quality) {
    case StreamingQualityPreset::wifi: return "High quality for everyday use";
    case StreamingQualityPreset::mobile: return "Adapts to slower or changing connections";
    case StreamingQualityPreset::studio: return "Best quality on fast, stable connections";
    }
    return {};
}

std::string SharingSettingsModel::qualitySpecification(StreamingQualityPreset quality)
{
    switch (quality) {
    case StreamingQualityPreset::wifi: return "1080p · 8 Mbps";
    case StreamingQualityPreset::mobile: return "720p · 30 fps · adaptive bitrate";
    case StreamingQualityPreset::studio: return "4K · 30 fps · 15 Mbps";
    }
    return {};
}

void SharingSettingsModel::storeDeviceChoice(const std::string& id, const char* key)
{
    // A removed key reads back as "" in loadStoredChoices(), which is the automatic entry's id.
    if (id.empty()) deps_.defaults->removeObject(key);
    else deps_.defaults->set(key, id);
}

void SharingSettingsModel::changed()
{
    if (onChange) onChange();
}

} // namespace velmora
