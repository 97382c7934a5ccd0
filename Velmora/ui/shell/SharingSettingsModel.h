// The sharing settings sheet's state without a window: the camera and microphone the next
// capture session will use (stored at once, removed for "Automatic" / "System default"), the
// stream quality (handed to the messaging controller) and the screen-HDR mode. A stored device
// that is not connected stays chosen under "Saved … — disconnected", in the warning tone.
// The device lists are read again whenever the hot-plug notifier reports a camera or
// microphone plugged in or out. Nothing here touches a running capture session.
//
// Threads: main thread only.
#pragma once

#include "Velmora/capture/CameraDeviceOption.h"
#include "Velmora/capture/DeviceHotPlugNotifier.h"
#include "Velmora/capture/MicrophoneDeviceOption.h"
#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/ui/shell/StreamQualityControl.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class UserDefaults;

class SharingSettingsModel {
public:
    struct Dependencies {
        UserDefaults* defaults = nullptr;
        StreamQualityControl quality;
        std::function<std::vector<CameraDeviceOption>()> cameras;
        std::function<std::vector<MicrophoneDeviceOption>()> microphones;
        /// Reports devices plugged in or out (null: the lists change only on reloadDevices()).
        std::shared_ptr<DeviceHotPlugNotifier> hotPlug;
    };

    /// One menu: its options (identifier, label) and whether it is drawn in the warning tone.
    struct Menu {
        std::vector<std::pair<std::string, std::string>> options;
        bool warning = false;
        bool operator==(const Menu&) const = default;
    };

    explicit SharingSettingsModel(Dependencies dependencies);

    /// The sheet came on screen: stored choices and both device lists.
    void loadStoredChoices();
    /// Both device lists again; the choices stay. Runs onChange only when a list changed.
    void reloadDevices();

    const std::string& cameraID() const { return cameraID_; }
    const std::string& microphoneID() const { return microphoneID_; }
    ScreenHDR screenHDR() const { return screenHDR_; }
    void setCameraID(const std::string& id);
    void setMicrophoneID(const std::string& id);
    void setScreenHDR(ScreenHDR mode);

    Menu cameraMenu() const;
    Menu microphoneMenu() const;
    StreamingQualityPreset quality() const;
    void setQuality(StreamingQualityPreset quality);
    static std::string qualityDescription(StreamingQualityPreset quality);
    static std::string qualitySpecification(StreamingQualityPreset quality);

    std::function<void()> onChange;

private:
    void storeDeviceChoice(const std::string& id, const char* key);
    void changed();

    Dependencies deps_;
    std::vector<CameraDeviceOption> cameras_;
    std::vector<MicrophoneDeviceOption> microphones_;
    std::string cameraID_;
    std::string microphoneID_;
    ScreenHDR screenHDR_;
    DeviceHotPlugNotifier::Subscription hotPlug_; // last: ends before the rest goes
};

} // namespace velmora
