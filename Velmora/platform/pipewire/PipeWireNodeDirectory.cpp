#include "Velmora/platform/pipewire/PipeWireNodeDirectory.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

namespace velmora {
namespace {

constexpr int roundtripTimeoutSeconds = 2;

struct BoundNode {
    PipeWireNodeSnapshot snapshot;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool infoSeen = false;
};

struct Session {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    std::list<BoundNode> nodes; // stable addresses for the listeners
    std::string mediaClass;
    int pendingSeq = -1;
    bool done = false;
    std::string error;

    ~Session()
    {
        for (auto& node : nodes) {
            if (node.proxy) {
                spa_hook_remove(&node.listener);
                pw_proxy_destroy(node.proxy);
            }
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
        if (loop) pw_main_loop_destroy(loop);
    }

    bool roundtrip()
    {
        done = false;
        pendingSeq = pw_core_sync(core, PW_ID_CORE, pendingSeq);
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += roundtripTimeoutSeconds;
        pw_loop* inner = pw_main_loop_get_loop(loop);
        while (!done && error.empty()) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
                return false;
            }
            pw_loop_iterate(inner, 50);
        }
        return done && error.empty();
    }
};

void onNodeInfo(void* data, const pw_node_info* info)
{
    auto* node = static_cast<BoundNode*>(data);
    node->infoSeen = true;
    node->snapshot.running = info->state == PW_NODE_STATE_RUNNING;
    if (info->props) {
        const spa_dict_item* item;
        spa_dict_for_each(item, info->props) node->snapshot.props[item->key] = item->value ? item->value : "";
    }
}

const pw_node_events nodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = onNodeInfo;
    return events;
}();

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props)
{
    auto* session = static_cast<Session*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props) return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!mediaClass || session->mediaClass != mediaClass) return;
    auto& node = session->nodes.emplace_back();
    node.snapshot.id = id;
    node.proxy = static_cast<pw_proxy*>(pw_registry_bind(session->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node.proxy) pw_proxy_add_object_listener(node.proxy, &node.listener, &nodeEvents, &node);
}

const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    return events;
}();

void onCoreDone(void* data, std::uint32_t id, int seq)
{
    auto* session = static_cast<Session*>(data);
    if (id == PW_ID_CORE && seq == session->pendingSeq) session->done = true;
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char* message)
{
    auto* session = static_cast<Session*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) session->error = message ? message : "PipeWire connection lost";
}

const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}();

Error directoryError(std::string text) { return Error{"io.velmora.pipewire", 1, std::move(text)}; }

} // namespace

Result<std::vector<PipeWireNodeSnapshot>> PipeWireNodeDirectory::nodes(const std::string& mediaClass)
{
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });

    Session session;
    session.mediaClass = mediaClass;
    session.loop = pw_main_loop_new(nullptr);
    if (!session.loop) return directoryError("PipeWire main loop could not be made");
    session.context = pw_context_new(pw_main_loop_get_loop(session.loop), nullptr, 0);
    if (!session.context) return directoryError("PipeWire context could not be made");
    session.core = pw_context_connect(session.context, nullptr, 0);
    if (!session.core) return directoryError(std::string("PipeWire daemon unreachable: ") + std::strerror(errno));
    pw_core_add_listener(session.core, &session.coreListener, &coreEvents, &session);
    session.registry = pw_core_get_registry(session.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(session.registry, &session.registryListener, &registryEvents, &session);
    // The globals, then the info of the nodes bound on the way.
    if (!session.roundtrip() || !session.roundtrip()) {
        return directoryError(session.error.empty() ? "PipeWire daemon did not answer" : session.error);
    }
    std::vector<PipeWireNodeSnapshot> result;
    for (auto& node : session.nodes) {
        if (node.infoSeen) result.push_back(node.snapshot);
    }
    return result;
}

Result<std::vector<MediaNodeSnapshot>> mediaNodes(const std::string& mediaClass)
{
    return PipeWireNodeDirectory::nodes(mediaClass);
}

} // namespace velmora
