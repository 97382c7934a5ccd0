// The identity of the virtual microphone as the audio server publishes it: one Audio/Source
// node that stands for the device "Velmora Audio" and its one input stream. Apps find it by
// its node name (the device's UID) and show its description; the remaining properties carry
// the model, maker and format. Nothing here is settable: the node offers exactly one format.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace velmora {

struct VelmoraAudioDevice {
    static constexpr std::string_view uid = "io.velmora.av.audio.input";
    static constexpr std::string_view modelUID = "io.velmora.av.audio.model";
    static constexpr std::string_view name = "Velmora Audio";
    static constexpr std::string_view manufacturer = "Velmora";
    static constexpr std::string_view streamName = "Velmora Audio Input";
    static constexpr std::string_view pluginName = "Velmora Audio Plug-In";
    static constexpr std::string_view bundleIdentifier = "io.velmora.av.audio.plugin";
    static constexpr unsigned sampleRate = 48000;
    static constexpr unsigned channelCount = 2;

    /// The node's properties, as key and value.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> nodeProperties{{
        {"node.name", uid},
        {"node.description", name},
        {"node.nick", name},
        {"media.class", "Audio/Source"},
        {"media.name", streamName},
        {"media.type", "Audio"},
        {"media.category", "Capture"},
        {"device.vendor.name", manufacturer},
        {"device.product.name", name},
        {"device.form-factor", "microphone"},
        {"device.icon-name", "audio-input-microphone"},
        {"velmora.model.uid", modelUID},
        {"velmora.plugin.name", pluginName},
        {"velmora.plugin.id", bundleIdentifier},
        {"audio.rate", "48000"},
        {"audio.channels", "2"},
        {"audio.position", "[ FL FR ]"},
    }};
};

} // namespace velmora
