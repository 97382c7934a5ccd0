/*
 * Presents the camera and microphone nodes of PipeWire's graph as capture devices and opens
 * streams on them. What belongs to one connection sits in a Core: the owner, the device objects,
 * the last known source names and the callbacks. An observer on each core reports changed names,
 * or the loss of the connection, which wakes a follower thread that gets a replacement owner and
 * swaps in a new core. Listings read the cached graph, while opening a stream may wait for that
 * swap, though not on the main thread.
 */
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"

#include "Velmora/platform/pipewire/PipeWireCore.h"

#include <linux/v4l2-controls.h>
#include <spa/param/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include "base/Log.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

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

// The rank is the index in kLayouts, so lower is preferred: NV12 gives 1, YUY2 gives 3. An
// unlisted name ranks behind them all.
int layoutRank(const std::string& name)
{
    for (int i = 0; i < int(std::size(kLayouts)); ++i) {
        if (name == kLayouts[i].second) return i;
    }
    return 99;
}

// A zero denominator gives 0 instead of a division by zero; 30000/1001 gives about 29.97.
double rate(const spa_fraction& f) { return f.denom ? double(f.num) / f.denom : 0.0; }

// The choices of one property: the values that may be picked, or [min, max] for a range.
template <class T>
std::vector<T> alternatives(const spa_pod* pod, std::uint32_t* choiceOut)
{
    std::uint32_t n = 0, choice = 0;
    // A property that is a plain value comes back as SPA_CHOICE_None with one value, so fixed and
    // negotiable properties take the same path.
    const spa_pod* values = spa_pod_get_values(pod, &n, &choice);
    *choiceOut = choice;
    std::vector<T> out;
    // Values smaller than T would be read past their end, so they count as no alternatives at all.
    if (!values || n == 0 || SPA_POD_BODY_SIZE(values) < sizeof(T)) return out;
    const T* v = static_cast<const T*>(SPA_POD_BODY_CONST(values));
    switch (choice) {
    case SPA_CHOICE_None: out.push_back(v[0]); break;
    case SPA_CHOICE_Enum:
        // The default is normally repeated among the alternatives: [30, 30, 15] gives 30 and 15.
        // An enum holding only its default still yields that one.
        for (std::uint32_t i = n > 1 ? 1 : 0; i < n; ++i) out.push_back(v[i]); // [0] is the default
        break;
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
        // The order is default, minimum, maximum; a step choice adds the step as a fourth value,
        // which is not used.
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
    // Compressed video and audio formats end here, so a camera's compressed modes never appear
    // among its formats.
    if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* formatProp = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_format);
    const spa_pod_prop* sizeProp = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_size);
    const spa_pod_prop* rateProp = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_framerate);
    if (!formatProp || !sizeProp || !rateProp) return;

    std::uint32_t choice = 0;
    auto layouts = alternatives<std::uint32_t>(&formatProp->value, &choice);
    const char* layout = nullptr;
    // The outer loop runs over our preferences, not the node's order: a parameter offering YUY2
    // and NV12 is taken as NV12.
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
        // A range from 160x120 to 1920x1080 becomes the single size 1920x1080.
        if (sizes.size() == 2) sizes = {sizes[1]}; // a size range offers its largest size
    }
    std::uint32_t rateChoice = 0;
    auto rates = alternatives<spa_fraction>(&rateProp->value, &rateChoice);
    std::vector<FrameRateRange> ranges;
    if ((rateChoice == SPA_CHOICE_Range || rateChoice == SPA_CHOICE_Step) && rates.size() == 2) {
        // The lower end is raised to at least 1 frame per second, since a range may begin at 0/1:
        // 0/1 to 30/1 becomes 1 to 30.
        ranges.push_back(FrameRateRange::make(std::max(1.0, rate(rates[0])), rate(rates[1])));
    } else {
        for (auto& r : rates) {
            // Each listed rate becomes a range of its own with equal ends; a zero rate is dropped.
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
        // Each size has one entry. The same layout again adds its rates, a preferred layout
        // replaces the entry together with its rates, and a less preferred one is dropped. With
        // 1920x1080 as YUY2 at 5 and then as NV12 at 30, only NV12 at 30 remains, so no rate is
        // listed for a layout that did not offer it.
        auto same = std::find_if(formats.begin(), formats.end(),
                                 [&](const CaptureDeviceFormat& o) { return o.width == f.width && o.height == f.height; });
        if (same == formats.end()) {
            formats.push_back(std::move(f));
        } else if (same->nativePixelFormat == f.nativePixelFormat) {
            // 1280x720 in YUY2 at 10 in one parameter and at 30 in another ends as one entry with
            // both rates.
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

// A camera's torch, switched through the node's properties; the node is found by name at
// every use, so a camera that went away fails the lock instead of touching a stale proxy.
class PipeWireCameraControls final : public CaptureDevice::Controls {
public:
    // The core is held weakly because it keeps the devices, and they keep these controls; a strong
    // pointer would close a cycle.
    PipeWireCameraControls(std::weak_ptr<Core> core, std::string nodeName)
        : core_(std::move(core)), nodeName_(std::move(nodeName))
    {
    }

    // Holds no lock: success only means that the node was in the graph at this moment, and
    // setTorchMode() looks it up again.
    Result<void> lockForConfiguration() override
    {
        auto core = core_.lock();
        if (!core || !core->nodeProps(nodeName_, CaptureMediaType::video)) return deviceGone(nodeName_);
        return {};
    }

    void setTorchMode(TorchMode mode) override
    {
        auto core = core_.lock();
        if (!core) return;
        std::optional<std::uint32_t> id;
        // Only the id is copied out of the graph, so the parameter is sent after the read has
        // ended. A node that is gone, or does not list the torch property, leaves `id` empty and
        // nothing is sent.
        core->owner->read([&](const PipeWireGraph& graph) {
            const auto* node = graph.nodeNamed(nodeName_, "Video/Source");
            if (node && std::find(node->propertyIDs.begin(), node->propertyIDs.end(), torchPropertyID) !=
                            node->propertyIDs.end())
                id = node->id;
        });
        if (!id) return;
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // The finished object lies inside `buffer`, so it is valid only until this method returns.
        const auto* props = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, torchPropertyID,
                                       SPA_POD_Int(torchModeValue(mode == TorchMode::on))));
        core->owner->setNodeParam(*id, SPA_PARAM_Props, props);
    }

private:
    std::weak_ptr<Core> core_;
    std::string nodeName_;
};

// How a node is presented: its type and position from what the daemon knows of it.
void classify(const PipeWireGraph::Node& node, CaptureMediaType mediaType, const PipeWireGraph& graph,
              CaptureDevice::Description& d)
{
    auto deviceProps = node.props;
    auto deviceID = propertyValue(node.props, PW_KEY_DEVICE_ID);
    if (!deviceID.empty()) {
        auto it = graph.devices.find(static_cast<std::uint32_t>(std::strtoul(deviceID.c_str(), nullptr, 10)));
        if (it != graph.devices.end()) {
            // emplace() does not replace an existing key, which is what gives the node precedence
            // over its device.
            for (auto& [k, v] : it->second.props) deviceProps.emplace(k, v); // the node's own values win
        }
    }
    if (mediaType == CaptureMediaType::audio) {
        d.deviceType = CaptureDeviceType::microphone;
        // Only an internal microphone gets a position; others keep the description's default.
        if (propertyValue(deviceProps, "device.form-factor") == "internal") d.position = CaptureDevicePosition::front;
        return;
    }
    auto api = propertyValue(deviceProps, "device.api");
    if (api == "libcamera") {
        auto location = propertyValue(deviceProps, "api.libcamera.location");
        // libcamera states where the camera sits. Any answer but "front" or "back", including
        // none, is taken as an external camera.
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
        // V4L2 gives no location, so the bus decides: USB counts as external, anything else as
        // built in, and the position stays at its default.
        d.deviceType = propertyValue(deviceProps, "device.bus") == "usb" ? CaptureDeviceType::externalCamera
                                                                 : CaptureDeviceType::builtInWideAngleCamera;
    } else {
        // Nodes of neither API, such as virtual cameras.
        d.deviceType = CaptureDeviceType::other;
    }
}

// The capture type of a node's media class ("Video/Source", "Audio/Source", with suffixes).
std::optional<CaptureMediaType> sourceType(const PipeWireGraph::Node& node)
{
    // The node name serves as the device's unique ID and as the key of every later lookup, so a
    // node without one cannot be offered.
    if (propertyValue(node.props, PW_KEY_NODE_NAME).empty()) return std::nullopt;
    // rfind() from position 0 is a prefix test: "Video/Source/Virtual" passes,
    // "Stream/Input/Video" does not.
    if (node.mediaClass.rfind("Video/Source", 0) == 0) return CaptureMediaType::video;
    if (node.mediaClass.rfind("Audio/Source", 0) == 0) return CaptureMediaType::audio;
    return std::nullopt;
}

// Sets make the comparison in the observer independent of the order of nodes, so a node that
// returns under the same name is no change once both states are compared.
std::map<CaptureMediaType, std::set<std::string>> sourceNames(const PipeWireGraph& graph)
{
    std::map<CaptureMediaType, std::set<std::string>> out;
    for (const auto& [id, node] : graph.nodes)
        if (auto type = sourceType(node)) out[*type].insert(propertyValue(node.props, PW_KEY_NODE_NAME));
    return out;
}

} // namespace

Core::~Core()
{
    // Zero when the provider has already detached this core, which is the case for a core that an
    // open stream kept alive.
    if (observer) owner->unobserve(observer);
}

std::optional<std::map<std::string, std::string>> Core::nodeProps(const std::string& name,
                                                                  std::optional<CaptureMediaType> mediaType) const
{
    std::optional<std::map<std::string, std::string>> out;
    owner->read([&](const PipeWireGraph& graph) {
        for (const auto& [id, node] : graph.nodes) {
            auto type = sourceType(node);
            // Without a media type, a source of either kind may match.
            if (!type || (mediaType && *type != *mediaType)) continue;
            if (propertyValue(node.props, PW_KEY_NODE_NAME) == name) {
                out = node.props;
                return;
            }
        }
    });
    return out;
}

Result<std::shared_ptr<PipeWireCaptureProvider>> PipeWireCaptureProvider::connect()
{
    auto owner = PipeWireOwner::installed();
    if (!owner) return Error{"io.velmora.pipewire", 2, "Cannot connect to PipeWire"};
    return connect(std::move(owner));
}

Result<std::shared_ptr<PipeWireCaptureProvider>> PipeWireCaptureProvider::connect(std::shared_ptr<PipeWireOwner> owner)
{
    if (!owner || !owner->connected()) return Error{"io.velmora.pipewire", 2, "PipeWire connection lost"};
    // On an owner already enumerated (tools and tests), the first device list includes every
    // node published before this call.
    if (owner->ready()) owner->settle(std::chrono::seconds(5));
    return attach(std::move(owner));
}

Result<std::shared_ptr<PipeWireCaptureProvider>> PipeWireCaptureProvider::attach(std::shared_ptr<PipeWireOwner> owner)
{
    if (!owner || !owner->connected()) return Error{"io.velmora.pipewire", 2, "PipeWire connection lost"};
    auto core = std::make_shared<Core>();
    core->owner = std::move(owner);
    return std::shared_ptr<PipeWireCaptureProvider>(new PipeWireCaptureProvider(core));
}

PipeWireCaptureProvider::PipeWireCaptureProvider(std::shared_ptr<Core> core) : core_(std::move(core))
{
    // Nodes published from now on are news; those already known are not.
    core_->owner->read([&](const PipeWireGraph& graph) { core_->known = sourceNames(graph); });
    follow(core_);
    // Started last, when the core the thread works on is in place and observed.
    follower_ = std::thread([this] { followReconnections(); });
}

PipeWireCaptureProvider::~PipeWireCaptureProvider()
{
    {
        // Set under the mutex, so the follower cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(followMutex_);
        stopping_ = true;
    }
    followWake_.notify_all();
    // Joined before the core is fetched: afterwards no swap can put another core in its place.
    follower_.join();
    // Open streams keep the core (and the owner) after the provider is gone.
    auto current = core();
    // Done before the core's mutex is taken, because the observer locks that mutex itself.
    current->owner->unobserve(current->observer);
    // Keeps the core's destructor from unobserving a second time.
    current->observer = 0;
    std::lock_guard lock(current->mutex);
    // Both callbacks hold a plain `this`, so they must be gone before a core that outlives the
    // provider.
    current->onDevicesChanged = nullptr;
    current->onLost = nullptr;
}

std::shared_ptr<PipeWireCaptureProvider::Core> PipeWireCaptureProvider::core() const
{
    // The caller gets its own reference, so its core stays whole even if the follower swaps in
    // another one meanwhile. Code that needs one consistent connection should fetch the core once
    // and keep it.
    std::lock_guard lock(coreMutex_);
    return core_;
}

void PipeWireCaptureProvider::follow(const std::shared_ptr<Core>& core)
{
    {
        std::lock_guard lock(core->mutex);
        // The callbacks are set before the observer is registered, so its first run already finds
        // them.
        core->onDevicesChanged = [this](CaptureMediaType mediaType) { devicesChanged(mediaType); };
        core->onLost = [this] {
            {
                std::lock_guard followLock(followMutex_);
                lost_ = true;
            }
            followWake_.notify_all();
        };
    }
    // The core holds the owner and the owner holds the observer; a strong pointer in the lambda
    // would keep them all alive.
    std::weak_ptr<Core> weak = core;
    core->observer = core->owner->observe([weak] {
        auto self = weak.lock();
        if (!self) return;
        // A lost connection is reported as such, and its graph is not compared, so `known` keeps
        // the last names seen.
        if (!self->owner->connected()) {
            std::lock_guard lock(self->mutex);
            // onLost takes `followMutex_` while the core's mutex is held. This fixes the lock
            // order: no code may take a core's mutex while holding `followMutex_`.
            if (self->onLost) self->onLost();
            return;
        }
        std::map<CaptureMediaType, std::set<std::string>> now;
        self->owner->read([&](const PipeWireGraph& graph) { now = sourceNames(graph); });
        std::lock_guard lock(self->mutex);
        for (CaptureMediaType type : {CaptureMediaType::video, CaptureMediaType::audio}) {
            // Each kind is compared by itself: a camera plugged in reports video and leaves audio
            // alone.
            if (now[type] == self->known[type]) continue;
            self->known[type] = now[type];
            if (self->onDevicesChanged) self->onDevicesChanged(type);
        }
    });
    // Lost before the observer was listening: it would never hear of it.
    if (!core->owner->connected()) {
        std::lock_guard lock(followMutex_);
        lost_ = true;
    }
}

void PipeWireCaptureProvider::followReconnections()
{
    // The first try soon after the loss (a restart takes about a second), then less and less
    // often while no daemon answers.
    constexpr auto firstPause = std::chrono::milliseconds(250);
    constexpr auto longestPause = std::chrono::seconds(4);
    std::unique_lock lock(followMutex_);
    for (;;) {
        // The condition is tested before sleeping, so a loss noted during construction or during a
        // swap is not missed.
        followWake_.wait(lock, [&] { return lost_ || stopping_; });
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(firstPause);
        std::shared_ptr<PipeWireOwner> fresh;
        while (!stopping_) {
            // Returns true only when stopping; a timeout means it is time for the next try. A
            // provider being destroyed thus need not sit out the pause.
            if (followWake_.wait_for(lock, pause, [&] { return stopping_; })) break;
            // Connecting may take a while; unlocked, it blocks neither the destructor nor a loss
            // report that needs this mutex.
            lock.unlock();
            fresh = PipeWireOwner::replacement(core()->owner);
            lock.lock();
            if (fresh) break;
            // The pauses run 250, 500, 1000, 2000 and 4000 ms, then stay at 4000.
            pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
        }
        if (stopping_) return;
        // Cleared before follow(next), which sets it again if the new connection is already lost.
        // Clearing it later would erase that news and leave the thread asleep.
        lost_ = false;
        // The steps below lock core mutexes, which come before `followMutex_` in the lock order.
        lock.unlock();

        auto previous = core();
        auto next = std::make_shared<Core>();
        next->owner = fresh;
        {
            std::lock_guard coreLock(previous->mutex);
            // Until the new graph is read below, the new observer compares against the names of
            // the lost connection.
            next->known = previous->known;
        }
        // The new core is observed before others can fetch it, so no change falls between the swap
        // and the first notification.
        follow(next);
        {
            std::lock_guard coreLock(coreMutex_);
            core_ = next;
        }
        // Stopped only after the swap; the old core may live on in open streams, so its callbacks
        // are cleared as well.
        previous->owner->unobserve(previous->observer);
        previous->observer = 0;
        {
            std::lock_guard coreLock(previous->mutex);
            previous->onDevicesChanged = nullptr;
            previous->onLost = nullptr;
        }
        // Every device of the lost connection is gone with it (new ones stand for the same
        // nodes): both lists are news, whatever names they hold now.
        {
            std::map<CaptureMediaType, std::set<std::string>> now;
            // Read without the core's mutex and stored under it, as in the observer.
            fresh->read([&](const PipeWireGraph& graph) { now = sourceNames(graph); });
            std::lock_guard coreLock(next->mutex);
            next->known = now;
        }
        log::line("[PipeWire] capture devices follow the new connection to PipeWire");
        // Told after core() already returns the new core, so a listing made in answer shows the
        // new connection's devices.
        for (CaptureMediaType type : {CaptureMediaType::video, CaptureMediaType::audio}) devicesChanged(type);
        lock.lock();
    }
}

std::vector<CaptureDeviceRef> PipeWireCaptureProvider::allDevices(CaptureMediaType mediaType)
{
    // Read from the owner's cache: no round trip with the daemon.
    struct Found {
        CaptureDevice::Description description;
    };
    // Descriptions are gathered during the read and turned into devices after it, so the core's
    // mutex is not taken while the graph is being read.
    std::vector<Found> found;
    const auto core = this->core();
    core->owner->read([&](const PipeWireGraph& graph) {
        for (const auto& [id, node] : graph.nodes) {
            // A node that is no source has no type, which compares unequal to either media type.
            if (sourceType(node) != mediaType) continue;
            std::vector<CaptureDeviceFormat> formats;
            for (const auto& pod : node.enumFormats) addFormats(reinterpret_cast<const spa_pod*>(pod.data()), formats);
            if (mediaType == CaptureMediaType::video && formats.empty()) continue; // nothing we can read
            CaptureDevice::Description d;
            d.uniqueID = propertyValue(node.props, PW_KEY_NODE_NAME);
            d.localizedName = propertyValue(node.props, PW_KEY_NODE_DESCRIPTION);
            if (d.localizedName.empty()) d.localizedName = propertyValue(node.props, PW_KEY_NODE_NICK);
            // The unique ID is never empty here, since sourceType() refuses nameless nodes, so
            // each device has something to show.
            if (d.localizedName.empty()) d.localizedName = d.uniqueID;
            d.mediaType = mediaType;
            d.formats = std::move(formats);
            // The same test setTorchMode() makes, so a device claims a torch only if its node
            // listed the property.
            d.hasTorch = std::find(node.propertyIDs.begin(), node.propertyIDs.end(), torchPropertyID) !=
                         node.propertyIDs.end();
            classify(node, mediaType, graph, d);
            found.push_back({std::move(d)});
        }
    });
    std::vector<CaptureDeviceRef> out;
    std::lock_guard lock(core->mutex);
    for (auto& f : found) {
        // Repeated listings return the same object while formats, torch and media type stay the
        // same, so callers can compare devices by pointer. A change of these makes a new object,
        // and holders of the old one keep it unchanged. A new display name alone does not replace
        // the device.
        auto& device = core->devices[f.description.uniqueID];
        if (!device || device->formats() != f.description.formats || device->hasTorch() != f.description.hasTorch ||
            device->mediaType() != mediaType) {
            std::shared_ptr<CaptureDevice::Controls> controls;
            if (mediaType == CaptureMediaType::video)
                controls = std::make_shared<PipeWireCameraControls>(core, f.description.uniqueID);
            // The controls are made first because they copy the unique ID out of the description
            // that is moved away here.
            device = std::make_shared<CaptureDevice>(std::move(f.description), std::move(controls));
        }
        out.push_back(device);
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
        // `unspecified` as the request accepts any position; otherwise a device without a known
        // position does not match.
        if (position != CaptureDevicePosition::unspecified && device->position() != position) continue;
        out.push_back(device);
    }
    return out;
}

std::optional<std::string> PipeWireCaptureProvider::defaultAudioDeviceID()
{
    std::optional<std::string> out;
    core()->owner->read([&](const PipeWireGraph& graph) {
        // An empty name means that no default source is known, and the result then has no value.
        if (!graph.defaultSource.empty()) out = graph.defaultSource;
    });
    return out;
}

Result<void> PipeWireCaptureProvider::checkInput(const CaptureDevice& device)
{
    // Looks the name up in the current graph, so a device listed before a reconnection still
    // passes if its node has returned.
    if (core()->nodeProps(device.uniqueID())) return {};
    return deviceGone(device.localizedName());
}

std::shared_ptr<PipeWireCaptureProvider::Core> PipeWireCaptureProvider::coreForStream(const CaptureDevice& device)
{
    auto current = core();
    // With a live connection the device is not looked up here; a missing one is left for the
    // stream to report.
    if (current->owner->connected()) return current;
    const std::string name = device.uniqueID();
    const char* what = device.mediaType() == CaptureMediaType::video ? "camera" : "microphone";
    // The GUI thread never waits on PipeWire: there the start fails at once, and says why.
    if (MainQueue::isMainThread()) {
        log::line(std::string("[PipeWire] the ") + what + " stream was not opened: the connection to PipeWire is "
                  "being made again");
        return nullptr;
    }
    // The follower moves to the restarted daemon on its own; the stream is made there once
    // the device is back in its graph (a daemon's devices come a moment after the daemon).
    const auto deadline = std::chrono::steady_clock::now() + reconnectionWait;
    for (;;) {
        // Fetched anew on each pass, because the follower replaces the core while this loop waits.
        current = core();
        // The media type is part of the test, so a source of the other kind with the same name
        // does not end the wait.
        if (current->owner->connected() && current->nodeProps(name, device.mediaType())) return current;
        // Checked after the lookup, so the graph is examined at least once more when the time is
        // up.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (current->owner->connected()) return current; // the stream then says the device is missing
    log::line(std::string("[PipeWire] the ") + what + " stream was not opened: PipeWire did not come back within " +
              std::to_string(reconnectionWait.count()) + " s");
    return nullptr;
}

std::unique_ptr<CaptureStream> PipeWireCaptureProvider::openVideo(const CaptureDeviceRef& device,
                                                                  const CaptureDeviceFormat& format,
                                                                  MediaTime frameDuration, Sink sink)
{
    auto on = coreForStream(*device);
    if (!on) return nullptr;
    // The stream takes over this reference to the core, so a later swap does not pull the
    // connection's state from under it.
    return openPipeWireVideo(std::move(on), device->uniqueID(), format, frameDuration, std::move(sink));
}

std::unique_ptr<CaptureStream> PipeWireCaptureProvider::openAudio(const CaptureDeviceRef& device, Sink sink)
{
    auto on = coreForStream(*device);
    if (!on) return nullptr;
    // No format is passed, as audio capture uses one fixed format: 16-bit stereo at 48000 Hz.
    return openPipeWireAudio(std::move(on), device->uniqueID(), std::move(sink));
}

} // namespace velmora
