#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"

#include "Velmora/platform/pipewire/PipeWireCore.h"

#include <nlohmann/json.hpp>
#include <pipewire/extensions/metadata.h>
#include <linux/v4l2-controls.h>
#include <spa/param/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <mutex>

namespace velmora {
namespace {

// Layouts we can turn into 8-bit 4:2:0, in order of preference when a size comes in several:
// BGRA first, which only virtual cameras offer ("Velmora Camera" offers it as drawn, its YUV
// forms converted on its node, whose converted path delivers fewer frames today); then the
// YCbCr layouts of real cameras; then 10-bit, which costs a conversion per picture.
const std::pair<std::uint32_t, const char*> kLayouts[] = {{SPA_VIDEO_FORMAT_BGRA, "BGRA"},
                                                           {SPA_VIDEO_FORMAT_NV12, "NV12"},
                                                           {SPA_VIDEO_FORMAT_I420, "I420"},
                                                           {SPA_VIDEO_FORMAT_YUY2, "YUY2"},
                                                           {SPA_VIDEO_FORMAT_P010_10LE, "P010"}};

// The control a camera node offers for its flash LED (PipeWire presents a V4L2 camera's
// controls as node properties numbered from SPA_PROP_START_CUSTOM), and the modes it takes.
constexpr std::uint32_t torchPropertyID = SPA_PROP_START_CUSTOM + V4L2_CID_FLASH_LED_MODE;

std::int32_t torchModeValue(bool on) { return on ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE; }

Error deviceGone(const std::string& name)
{
    return Error{"io.velmora.pipewire", 3, "The device " + name + " is no longer available"};
}

int layoutRank(const std::string& name)
{
    for (int i = 0; i < int(std::size(kLayouts)); ++i) {
        if (name == kLayouts[i].second) return i;
    }
    return 99;
}

double rate(const spa_fraction& f) { return f.denom ? double(f.num) / f.denom : 0.0; }

// The choices of one property: the values that may be picked, or [min, max] for a range.
template <class T>
std::vector<T> alternatives(const spa_pod* pod, std::uint32_t* choiceOut)
{
    std::uint32_t n = 0, choice = 0;
    const spa_pod* values = spa_pod_get_values(pod, &n, &choice);
    *choiceOut = choice;
    std::vector<T> out;
    if (!values || n == 0 || SPA_POD_BODY_SIZE(values) < sizeof(T)) return out;
    const T* v = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    switch (choice) {
    case SPA_CHOICE_None: out.push_back(v[0]); break;
    case SPA_CHOICE_Enum:
        for (std::uint32_t i = n > 1 ? 1 : 0; i < n; ++i) out.push_back(v[i]); // [0] is the default
        break;
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
        if (n >= 3) {
            out.push_back(v[1]);
            out.push_back(v[2]);
        } else {
            out.push_back(v[0]);
        }
        break;
    default: out.push_back(v[0]); break;
    }
    return out;
}

// One EnumFormat parameter as capture formats (one per size).
void addFormats(const spa_pod* param, std::vector<CaptureDeviceFormat>& formats)
{
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return;
    if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* formatProp = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_format);
    const spa_pod_prop* sizeProp = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_size);
    const spa_pod_prop* rateProp = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_framerate);
    if (!formatProp || !sizeProp || !rateProp) return;

    std::uint32_t choice = 0;
    auto layouts = alternatives<std::uint32_t>(&formatProp->value, &choice);
    const char* layout = nullptr;
    for (auto& [f, name] : kLayouts) {
        if (std::find(layouts.begin(), layouts.end(), f) != layouts.end()) {
            layout = name;
            break;
        }
    }
    if (!layout) return;

    std::uint32_t sizeChoice = 0;
    auto sizes = alternatives<spa_rectangle>(&sizeProp->value, &sizeChoice);
    if (sizeChoice == SPA_CHOICE_Range || sizeChoice == SPA_CHOICE_Step) {
        if (sizes.size() == 2) sizes = {sizes[1]}; // a size range offers its largest size
    }
    std::uint32_t rateChoice = 0;
    auto rates = alternatives<spa_fraction>(&rateProp->value, &rateChoice);
    std::vector<FrameRateRange> ranges;
    if ((rateChoice == SPA_CHOICE_Range || rateChoice == SPA_CHOICE_Step) && rates.size() == 2) {
        ranges.push_back(FrameRateRange::make(std::max(1.0, rate(rates[0])), rate(rates[1])));
    } else {
        for (auto& r : rates) {
            if (rate(r) > 0) ranges.push_back(FrameRateRange::make(rate(r), rate(r)));
        }
    }
    if (ranges.empty()) return;

    for (const auto& size : sizes) {
        CaptureDeviceFormat f;
        f.width = static_cast<int>(size.width);
        f.height = static_cast<int>(size.height);
        f.nativePixelFormat = layout;
        f.videoSupportedFrameRateRanges = ranges;
        auto same = std::find_if(formats.begin(), formats.end(),
                                 [&](const CaptureDeviceFormat& o) { return o.width == f.width && o.height == f.height; });
        if (same == formats.end()) {
            formats.push_back(std::move(f));
        } else if (same->nativePixelFormat == f.nativePixelFormat) {
            for (auto& r : f.videoSupportedFrameRateRanges) {
                if (std::find(same->videoSupportedFrameRateRanges.begin(), same->videoSupportedFrameRateRanges.end(), r) ==
                    same->videoSupportedFrameRateRanges.end()) {
                    same->videoSupportedFrameRateRanges.push_back(r);
                }
            }
        } else if (layoutRank(f.nativePixelFormat) < layoutRank(same->nativePixelFormat)) {
            *same = std::move(f);
        }
    }
}

using Core = PipeWireCaptureProvider::Core;

void onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param)
{
    auto* node = static_cast<PipeWireNode*>(data);
    if (!param) return;
    if (id == SPA_PARAM_EnumFormat) addFormats(param, node->formats);
    if (id == SPA_PARAM_PropInfo) {
        std::uint32_t propertyID = 0;
        if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_PropInfo, nullptr, SPA_PROP_INFO_id, SPA_POD_Id(&propertyID)) >= 0 &&
            propertyID == torchPropertyID) {
            node->hasTorch = true;
        }
    }
}

// A camera's torch, switched through the node's properties; the node is found by name at
// every use, so a camera that went away fails the lock instead of touching a stale proxy.
class PipeWireCameraControls final : public CaptureDevice::Controls {
public:
    PipeWireCameraControls(std::weak_ptr<Core> core, std::string nodeName)
        : core_(std::move(core)), nodeName_(std::move(nodeName))
    {
    }

    Result<void> lockForConfiguration() override
    {
        auto core = core_.lock();
        if (!core) return deviceGone(nodeName_);
        PipeWireLock lock(core->loop);
        if (!core->nodeNamedLocked(nodeName_, CaptureMediaType::video)) return deviceGone(nodeName_);
        return {};
    }

    void setTorchMode(TorchMode mode) override
    {
        auto core = core_.lock();
        if (!core) return;
        PipeWireLock lock(core->loop);
        auto* node = core->nodeNamedLocked(nodeName_, CaptureMediaType::video);
        if (!node || !node->hasTorch || !node->proxy) return;
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const auto* props = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, torchPropertyID,
                                       SPA_POD_Int(torchModeValue(mode == TorchMode::on))));
        pw_node_set_param(reinterpret_cast<pw_node*>(node->proxy), SPA_PARAM_Props, 0, props);
    }

private:
    std::weak_ptr<Core> core_;
    std::string nodeName_;
};

// The registry announces only a few properties; the node's info carries all of them.
void onNodeInfo(void* data, const pw_node_info* info)
{
    auto* node = static_cast<PipeWireNode*>(data);
    if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
    for (auto& [k, v] : propertyMap(info->props)) node->props[k] = v;
}

const pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = onNodeInfo;
    e.param = onNodeParam;
    return e;
}();

int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value)
{
    auto* core = static_cast<Core*>(data);
    if (subject != PW_ID_CORE || !key) return 0;
    if (std::string(key) != "default.audio.source") return 0;
    core->defaultAudioSource.reset();
    if (!value) return 0;
    auto json = nlohmann::json::parse(value, nullptr, false);
    if (json.is_object() && json.contains("name") && json["name"].is_string()) {
        core->defaultAudioSource = json["name"].get<std::string>();
    }
    return 0;
}

const pw_metadata_events kMetadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = onMetadataProperty;
    return e;
}();

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* dict)
{
    auto* core = static_cast<Core*>(data);
    auto props = propertyMap(dict);
    if (std::string(type) == PW_TYPE_INTERFACE_Device) {
        core->devices[id] = props;
        return;
    }
    if (std::string(type) == PW_TYPE_INTERFACE_Metadata) {
        core->bindDefaultMetadata(id, props, kMetadataEvents, core);
        return;
    }
    if (std::string(type) != PW_TYPE_INTERFACE_Node) return;
    auto mediaClass = propertyValue(props, PW_KEY_MEDIA_CLASS);
    bool video = mediaClass.rfind("Video/Source", 0) == 0;
    bool audio = mediaClass.rfind("Audio/Source", 0) == 0;
    if ((!video && !audio) || propertyValue(props, PW_KEY_NODE_NAME).empty()) return;
    auto& node = core->nodes[id];
    node.id = id;
    node.mediaType = video ? CaptureMediaType::video : CaptureMediaType::audio;
    node.props = std::move(props);
    node.proxy = static_cast<pw_proxy*>(pw_registry_bind(core->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node.proxy) {
        pw_node_add_listener(reinterpret_cast<pw_node*>(node.proxy), &node.listener, &kNodeEvents, &node);
        if (video) {
            pw_node_enum_params(reinterpret_cast<pw_node*>(node.proxy), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
            pw_node_enum_params(reinterpret_cast<pw_node*>(node.proxy), 0, SPA_PARAM_PropInfo, 0, UINT32_MAX, nullptr);
        }
    }
    if (core->onDevicesChanged) core->onDevicesChanged(node.mediaType);
}

void destroyNodeProxy(PipeWireNode& node)
{
    if (!node.proxy) return;
    spa_hook_remove(&node.listener);
    pw_proxy_destroy(node.proxy);
    node.proxy = nullptr;
}

void onGlobalRemove(void* data, std::uint32_t id)
{
    auto* core = static_cast<Core*>(data);
    core->devices.erase(id);
    auto it = core->nodes.find(id);
    if (it == core->nodes.end()) return;
    const CaptureMediaType mediaType = it->second.mediaType;
    destroyNodeProxy(it->second);
    core->nodes.erase(it);
    if (core->onDevicesChanged) core->onDevicesChanged(mediaType);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = onGlobal;
    e.global_remove = onGlobalRemove;
    return e;
}();

// How a node is presented: its type and position from what the daemon knows of it.
void classify(const PipeWireNode& node, const Core& core, CaptureDevice::Description& d)
{
    auto deviceProps = node.props;
    auto deviceID = propertyValue(node.props, PW_KEY_DEVICE_ID);
    if (!deviceID.empty()) {
        auto it = core.devices.find(static_cast<std::uint32_t>(std::strtoul(deviceID.c_str(), nullptr, 10)));
        if (it != core.devices.end()) {
            for (auto& [k, v] : it->second) deviceProps.emplace(k, v); // the node's own values win
        }
    }
    if (node.mediaType == CaptureMediaType::audio) {
        d.deviceType = CaptureDeviceType::microphone;
        if (propertyValue(deviceProps, "device.form-factor") == "internal") d.position = CaptureDevicePosition::front;
        return;
    }
    auto api = propertyValue(deviceProps, "device.api");
    if (api == "libcamera") {
        auto location = propertyValue(deviceProps, "api.libcamera.location");
        if (location == "front") {
            d.deviceType = CaptureDeviceType::builtInWideAngleCamera;
            d.position = CaptureDevicePosition::front;
        } else if (location == "back") {
            d.deviceType = CaptureDeviceType::builtInWideAngleCamera;
            d.position = CaptureDevicePosition::back;
        } else {
            d.deviceType = CaptureDeviceType::externalCamera;
        }
    } else if (api == "v4l2") {
        d.deviceType = propertyValue(deviceProps, "device.bus") == "usb" ? CaptureDeviceType::externalCamera
                                                                 : CaptureDeviceType::builtInWideAngleCamera;
    } else {
        d.deviceType = CaptureDeviceType::other;
    }
}

} // namespace

Core::~Core()
{
    // The loop stops first: no event touches the nodes while their proxies go.
    stopLoop();
    for (auto& [id, node] : nodes) destroyNodeProxy(node);
}

PipeWireNode* Core::nodeNamedLocked(const std::string& name, std::optional<CaptureMediaType> mediaType)
{
    for (auto& [id, node] : nodes) {
        if ((!mediaType || node.mediaType == *mediaType) && propertyValue(node.props, PW_KEY_NODE_NAME) == name) return &node;
    }
    return nullptr;
}

Result<std::shared_ptr<PipeWireCaptureProvider>> PipeWireCaptureProvider::connect()
{
    auto core = std::make_shared<Core>();
    if (auto opened = core->open("velmora-pipewire", kRegistryEvents, core.get()); !opened) return opened.error();
    // The second round trip of open() brought the formats of the nodes bound on the way.
    return std::shared_ptr<PipeWireCaptureProvider>(new PipeWireCaptureProvider(core));
}

PipeWireCaptureProvider::PipeWireCaptureProvider(std::shared_ptr<Core> core) : core_(std::move(core))
{
    // Nodes published from now on are news; those of the first enumeration were not.
    PipeWireLock lock(core_->loop);
    core_->onDevicesChanged = [this](CaptureMediaType mediaType) { devicesChanged(mediaType); };
}

PipeWireCaptureProvider::~PipeWireCaptureProvider()
{
    // Open streams keep the core (and its loop) running after the provider is gone.
    PipeWireLock lock(core_->loop);
    core_->onDevicesChanged = nullptr;
}

std::vector<CaptureDeviceRef> PipeWireCaptureProvider::allDevices(CaptureMediaType mediaType)
{
    PipeWireLock lock(core_->loop);
    core_->roundtripLocked();
    core_->roundtripLocked();
    std::vector<CaptureDeviceRef> out;
    for (auto& [id, node] : core_->nodes) {
        if (node.mediaType != mediaType) continue;
        if (mediaType == CaptureMediaType::video && node.formats.empty()) continue; // nothing we can read
        if (!node.device || node.device->formats() != node.formats || node.device->hasTorch() != node.hasTorch) {
            CaptureDevice::Description d;
            d.uniqueID = propertyValue(node.props, PW_KEY_NODE_NAME);
            d.localizedName = propertyValue(node.props, PW_KEY_NODE_DESCRIPTION);
            if (d.localizedName.empty()) d.localizedName = propertyValue(node.props, PW_KEY_NODE_NICK);
            if (d.localizedName.empty()) d.localizedName = d.uniqueID;
            d.mediaType = mediaType;
            d.formats = node.formats;
            d.hasTorch = node.hasTorch;
            classify(node, *core_, d);
            std::shared_ptr<CaptureDevice::Controls> controls;
            if (mediaType == CaptureMediaType::video) controls = std::make_shared<PipeWireCameraControls>(core_, d.uniqueID);
            node.device = std::make_shared<CaptureDevice>(std::move(d), std::move(controls));
        }
        out.push_back(node.device);
    }
    return out;
}

std::vector<CaptureDeviceRef> PipeWireCaptureProvider::discoverDevices(const std::vector<CaptureDeviceType>& types,
                                                                       CaptureMediaType mediaType,
                                                                       CaptureDevicePosition position)
{
    std::vector<CaptureDeviceRef> out;
    for (auto& device : allDevices(mediaType)) {
        if (std::find(types.begin(), types.end(), device->deviceType()) == types.end()) continue;
        if (position != CaptureDevicePosition::unspecified && device->position() != position) continue;
        out.push_back(device);
    }
    return out;
}

std::optional<std::string> PipeWireCaptureProvider::defaultAudioDeviceID()
{
    PipeWireLock lock(core_->loop);
    core_->roundtripLocked();
    return core_->defaultAudioSource;
}

Result<void> PipeWireCaptureProvider::checkInput(const CaptureDevice& device)
{
    PipeWireLock lock(core_->loop);
    core_->roundtripLocked();
    if (core_->nodeNamedLocked(device.uniqueID())) return {};
    return deviceGone(device.localizedName());
}

std::unique_ptr<CaptureStream> PipeWireCaptureProvider::openVideo(const CaptureDeviceRef& device,
                                                                  const CaptureDeviceFormat& format,
                                                                  MediaTime frameDuration, Sink sink)
{
    return openPipeWireVideo(core_, device->uniqueID(), format, frameDuration, std::move(sink));
}

std::unique_ptr<CaptureStream> PipeWireCaptureProvider::openAudio(const CaptureDeviceRef& device, Sink sink)
{
    return openPipeWireAudio(core_, device->uniqueID(), std::move(sink));
}

} // namespace velmora
