#include "Velmora/platform/pipewire/PipeWireAudioRoute.h"

#include "Velmora/platform/pipewire/PipeWireRegistryConnection.h"

#include <nlohmann/json.hpp>
#include <spa/param/route.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace velmora {

namespace {

struct Route {
    int device = -1; // the card's device index the route is active on
    std::string name;
    std::string portType;
};

} // namespace

struct PipeWireAudioRoute::State : PipeWireRegistryConnection {
    struct Device {
        std::map<std::string, std::string> props;
        std::vector<Route> routes; // active output routes
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        State* owner = nullptr;
        std::uint32_t id = 0;
    };

    bool watching = false; // onChange is called only between start() and stop()
    std::function<void()>* onChange = nullptr;

    struct Sink {
        std::map<std::string, std::string> props; // the registry's, then the node's full set
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        State* owner = nullptr;
    };

    // Everything below only with the loop's lock held.
    std::string defaultSink;
    std::map<std::uint32_t, Sink> sinks; // Audio/Sink nodes
    std::map<std::uint32_t, Device> devices;

    void changed()
    {
        if (watching && onChange && *onChange) (*onChange)();
    }

    AudioRouteFacts factsLocked() const
    {
        AudioRouteFacts facts;
        const std::map<std::string, std::string>* sink = nullptr;
        for (const auto& [id, node] : sinks)
            if (propertyValue(node.props, PW_KEY_NODE_NAME) == defaultSink) sink = &node.props;
        // Without a configured default, the session manager plays to the first sink.
        if (!sink && defaultSink.empty() && !sinks.empty()) sink = &sinks.begin()->second.props;
        if (!sink) return facts;
        facts.hasDefaultOutput = true;
        if (auto ff = propertyValue(*sink, "device.form-factor"); !ff.empty()) facts.formFactor = ff;
        const std::string deviceID = propertyValue(*sink, PW_KEY_DEVICE_ID);
        if (deviceID.empty()) return facts;
        auto it = devices.find(std::uint32_t(std::strtoul(deviceID.c_str(), nullptr, 10)));
        if (it == devices.end()) return facts;
        if (!facts.formFactor)
            if (auto ff = propertyValue(it->second.props, "device.form-factor"); !ff.empty()) facts.formFactor = ff;
        const std::string cardDevice = propertyValue(*sink, "card.profile.device");
        for (const Route& route : it->second.routes) {
            if (!cardDevice.empty() && std::to_string(route.device) != cardDevice) continue;
            if (!route.portType.empty()) facts.routePortType = route.portType;
            if (!route.name.empty()) facts.routeName = route.name;
            break;
        }
        return facts;
    }

    static void onDeviceParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param)
    {
        auto* device = static_cast<Device*>(data);
        if (id != SPA_PARAM_Route || !param) return;
        std::uint32_t direction = 0;
        std::int32_t cardDevice = -1;
        const char* name = nullptr;
        const spa_pod* info = nullptr;
        if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_ParamRoute, nullptr, SPA_PARAM_ROUTE_direction,
                                 SPA_POD_Id(&direction), SPA_PARAM_ROUTE_device, SPA_POD_OPT_Int(&cardDevice),
                                 SPA_PARAM_ROUTE_name, SPA_POD_OPT_String(&name), SPA_PARAM_ROUTE_info,
                                 SPA_POD_OPT_Pod(&info)) < 0)
            return;
        if (direction != SPA_DIRECTION_OUTPUT) return;
        Route route;
        route.device = cardDevice;
        route.name = name ? name : "";
        // info: a struct of a count, then that many key and value strings.
        if (info && spa_pod_is_struct(info)) {
            spa_pod_parser parser;
            spa_pod_parser_pod(&parser, info);
            spa_pod_frame frame;
            std::int32_t count = 0;
            if (spa_pod_parser_push_struct(&parser, &frame) == 0 && spa_pod_parser_get_int(&parser, &count) == 0) {
                for (std::int32_t i = 0; i < count; ++i) {
                    const char* key = nullptr;
                    const char* value = nullptr;
                    if (spa_pod_parser_get_string(&parser, &key) < 0 || spa_pod_parser_get_string(&parser, &value) < 0)
                        break;
                    if (key && value && std::strcmp(key, "port.type") == 0) route.portType = value;
                }
            }
        }
        for (Route& known : device->routes) {
            if (known.device == route.device) {
                const bool same = known.name == route.name && known.portType == route.portType;
                known = route;
                if (!same) device->owner->changed();
                return;
            }
        }
        device->routes.push_back(route);
        device->owner->changed();
    }

    static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value)
    {
        auto* self = static_cast<State*>(data);
        if (subject != PW_ID_CORE || !key || std::strcmp(key, "default.audio.sink") != 0) return 0;
        std::string name;
        if (value) {
            auto json = nlohmann::json::parse(value, nullptr, false);
            if (json.is_object() && json.contains("name") && json["name"].is_string()) name = json["name"];
        }
        if (name != self->defaultSink) {
            self->defaultSink = name;
            self->changed();
        }
        return 0;
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* dict);
    static void onNodeInfo(void* data, const pw_node_info* info)
    {
        auto* sink = static_cast<Sink*>(data);
        if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
        for (auto& [key, value] : propertyMap(info->props)) sink->props[key] = value;
        sink->owner->changed();
    }

    static void destroySink(Sink& sink)
    {
        if (!sink.proxy) return;
        spa_hook_remove(&sink.listener);
        pw_proxy_destroy(sink.proxy);
        sink.proxy = nullptr;
    }

    static void onGlobalRemove(void* data, std::uint32_t id)
    {
        auto* self = static_cast<State*>(data);
        if (auto sink = self->sinks.find(id); sink != self->sinks.end()) {
            destroySink(sink->second);
            self->sinks.erase(sink);
            self->changed();
        }
        auto it = self->devices.find(id);
        if (it == self->devices.end()) return;
        if (it->second.proxy) {
            spa_hook_remove(&it->second.listener);
            pw_proxy_destroy(it->second.proxy);
        }
        self->devices.erase(it);
    }
    ~State()
    {
        // The loop stops first: no event touches the sinks and devices while their proxies go.
        stopLoop();
        for (auto& [id, sink] : sinks) destroySink(sink);
        for (auto& [id, device] : devices) {
            if (!device.proxy) continue;
            spa_hook_remove(&device.listener);
            pw_proxy_destroy(device.proxy);
        }
    }
};

namespace {

const pw_device_events deviceEvents = [] {
    pw_device_events e{};
    e.version = PW_VERSION_DEVICE_EVENTS;
    e.param = PipeWireAudioRoute::State::onDeviceParam;
    return e;
}();

const pw_node_events nodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = PipeWireAudioRoute::State::onNodeInfo;
    return e;
}();

const pw_metadata_events metadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = PipeWireAudioRoute::State::onMetadataProperty;
    return e;
}();

const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = PipeWireAudioRoute::State::onGlobal;
    e.global_remove = PipeWireAudioRoute::State::onGlobalRemove;
    return e;
}();

} // namespace

void PipeWireAudioRoute::State::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                         const spa_dict* dict)
{
    auto* self = static_cast<State*>(data);
    auto props = propertyMap(dict);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        self->bindDefaultMetadata(id, props, metadataEvents, self);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
        if (propertyValue(props, PW_KEY_MEDIA_CLASS) != "Audio/Device") return;
        Device& device = self->devices[id];
        device.props = std::move(props);
        device.owner = self;
        device.id = id;
        device.proxy =
            static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
        if (device.proxy) {
            pw_device_add_listener(reinterpret_cast<pw_device*>(device.proxy), &device.listener, &deviceEvents, &device);
            std::uint32_t ids[1] = {SPA_PARAM_Route};
            pw_device_subscribe_params(reinterpret_cast<pw_device*>(device.proxy), ids, 1);
        }
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && propertyValue(props, PW_KEY_MEDIA_CLASS) == "Audio/Sink") {
        Sink& sink = self->sinks[id];
        sink.props = std::move(props);
        sink.owner = self;
        // The registry gives a few properties; the node's info has them all (the form factor).
        sink.proxy =
            static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (sink.proxy) pw_node_add_listener(reinterpret_cast<pw_node*>(sink.proxy), &sink.listener, &nodeEvents, &sink);
        self->changed();
    }
}

std::unique_ptr<AudioRouteMonitor> AudioRouteMonitor::makeDefault() { return std::make_unique<PipeWireAudioRoute>(); }

PipeWireAudioRoute::PipeWireAudioRoute() = default;

PipeWireAudioRoute::~PipeWireAudioRoute() { stop(); }

bool PipeWireAudioRoute::connect()
{
    if (state_) return state_->error().empty();
    auto state = std::make_unique<State>();
    state->onChange = &onChange;
    if (!state->open("velmora-audio-route", registryEvents, state.get())) return false;
    state_ = std::move(state);
    return true;
}

std::optional<AudioRouteFacts> PipeWireAudioRoute::current()
{
    if (!connect()) {
        state_.reset();
        return std::nullopt;
    }
    pw_thread_loop_lock(state_->loop);
    std::optional<AudioRouteFacts> facts;
    if (state_->roundtripLocked()) facts = state_->factsLocked();
    pw_thread_loop_unlock(state_->loop);
    return facts;
}

bool PipeWireAudioRoute::start()
{
    if (!connect()) {
        state_.reset();
        return false;
    }
    pw_thread_loop_lock(state_->loop);
    state_->watching = true;
    pw_thread_loop_unlock(state_->loop);
    return true;
}

void PipeWireAudioRoute::stop()
{
    // Destroying the state stops its loop, which joins the thread that calls onChange.
    state_.reset();
}

} // namespace velmora
