#include "Velmora/platform/pipewire/PipeWireOwner.h"

#include "Velmora/platform/pipewire/PipeWireProperties.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"

#include <nlohmann/json.hpp>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/param/route.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <thread>
#include <cstring>
#include <ctime>
#include <optional>

#include <unistd.h>

namespace velmora {

std::map<std::string, std::string> propertyMap(const spa_dict* dict)
{
    std::map<std::string, std::string> out;
    if (!dict) return out;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) { out[item->key] = item->value ? item->value : ""; }
    return out;
}

std::string propertyValue(const std::map<std::string, std::string>& props, const char* key)
{
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

void initPipeWireLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

const PipeWireGraph::Node* PipeWireGraph::nodeNamed(const std::string& name, const std::string& mediaClass) const
{
    for (const auto& [id, node] : nodes) {
        if (!mediaClass.empty() && node.mediaClass != mediaClass) continue;
        if (propertyValue(node.props, PW_KEY_NODE_NAME) == name) return &node;
    }
    return nullptr;
}

namespace {

Error pipeWireError(int code, std::string text) { return Error{"io.velmora.pipewire", code, std::move(text)}; }

constexpr int firstEnumerationSeconds = 5;

std::string defaultName(const char* value)
{
    if (!value) return {};
    auto json = nlohmann::json::parse(value, nullptr, false);
    if (json.is_object() && json.contains("name") && json["name"].is_string()) return json["name"];
    return {};
}

} // namespace

struct PipeWireOwner::Impl {
    // One bound global: the proxy the owner listens to for a node's info and formats or a
    // device's routes. Kept in a std::map so the listener's data pointer stays valid.
    struct Bound {
        Impl* impl = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        // A video source's formats change with what its producer sends (a virtual camera
        // follows its producer's size): the node says so by flipping its EnumFormat flags.
        // The new list is gathered apart and replaces the cached one once settled, so no
        // question ever sees it half read.
        std::optional<std::uint32_t> enumFormatFlags;
        bool refreshingFormats = false;
        std::vector<std::vector<std::uint8_t>> freshFormats;
    };

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_proxy* metadata = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook metadataListener{};

    // On the loop thread (or with the loop's lock held).
    std::map<std::uint32_t, Bound> nodeProxies;
    std::map<std::uint32_t, Bound> deviceProxies;
    int pendingSeq = -1;
    bool syncPending = false;
    bool changedSinceSync = false;
    bool settledOnce = false;

    // Guards graph and lostReason: the cache every question reads.
    mutable std::mutex graphMutex;
    PipeWireGraph graph;
    std::string lostReason;
    std::atomic<bool> lost{false};
    std::atomic<bool> enumerated{false}; // the first enumeration has settled

    // Guards observers and nextObserver; calls happen on the loop thread.
    std::mutex observersMutex;
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t nextObserver = 1;
    // Held by the loop thread while observers run (and only then): unobserve() takes it to
    // know that no call is under way, which never waits for the daemon or for the loop's
    // other work (a stream's picture being converted under the loop's lock).
    std::mutex callsMutex;

    // Work posted from other threads to run on the loop thread (post()): a queue of our own
    // and an event source that wakes the loop, so posting never takes the loop's lock.
    std::mutex workMutex;
    std::deque<std::function<void()>> work;
    spa_source* workEvent = nullptr;

    static void onWork(void* data, std::uint64_t)
    {
        auto* self = static_cast<Impl*>(data);
        self->runWork();
    }

    void runWork()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(workMutex);
                if (work.empty()) return;
                task = std::move(work.front());
                work.pop_front();
            }
            task();
        }
    }
    // Guards mainObservers: how to retire each main-queue observer (on the main thread).
    std::mutex mainObserversMutex;
    std::map<std::uint64_t, std::function<void()>> mainObservers;

    /// Connects the core and asks for the registry (on the loop thread, or with its lock).
    void connectCore();

    // --- change tracking -------------------------------------------------------------

    /// Something in the cache changed: ask the daemon for a "done" so the change is published
    /// once everything it brought (a new node's info and formats) has arrived.
    void changed()
    {
        changedSinceSync = true;
        if (!syncPending) requestSync();
    }

    void requestSync()
    {
        changedSinceSync = false;
        syncPending = true;
        pendingSeq = pw_core_sync(core, PW_ID_CORE, pendingSeq);
    }

    /// Settled: every re-read format list has all its answers; it replaces the cached one.
    void adoptFreshFormats()
    {
        std::lock_guard lock(graphMutex);
        for (auto& [id, bound] : nodeProxies) {
            if (!bound.refreshingFormats) continue;
            bound.refreshingFormats = false;
            if (auto it = graph.nodes.find(id); it != graph.nodes.end()) it->second.enumFormats = std::move(bound.freshFormats);
            bound.freshFormats.clear();
        }
    }

    void publish()
    {
        {
            std::lock_guard lock(graphMutex);
            ++graph.generation;
        }
        std::lock_guard calls(callsMutex);
        std::vector<std::uint64_t> ids;
        {
            std::lock_guard lock(observersMutex);
            for (auto& [id, observer] : observers) ids.push_back(id);
        }
        for (std::uint64_t id : ids) {
            Observer observer;
            {
                std::lock_guard lock(observersMutex);
                auto it = observers.find(id);
                if (it == observers.end()) continue; // removed by an earlier observer
                observer = it->second;
            }
            observer();
        }
    }

    // --- core --------------------------------------------------------------------------

    static void onCoreDone(void* data, std::uint32_t id, int seq)
    {
        auto* self = static_cast<Impl*>(data);
        if (id != PW_ID_CORE || seq != self->pendingSeq) return;
        self->syncPending = false;
        // What arrived after the sync went out may have asked for more: settle that first.
        if (self->changedSinceSync) {
            self->requestSync();
            return;
        }
        self->adoptFreshFormats();
        self->settledOnce = true;
        self->enumerated = true;
        self->publish();
        pw_thread_loop_signal(self->loop, false);
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message)
    {
        auto* self = static_cast<Impl*>(data);
        if (id != PW_ID_CORE || res != -EPIPE) return;
        {
            std::lock_guard lock(self->graphMutex);
            self->lostReason = message && *message ? message : "connection lost";
        }
        self->lost = true;
        self->publish();
        pw_thread_loop_signal(self->loop, false);
    }

    // --- nodes ----------------------------------------------------------------------------

    static void onNodeInfo(void* data, const pw_node_info* info)
    {
        auto* bound = static_cast<Bound*>(data);
        Impl* self = bound->impl;
        if (!info) return;
        {
            std::lock_guard lock(self->graphMutex);
            auto it = self->graph.nodes.find(bound->id);
            if (it == self->graph.nodes.end()) return;
            auto& node = it->second;
            node.infoSeen = true;
            node.running = info->state == PW_NODE_STATE_RUNNING;
            if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS)
                for (auto& [key, value] : propertyMap(info->props)) node.props[key] = value;
        }
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) && bound->proxy) {
            for (std::uint32_t i = 0; i < info->n_params; ++i) {
                if (info->params[i].id != SPA_PARAM_EnumFormat) continue;
                const std::uint32_t flags = info->params[i].flags;
                const bool first = !bound->enumFormatFlags;
                const bool flipped = !first && *bound->enumFormatFlags != flags;
                bound->enumFormatFlags = flags;
                // The first list is asked for at bind time; only a later change asks again.
                if (flipped && (flags & SPA_PARAM_INFO_READ)) {
                    bound->refreshingFormats = true;
                    bound->freshFormats.clear();
                    pw_node_enum_params(reinterpret_cast<pw_node*>(bound->proxy), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX,
                                        nullptr);
                }
            }
        }
        self->changed();
    }

    static void onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param)
    {
        auto* bound = static_cast<Bound*>(data);
        Impl* self = bound->impl;
        if (!param) return;
        std::uint32_t propertyID = 0;
        if (id == SPA_PARAM_PropInfo &&
            spa_pod_parse_object(param, SPA_TYPE_OBJECT_PropInfo, nullptr, SPA_PROP_INFO_id, SPA_POD_Id(&propertyID)) < 0)
            return;
        {
            std::lock_guard lock(self->graphMutex);
            auto it = self->graph.nodes.find(bound->id);
            if (it == self->graph.nodes.end()) return;
            if (id == SPA_PARAM_EnumFormat) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(param);
                auto& into = bound->refreshingFormats ? bound->freshFormats : it->second.enumFormats;
                into.emplace_back(bytes, bytes + SPA_POD_SIZE(param));
            } else if (id == SPA_PARAM_PropInfo) {
                it->second.propertyIDs.push_back(propertyID);
            }
        }
        self->changed();
    }

    // --- devices --------------------------------------------------------------------------

    static void onDeviceParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param)
    {
        auto* bound = static_cast<Bound*>(data);
        Impl* self = bound->impl;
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
        PipeWireRoute route;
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
        {
            std::lock_guard lock(self->graphMutex);
            auto it = self->graph.devices.find(bound->id);
            if (it == self->graph.devices.end()) return;
            auto& routes = it->second.outputRoutes;
            bool replaced = false;
            for (PipeWireRoute& known : routes) {
                if (known.device != route.device) continue;
                if (known.name == route.name && known.portType == route.portType) return; // nothing new
                known = route;
                replaced = true;
                break;
            }
            if (!replaced) routes.push_back(route);
        }
        self->changed();
    }

    // --- metadata -------------------------------------------------------------------------

    static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value)
    {
        auto* self = static_cast<Impl*>(data);
        if (subject != PW_ID_CORE) return 0;
        {
            std::lock_guard lock(self->graphMutex);
            auto& graph = self->graph;
            if (!key) { // every property cleared
                graph.metadata.clear();
                graph.defaultSink.clear();
                graph.defaultSource.clear();
            } else {
                if (value) graph.metadata[key] = value;
                else graph.metadata.erase(key);
                if (std::strcmp(key, "default.audio.sink") == 0) graph.defaultSink = defaultName(value);
                if (std::strcmp(key, "default.audio.source") == 0) graph.defaultSource = defaultName(value);
            }
        }
        self->changed();
        return 0;
    }

    // --- registry -------------------------------------------------------------------------

    static void destroyBound(Bound& bound)
    {
        if (!bound.proxy) return;
        spa_hook_remove(&bound.listener);
        pw_proxy_destroy(bound.proxy);
        bound.proxy = nullptr;
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* dict);
    static void onGlobalRemove(void* data, std::uint32_t id)
    {
        auto* self = static_cast<Impl*>(data);
        bool known = false;
        {
            std::lock_guard lock(self->graphMutex);
            known = self->graph.nodes.erase(id) + self->graph.devices.erase(id) > 0;
        }
        if (auto it = self->nodeProxies.find(id); it != self->nodeProxies.end()) {
            destroyBound(it->second);
            self->nodeProxies.erase(it);
        }
        if (auto it = self->deviceProxies.find(id); it != self->deviceProxies.end()) {
            destroyBound(it->second);
            self->deviceProxies.erase(it);
        }
        if (known) self->changed();
    }

    ~Impl()
    {
        if (loop) pw_thread_loop_stop(loop); // joins the loop thread: no event runs after this
        // Work still queued (a stream's close) runs now, with the loop stopped, before the core goes.
        runWork();
        if (workEvent) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), workEvent);
        for (auto& [id, bound] : nodeProxies) destroyBound(bound);
        for (auto& [id, bound] : deviceProxies) destroyBound(bound);
        if (metadata) {
            spa_hook_remove(&metadataListener);
            pw_proxy_destroy(metadata);
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }
};

namespace {

using Impl = PipeWireOwner::Impl;

const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = Impl::onCoreDone;
    e.error = Impl::onCoreError;
    return e;
}();

const pw_node_events nodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = Impl::onNodeInfo;
    e.param = Impl::onNodeParam;
    return e;
}();

const pw_device_events deviceEvents = [] {
    pw_device_events e{};
    e.version = PW_VERSION_DEVICE_EVENTS;
    e.param = Impl::onDeviceParam;
    return e;
}();

const pw_metadata_events metadataEvents = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = Impl::onMetadataProperty;
    return e;
}();

const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = Impl::onGlobal;
    e.global_remove = Impl::onGlobalRemove;
    return e;
}();

} // namespace

void PipeWireOwner::Impl::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                   const spa_dict* dict)
{
    auto* self = static_cast<Impl*>(data);
    auto props = propertyMap(dict);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        if (self->metadata || propertyValue(props, PW_KEY_METADATA_NAME) != "default") return;
        self->metadata = static_cast<pw_proxy*>(
            pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (self->metadata)
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(self->metadata), &self->metadataListener,
                                     &metadataEvents, self);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
        const bool audio = propertyValue(props, PW_KEY_MEDIA_CLASS) == "Audio/Device";
        {
            std::lock_guard lock(self->graphMutex);
            auto& device = self->graph.devices[id];
            device.id = id;
            device.props = std::move(props);
        }
        if (audio) {
            Bound& bound = self->deviceProxies[id];
            bound.impl = self;
            bound.id = id;
            bound.proxy = static_cast<pw_proxy*>(
                pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
            if (bound.proxy) {
                auto* device = reinterpret_cast<pw_device*>(bound.proxy);
                pw_device_add_listener(device, &bound.listener, &deviceEvents, &bound);
                std::uint32_t ids[1] = {SPA_PARAM_Route};
                pw_device_subscribe_params(device, ids, 1);
            }
        }
        self->changed();
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const std::string mediaClass = propertyValue(props, PW_KEY_MEDIA_CLASS);
    {
        std::lock_guard lock(self->graphMutex);
        auto& node = self->graph.nodes[id];
        node.id = id;
        node.mediaClass = mediaClass;
        node.props = std::move(props);
    }
    // The registry gives a few properties; the node's info has them all (and its state).
    Bound& bound = self->nodeProxies[id];
    bound.impl = self;
    bound.id = id;
    bound.proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (bound.proxy) {
        auto* node = reinterpret_cast<pw_node*>(bound.proxy);
        pw_node_add_listener(node, &bound.listener, &nodeEvents, &bound);
        if (mediaClass.rfind("Video/Source", 0) == 0) {
            pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
            pw_node_enum_params(node, 0, SPA_PARAM_PropInfo, 0, UINT32_MAX, nullptr);
        }
    }
    self->changed();
}

PipeWireOwner::PipeWireOwner() : impl_(std::make_unique<Impl>()) {}

PipeWireOwner::~PipeWireOwner() = default;

// Makes the owner with its loop running and nothing connected yet.
Result<std::shared_ptr<PipeWireOwner>> PipeWireOwner::makeStarted()
{
    initPipeWireLibrary();
    std::shared_ptr<PipeWireOwner> owner(new PipeWireOwner());
    Impl& impl = *owner->impl_;
    impl.loop = pw_thread_loop_new("velmora-pipewire", nullptr);
    if (!impl.loop) return pipeWireError(1, "Cannot create the PipeWire loop");
    impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
    if (!impl.context) return pipeWireError(1, "Cannot create the PipeWire context");
    impl.workEvent = pw_loop_add_event(pw_thread_loop_get_loop(impl.loop), Impl::onWork, &impl);
    if (!impl.workEvent) return pipeWireError(1, "Cannot create the PipeWire loop's work event");
    if (pw_thread_loop_start(impl.loop) < 0) return pipeWireError(1, "Cannot start the PipeWire loop");
    return owner;
}

void PipeWireOwner::Impl::connectCore()
{
    core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        {
            std::lock_guard lock(graphMutex);
            lostReason = "Cannot connect to PipeWire: " + std::string(spa_strerror(-errno));
        }
        lost = true;
        publish();
        pw_thread_loop_signal(loop, false);
        return;
    }
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry) pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    changed();
}

Result<std::shared_ptr<PipeWireOwner>> PipeWireOwner::connect()
{
    auto started = makeStarted();
    if (!started) return started.error();
    auto owner = *started;
    Impl& impl = *owner->impl_;
    pw_thread_loop_lock(impl.loop);
    impl.connectCore();
    timespec deadline{};
    pw_thread_loop_get_time(impl.loop, &deadline, std::int64_t(firstEnumerationSeconds) * SPA_NSEC_PER_SEC);
    while (!impl.settledOnce && !impl.lost) {
        if (pw_thread_loop_timed_wait_full(impl.loop, &deadline) != 0) break;
    }
    const bool answered = impl.registry && impl.settledOnce && !impl.lost;
    pw_thread_loop_unlock(impl.loop);
    if (!answered) {
        const std::string why = owner->error();
        if (why.rfind("Cannot connect", 0) == 0) return pipeWireError(2, why);
        return pipeWireError(2, "PipeWire did not answer: " + why);
    }
    return owner;
}

Result<std::shared_ptr<PipeWireOwner>> PipeWireOwner::start()
{
    auto started = makeStarted();
    if (!started) return started.error();
    Impl* impl = (*started)->impl_.get();
    // First in the work queue: streams posted from now on are made once the core exists.
    (*started)->post([impl] { impl->connectCore(); });
    return started;
}

bool PipeWireOwner::ready() const { return impl_->enumerated; }

namespace {

// The installed owner and the reconnection under way. Never destroyed (the owner may be in use
// while the process exits); the reconnection's thread is joined before another starts, when
// an owner is installed (or the installed one reset) and at exit.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<PipeWireOwner> owner; // guarded by mutex
    bool reconnecting = false;            // guarded by mutex
    std::uint64_t generation = 0;         // guarded by mutex; install() makes a reconnection's result stale
    std::thread reconnection;             // guarded by mutex; joined outside it
};

Installed& installedState()
{
    static auto* state = new Installed;
    return *state;
}

// Waits for the reconnection under way, if any (bounded by connect()'s wait).
void joinReconnection(Installed& state)
{
    std::thread reconnection;
    {
        std::lock_guard lock(state.mutex);
        reconnection = std::move(state.reconnection);
    }
    if (reconnection.joinable()) reconnection.join();
}

// No reconnection runs on while static destructors and the process's exit run.
struct JoinReconnectionAtExit {
    ~JoinReconnectionAtExit() { joinReconnection(installedState()); }
};

} // namespace

void PipeWireOwner::install(std::shared_ptr<PipeWireOwner> owner)
{
    Installed& state = installedState();
    {
        std::lock_guard lock(state.mutex);
        state.owner = std::move(owner);
        ++state.generation;
    }
    // A reconnection under way would only find its result stale now: it has ended on return.
    joinReconnection(state);
}

std::shared_ptr<PipeWireOwner> PipeWireOwner::installed()
{
    static JoinReconnectionAtExit joinAtExit;
    // In a program that ends its workers before main returns, the reconnection is joined then.
    static const bool joinedAtTheEnd = [] {
        processEnd::add("pipewire reconnection", [] { joinReconnection(installedState()); });
        return true;
    }();
    (void)joinedAtTheEnd;
    Installed& state = installedState();
    std::unique_lock lock(state.mutex);
    if (state.owner && state.owner->connected()) return state.owner;
    if (!state.owner) {
        // The first use in a process that installed none (tools, tests): connect here.
        auto owner = connect();
        // The callers say only that there is no connection: why is told here.
        if (!owner) log::error("[PipeWire] " + owner.error().message);
        state.owner = owner ? *owner : nullptr;
        return state.owner;
    }
    // The daemon went away: the lost owner still answers from its last cache (and refuses
    // streams) while a new connection is made on a thread of its own; it replaces the lost
    // one once the daemon answers. The caller (the GUI thread among others) never waits.
    auto lost = state.owner;
    if (state.reconnecting) return lost;
    // The previous reconnection has done its work (it cleared `reconnecting`): only its
    // return is left to wait for.
    std::thread previous = std::move(state.reconnection);
    state.reconnecting = true;
    const std::uint64_t generation = state.generation;
    state.reconnection = std::thread([&state, generation] {
        auto owner = connect();
        std::lock_guard relock(state.mutex);
        state.reconnecting = false;
        if (owner && state.generation == generation && state.owner && !state.owner->connected()) {
            state.owner = *owner;
            ++state.generation;
        }
    });
    lock.unlock();
    if (previous.joinable()) previous.join();
    return lost;
}

std::shared_ptr<PipeWireOwner> PipeWireOwner::replacement(const std::shared_ptr<PipeWireOwner>& lost)
{
    {
        Installed& state = installedState();
        std::lock_guard lock(state.mutex);
        if (!state.owner) return nullptr;
        if (state.owner->connected()) return state.owner == lost ? nullptr : state.owner;
    }
    // The installed one is lost too: this starts its reconnection unless one runs.
    installed();
    return nullptr;
}

void PipeWireOwner::read(const std::function<void(const PipeWireGraph&)>& reader) const
{
    std::lock_guard lock(impl_->graphMutex);
    reader(impl_->graph);
}

std::vector<MediaNodeSnapshot> PipeWireOwner::nodes(const std::string& mediaClass) const
{
    std::vector<MediaNodeSnapshot> out;
    std::lock_guard lock(impl_->graphMutex);
    for (const auto& [id, node] : impl_->graph.nodes) {
        if (node.mediaClass != mediaClass || !node.infoSeen) continue;
        out.push_back(MediaNodeSnapshot{id, node.props, node.running});
    }
    return out;
}

bool PipeWireOwner::connected() const { return !impl_->lost; }

std::string PipeWireOwner::error() const
{
    std::lock_guard lock(impl_->graphMutex);
    return impl_->lostReason;
}

std::uint64_t PipeWireOwner::observe(Observer observer)
{
    std::lock_guard lock(impl_->observersMutex);
    const std::uint64_t id = impl_->nextObserver++;
    impl_->observers[id] = std::move(observer);
    return id;
}

std::uint64_t PipeWireOwner::observeOnMainQueue(Observer observer)
{
    // The alive flag is read and cleared on the main thread only; the waiting flag coalesces.
    struct Posted {
        Observer observer;
        bool alive = true;
        std::atomic<bool> waiting{false};
    };
    auto posted = std::make_shared<Posted>();
    posted->observer = std::move(observer);
    const std::uint64_t id = observe([posted] {
        if (posted->waiting.exchange(true)) return;
        MainQueue::post([posted] {
            posted->waiting = false;
            if (posted->alive) posted->observer();
        });
    });
    std::lock_guard lock(impl_->mainObserversMutex);
    impl_->mainObservers[id] = [posted] { posted->alive = false; };
    return id;
}

void PipeWireOwner::unobserve(std::uint64_t id)
{
    {
        std::lock_guard lock(impl_->observersMutex);
        impl_->observers.erase(id);
    }
    // Observers run with callsMutex held: once we have held it, a call under way has ended and
    // no new one can find the observer. From an observer itself (on the loop thread) the call
    // under way is the caller's own.
    if (!pw_thread_loop_in_thread(impl_->loop)) std::lock_guard calls(impl_->callsMutex);
    std::function<void()> retire;
    {
        std::lock_guard lock(impl_->mainObserversMutex);
        if (auto it = impl_->mainObservers.find(id); it != impl_->mainObservers.end()) {
            retire = std::move(it->second);
            impl_->mainObservers.erase(it);
        }
    }
    if (retire) retire();
}

bool PipeWireOwner::settle(std::chrono::milliseconds timeout)
{
    Impl& impl = *impl_;
    // The sync goes out from the work queue, behind the work posted before this call (a
    // stream's destruction among it): its "done", and so the next publish after it, comes after
    // all the daemon sent about that work. Still connecting: the first enumeration counts.
    auto asked = std::make_shared<std::optional<std::uint64_t>>(); // under the loop's lock
    post([&impl, asked] {
        {
            std::lock_guard lock(impl.graphMutex);
            *asked = impl.graph.generation;
        }
        if (impl.core) impl.changed();
    });
    pw_thread_loop_lock(impl.loop);
    timespec deadline{};
    pw_thread_loop_get_time(impl.loop, &deadline, std::int64_t(timeout.count()) * SPA_NSEC_PER_MSEC);
    bool settled = false;
    while (!impl.lost) {
        if (*asked) {
            std::lock_guard lock(impl.graphMutex);
            settled = impl.graph.generation > **asked;
        }
        if (settled || pw_thread_loop_timed_wait_full(impl.loop, &deadline) != 0) break;
    }
    pw_thread_loop_unlock(impl.loop);
    return settled;
}

pw_thread_loop* PipeWireOwner::loop() const { return impl_->loop; }

pw_core* PipeWireOwner::core() const { return impl_->core; }

pw_core* PipeWireOwner::connectFd(int fd)
{
    pw_core* core = pw_context_connect_fd(impl_->context, fd, nullptr, 0);
    if (!core) ::close(fd);
    return core;
}

bool PipeWireOwner::setNodeParam(std::uint32_t id, std::uint32_t paramID, const spa_pod* param)
{
    bool known = false;
    {
        std::lock_guard lock(impl_->graphMutex);
        known = impl_->graph.nodes.count(id) > 0;
    }
    if (!known || !param) return false;
    // Sent from the loop thread: the pod is copied, and the node may still go before it is.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(param);
    std::vector<std::uint8_t> copy(bytes, bytes + SPA_POD_SIZE(param));
    Impl* impl = impl_.get();
    post([impl, id, paramID, copy = std::move(copy)] {
        auto it = impl->nodeProxies.find(id);
        if (it == impl->nodeProxies.end() || !it->second.proxy) return;
        pw_node_set_param(reinterpret_cast<pw_node*>(it->second.proxy), paramID, 0,
                          reinterpret_cast<const spa_pod*>(copy.data()));
    });
    return true;
}

void PipeWireOwner::post(std::function<void()> task)
{
    if (pw_thread_loop_in_thread(impl_->loop)) {
        task();
        return;
    }
    {
        std::lock_guard lock(impl_->workMutex);
        impl_->work.push_back(std::move(task));
    }
    pw_loop_signal_event(pw_thread_loop_get_loop(impl_->loop), impl_->workEvent);
}

} // namespace velmora
