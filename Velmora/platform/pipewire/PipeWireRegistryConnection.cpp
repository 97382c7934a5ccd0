/*
 * Opens a PipeWire connection with a loop thread of its own and lets the caller listen to the
 * registry, next to two helpers that read property dictionaries. open() blocks until the daemon
 * has answered two round trips; the core callbacks on the loop thread end each wait by setting
 * synced_ or error_ and signalling. Those fields are shared under the loop's lock. The destructor
 * stops the thread first and then releases whatever open() managed to create.
 */
#include "Velmora/platform/pipewire/PipeWireRegistryConnection.h"

#include <spa/utils/result.h>

#include <cerrno>
#include <mutex>

namespace velmora {
namespace {

Error pipeWireError(int code, std::string text) { return Error{"io.velmora.pipewire", code, std::move(text)}; }

} // namespace

// A null dictionary gives an empty map, a null value becomes an empty string, and the last of any
// repeated keys wins.
std::map<std::string, std::string> propertyMap(const spa_dict* dict)
{
    std::map<std::string, std::string> out;
    if (!dict) return out;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) { out[item->key] = item->value ? item->value : ""; }
    return out;
}

// A missing key and a key with an empty value look the same to the caller.
std::string propertyValue(const std::map<std::string, std::string>& props, const char* key)
{
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

void PipeWireRegistryConnection::onCoreDone(void* data, std::uint32_t id, int seq)
{
    auto* self = static_cast<PipeWireRegistryConnection*>(data);
    // Only the answer to the latest sync counts; a late one from an earlier round trip must not
    // end the current wait.
    if (id == PW_ID_CORE && seq == self->pendingSeq_) {
        self->synced_ = true;
        pw_thread_loop_signal(self->loop, false);
    }
}

void PipeWireRegistryConnection::onCoreError(void* data, std::uint32_t id, int, int res, const char* message)
{
    auto* self = static_cast<PipeWireRegistryConnection*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        // The text is never left empty, because a non-empty error_ is what marks the connection as
        // lost.
        self->error_ = message && *message ? message : "connection lost";
        pw_thread_loop_signal(self->loop, false);
    }
}

// `events` must outlive the connection, since the library keeps the pointer. On failure the
// members made so far stay set for the destructor to release.
Result<void> PipeWireRegistryConnection::open(const char* threadName, const pw_registry_events& events, void* owner)
{
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = onCoreDone;
        e.error = onCoreError;
        return e;
    }();
    loop = pw_thread_loop_new(threadName, nullptr);
    if (!loop) return pipeWireError(1, "Cannot create the PipeWire loop");
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context) return pipeWireError(1, "Cannot create the PipeWire context");
    if (pw_thread_loop_start(loop) < 0) return pipeWireError(1, "Cannot start the PipeWire loop");
    // The loop thread is running from here on, so the core and registry are touched only with its
    // lock held.
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    if (!core) {
        // Read before unlocking, which could change errno.
        const std::string why = spa_strerror(-errno);
        pw_thread_loop_unlock(loop);
        return pipeWireError(2, "Cannot connect to PipeWire: " + why);
    }
    pw_core_add_listener(core, &coreListener_, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry) pw_registry_add_listener(registry, &registryListener_, &events, owner);
    // The first round trip brings the existing globals; the second brings the replies to requests
    // the caller's callbacks made while handling them.
    const bool answered = registry && roundtripLocked() && roundtripLocked();
    pw_thread_loop_unlock(loop);
    if (!answered) return pipeWireError(2, "PipeWire did not answer: " + error_);
    return {};
}

// Needs the loop's lock, which the timed wait gives up while it sleeps so that the callbacks can
// run. Holding it also ensures pendingSeq_ is stored before onCoreDone() can compare it.
bool PipeWireRegistryConnection::roundtripLocked()
{
    if (!error_.empty()) return false;
    synced_ = false;
    pendingSeq_ = pw_core_sync(core, PW_ID_CORE, pendingSeq_);
    // Checked again after each wake-up, as a signal may not be meant for this wait.
    while (!synced_ && error_.empty()) {
        if (pw_thread_loop_timed_wait(loop, 5) != 0) return false; // seconds
    }
    return synced_;
}

void PipeWireRegistryConnection::bindDefaultMetadata(std::uint32_t id, const std::map<std::string, std::string>& props,
                                                     const pw_metadata_events& events, void* owner)
{
    // The first metadata object named "default" is kept; later ones and other names are ignored.
    if (metadata || propertyValue(props, PW_KEY_METADATA_NAME) != "default") return;
    metadata = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata) pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata), &metadataListener_, &events, owner);
}

// Joins the loop thread, so it must not be called from that thread or with the loop's lock held.
void PipeWireRegistryConnection::stopLoop()
{
    if (loop) pw_thread_loop_stop(loop);
}

PipeWireRegistryConnection::~PipeWireRegistryConnection()
{
    // With the thread gone, no callback can run during the teardown and no lock is needed. Proxies
    // go before their core, the core before its context, and the loop last, since the others are
    // built on it.
    stopLoop();
    if (metadata) {
        spa_hook_remove(&metadataListener_);
        pw_proxy_destroy(metadata);
    }
    if (registry) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
}

} // namespace velmora
