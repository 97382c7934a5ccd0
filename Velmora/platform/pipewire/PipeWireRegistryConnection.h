// Internal: a connection to the PipeWire daemon on a thread loop of its own with its registry
// listened to, and the "default" metadata object bound when the registry announces it. The
// capture provider's core and the audio-route monitor's state each are one, and add the
// objects they bind and what they learn from them.
//
// Threads: open() from the owner's thread; the registry and metadata events the owner gave run
// on the loop's thread; everything else with the loop's lock held (PipeWireLock). The owner's
// destructor calls stopLoop() before it destroys its own proxies; the connection's own objects
// go after the owner's (the base class is destroyed last).
#pragma once

#include "base/Error.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <map>
#include <string>

namespace velmora {

class PipeWireRegistryConnection {
public:
    PipeWireRegistryConnection() = default;
    ~PipeWireRegistryConnection();
    PipeWireRegistryConnection(const PipeWireRegistryConnection&) = delete;
    PipeWireRegistryConnection& operator=(const PipeWireRegistryConnection&) = delete;

    /// Starts the loop thread `threadName`, connects, listens to the registry with `events`
    /// (their data: `owner`) and waits for two round trips: the globals, then what binding them
    /// reported. Fails with the library's text.
    Result<void> open(const char* threadName, const pw_registry_events& events, void* owner);
    /// Waits (lock held) until the daemon has answered everything sent before; false on timeout
    /// (5 s) or once the connection is lost.
    bool roundtripLocked();
    /// From a registry event: binds the global `id` when it is the "default" metadata object
    /// and none is bound yet, listening with `events` (their data: `owner`).
    void bindDefaultMetadata(std::uint32_t id, const std::map<std::string, std::string>& props,
                             const pw_metadata_events& events, void* owner);
    /// Joins the loop thread: no event runs after it returns.
    void stopLoop();

    /// What the daemon said when the connection was lost; empty while it stands.
    const std::string& error() const { return error_; }

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_proxy* metadata = nullptr; // the "default" metadata, once bound

private:
    static void onCoreDone(void* data, std::uint32_t id, int seq);
    static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);

    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_hook metadataListener_{};
    // With the loop's lock held.
    int pendingSeq_ = -1;
    bool synced_ = false;
    std::string error_;
};

/// A property dictionary as a map (values never null).
std::map<std::string, std::string> propertyMap(const spa_dict* dict);
/// The value of `key`, or empty.
std::string propertyValue(const std::map<std::string, std::string>& props, const char* key);

} // namespace velmora
