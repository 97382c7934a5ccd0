// The process's one connection to the PipeWire daemon: one context, one core and one thread
// loop, with the registry listened to once and kept as a cache of the graph (nodes with their
// full properties and state, devices with their active output routes, the default sink and
// source, the "default" metadata). Capture, playback, the call audio, the monitor source, the
// audio route, the node directory and hot-plug all hang off it: a question about the graph is
// a read of the cache and never waits for the daemon; a change is an event.
//
// The program makes one with connect() and installs it (install()); the default factories of
// the platform layer use the installed one. Tests that want their own make their own.
//
// Threads: connect() from any thread (it waits, bounded, for the first enumeration); start()
// from any thread, the GUI thread among them (it never waits). read(),
// nodes() and connected() are thread-safe and take only the cache's mutex, which the loop
// thread holds for a copy at most: they answer at once even while the daemon hangs.
// Loop observers run on the loop thread once the daemon has answered everything a change
// brought (a new node arrives with its properties and formats); main-queue observers are
// posted to the main queue. Streams are made, connected and destroyed on core() on the loop
// thread (post()), in the order posted; the owner outlives them because each user holds it. Nothing the GUI thread calls takes the loop's lock: the loop thread holds it
// while a stream's callbacks run, a picture's conversion among them.
#pragma once

#include "Velmora/platform/MediaNodeDirectory.h"
#include "base/Error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_core;
struct spa_pod;

namespace velmora {

/// The active output route of one card device, as the device reports it.
struct PipeWireRoute {
    int device = -1; // the card's device index the route is active on
    std::string name;
    std::string portType;
};

/// The graph as the cache holds it.
struct PipeWireGraph {
    struct Node {
        std::uint32_t id = 0;
        std::string mediaClass;
        std::map<std::string, std::string> props; // the registry's, then the node's full set
        bool running = false;
        bool infoSeen = false;
        /// Video sources: the EnumFormat parameters as the node sent them (whole pods).
        std::vector<std::vector<std::uint8_t>> enumFormats;
        /// Video sources: the ids of the controls the node offers (PropInfo).
        std::vector<std::uint32_t> propertyIDs;
    };
    struct Device {
        std::uint32_t id = 0;
        std::map<std::string, std::string> props;
        std::vector<PipeWireRoute> outputRoutes; // Audio/Device only
    };
    std::map<std::uint32_t, Node> nodes;
    std::map<std::uint32_t, Device> devices;
    std::string defaultSink;   // node name, from "default.audio.sink"
    std::string defaultSource; // node name, from "default.audio.source"
    /// The "default" metadata's properties of the core (key -> value as sent).
    std::map<std::string, std::string> metadata;
    /// Counts the settled changes published so far.
    std::uint64_t generation = 0;

    /// The node named `name` (of `mediaClass` when not empty); null when there is none.
    const Node* nodeNamed(const std::string& name, const std::string& mediaClass = {}) const;
};

class PipeWireOwner {
public:
    using Observer = std::function<void()>;

    /// Connects to the daemon ($PIPEWIRE_REMOTE / $XDG_RUNTIME_DIR) and waits (at most 5 s)
    /// for the first enumeration. Fails with the library's text when no daemon answers.
    static Result<std::shared_ptr<PipeWireOwner>> connect();
    /// Starts connecting in the background and returns at once (a program's start-up: its
    /// window never waits for the daemon). Until the first enumeration the cache is empty and
    /// ready() false; streams posted meanwhile are made once the core exists. The first
    /// enumeration, or the failure (connected() false, error() saying why), is a settled change
    /// its observers hear. An error only when the loop itself cannot be made.
    static Result<std::shared_ptr<PipeWireOwner>> start();
    ~PipeWireOwner();
    PipeWireOwner(const PipeWireOwner&) = delete;
    PipeWireOwner& operator=(const PipeWireOwner&) = delete;

    /// Makes `owner` the process's (the program does, once, at start; null resets it at the
    /// end). A reconnection under way (see installed()) has ended when this returns: it waits
    /// for it, as long as a connect() at most.
    static void install(std::shared_ptr<PipeWireOwner> owner);
    /// The installed owner. With none installed, a new one is connected (waiting, bounded) and
    /// installed; null when no daemon answers. With the installed one's connection lost, it
    /// is returned at once (its cache is the last known graph, and it refuses streams) while a
    /// new connection is made on a thread of its own, which replaces it once the daemon answers.
    /// That thread is joined by install() and at exit: none runs on while the process ends.
    static std::shared_ptr<PipeWireOwner> installed();
    /// For a user left with `lost` (an owner whose connection went): the installed owner once
    /// a working connection has replaced it, else null, a reconnection then being started as
    /// installed() starts one. Never connects with none installed (the program's end), never
    /// waits for the daemon.
    static std::shared_ptr<PipeWireOwner> replacement(const std::shared_ptr<PipeWireOwner>& lost);

    /// Calls `reader` with the cache, under its mutex (keep it short; never call back in).
    void read(const std::function<void(const PipeWireGraph&)>& reader) const;
    /// The nodes of `mediaClass`, in id order, whose info has arrived.
    std::vector<MediaNodeSnapshot> nodes(const std::string& mediaClass) const;
    /// False once the daemon has dropped the connection (or a background connect failed).
    bool connected() const;
    /// True once the first enumeration has settled: the cache holds the graph.
    bool ready() const;
    /// What the daemon said when the connection was lost; empty while it stands.
    std::string error() const;

    /// Registers `observer` to run on the loop thread after each settled change (and once
    /// when the connection is lost). Returns the id for unobserve().
    std::uint64_t observe(Observer observer);
    /// Registers `observer` to be posted to the main queue after settled changes (coalesced:
    /// one post waits at a time).
    std::uint64_t observeOnMainQueue(Observer observer);
    /// No call of that observer starts after this returns, and none is under way (unless
    /// called from that observer). Waits only for an observer call under way, never for the
    /// loop's lock or the daemon. A main-queue observer: no call starts when this is called
    /// on the main thread.
    void unobserve(std::uint64_t id);

    /// Waits (at most `timeout`) until the owner has heard everything the daemon published
    /// before the call, and what it made of the work posted before it (a stream made or gone);
    /// false on timeout or a lost connection. For tools and tests: a question about the graph
    /// never needs it. Never from the loop thread, nor the GUI thread.
    bool settle(std::chrono::milliseconds timeout);

    /// The loop and core streams are made on (with the loop's lock held).
    pw_thread_loop* loop() const;
    pw_core* core() const;
    /// A second core on the owner's context and loop for a remote handed over as a file
    /// descriptor (the screen-cast portal's: the daemon limits what that client sees, so it
    /// cannot be the owner's core). Call with the loop's lock held; the core owns `fd` (closed
    /// on failure too); null on failure with errno set.
    pw_core* connectFd(int fd);
    /// Sets a parameter of node `id` through the owner's proxy, from the loop thread (the
    /// pod is copied; the caller never takes the loop's lock); false when the cache knows no
    /// such node.
    bool setNodeParam(std::uint32_t id, std::uint32_t paramID, const spa_pod* param);

    /// Runs `task` on the loop thread with the loop's lock held, in the order posted (at once
    /// when called there). Never takes the loop's lock on the caller's thread. Tasks still
    /// queued when the owner goes run as it goes, after the loop has stopped.
    void post(std::function<void()> task);

    struct Impl;

private:
    PipeWireOwner();
    static Result<std::shared_ptr<PipeWireOwner>> makeStarted();
    std::unique_ptr<Impl> impl_;
};

/// Initialises the PipeWire library once per process: the one place that calls pw_init.
void initPipeWireLibrary();

} // namespace velmora
