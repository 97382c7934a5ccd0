/*
 * Makes a named PipeWire node appear in or vanish from the running session, and reports whether
 * the server really shows that state. show() and hide() run on the caller's thread: they take the
 * loop's lock, open a short-lived Watch connection and sleep until events on the loop's thread
 * change its flags or the time runs out. A module loaded by show() lives in this object's own
 * context, so it stays after the call returns and goes with hide(), the destructor or the server.
 */
#include "audio-helper/pipewire/PipeWireSessionDevice.h"

#include <pipewire/impl.h>
#include <pipewire/pipewire.h>

#include <mutex>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

// Shared by all objects of the process, so the library is initialised once however many are made.
std::once_flag initOnce;

} // namespace

// Owns the loop, the context and any module loaded into it. Everything here except start() and
// stop() is touched with the loop's lock held or on the loop's thread.
struct PipeWireSessionDevice::Impl {
    std::string nodeName;
    std::chrono::milliseconds wait;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_impl_module* module = nullptr; // what show() loaded; the loop's lock guards it

    // Runs on the first show() or hide() and does nothing afterwards. A failure is undone through
    // stop(), which leaves loop null, so the next call tries again from the beginning.
    bool start()
    {
        if (loop) return true;
        std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
        loop = pw_thread_loop_new("velmora-audio-session", nullptr);
        if (!loop) return false;
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context || pw_thread_loop_start(loop) < 0) {
            stop();
            return false;
        }
        return true;
    }

    // The order matters: the thread ends first so that no event runs during the teardown, and the
    // loop is freed last because the context is built on it. Call it without the loop's lock,
    // since stopping waits for the thread to finish. It copes with a half-finished start().
    void stop()
    {
        if (loop) pw_thread_loop_stop(loop);
        if (context) {
            pw_context_destroy(context); // unloads a module still loaded
            context = nullptr;
            module = nullptr;
        }
        if (loop) {
            pw_thread_loop_destroy(loop);
            loop = nullptr;
        }
    }

    // A connection that watches the server's nodes for ours. The loop's lock is held.
    struct Watch {
        Impl* self = nullptr;
        pw_core* core = nullptr;
        pw_registry* registry = nullptr;
        spa_hook coreListener{};
        spa_hook registryListener{};
        // The sequence number of the sync request, which its answer repeats.
        int pending = -1;
        bool synced = false; // the server has told every node it had when asked
        bool failed = false;
        bool found = false;
        std::uint32_t nodeID = SPA_ID_INVALID;
        std::string moduleName;          // when set: the server's modules of that name are noted
        std::vector<std::uint32_t> modules; // their global ids

        // The sync is sent after the registry request, and the server answers in order, so its
        // reply comes once the existing objects have been announced. Until then, found being false
        // proves nothing. The caller's lock keeps events from arriving while the members are still
        // being set.
        explicit Watch(Impl* impl) : self(impl)
        {
            core = pw_context_connect(self->context, nullptr, 0);
            if (!core) {
                failed = true;
                return;
            }
            pw_core_add_listener(core, &coreListener, &coreEvents(), this);
            registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
            pw_registry_add_listener(registry, &registryListener, &registryEvents(), this);
            pending = pw_core_sync(core, PW_ID_CORE, 0);
        }
        ~Watch()
        {
            if (!core) return;
            // The hooks are members of this object, so they leave the listener lists before it
            // dies; the registry proxy goes before the connection that carries it.
            spa_hook_remove(&registryListener);
            spa_hook_remove(&coreListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            pw_core_disconnect(core);
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        /// Waits on the loop until `done` holds, the connection fails or `deadline` passes.
        template <typename Done>
        void waitFor(Done done, std::chrono::steady_clock::time_point deadline)
        {
            // A wake-up does not say what changed, so the condition is tested again each time. The
            // timed wait gives up the lock while it sleeps, which is what lets the loop's thread
            // deliver events.
            while (!done() && !failed && std::chrono::steady_clock::now() < deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
                timespec until;
                // The wait wants an absolute time on the loop's clock, so the time left is
                // converted anew each round.
                pw_thread_loop_get_time(self->loop, &until, std::int64_t(left.count()));
                pw_thread_loop_timed_wait_full(self->loop, &until);
            }
        }

        static const pw_core_events& coreEvents()
        {
            // Static because the listener keeps a pointer to the table rather than a copy.
            static const pw_core_events table = [] {
                pw_core_events events{};
                events.version = PW_VERSION_CORE_EVENTS;
                events.done = [](void* data, std::uint32_t id, int seq) {
                    auto* watch = static_cast<Watch*>(data);
                    if (id == PW_ID_CORE && seq == watch->pending) {
                        watch->synced = true;
                        pw_thread_loop_signal(watch->self->loop, false);
                    }
                };
                events.error = [](void* data, std::uint32_t id, int, int, const char*) {
                    auto* watch = static_cast<Watch*>(data);
                    // Only an error on the core itself ends the watch; errors on other objects
                    // leave it waiting.
                    if (id == PW_ID_CORE) {
                        watch->failed = true;
                        pw_thread_loop_signal(watch->self->loop, false);
                    }
                };
                return events;
            }();
            return table;
        }
        static const pw_registry_events& registryEvents()
        {
            static const pw_registry_events table = [] {
                pw_registry_events events{};
                events.version = PW_VERSION_REGISTRY_EVENTS;
                events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                                   const spa_dict* props) {
                    auto* watch = static_cast<Watch*>(data);
                    if (!props) return;
                    if (std::string_view(type) == PW_TYPE_INTERFACE_Module && !watch->moduleName.empty()) {
                        const char* name = spa_dict_lookup(props, PW_KEY_MODULE_NAME);
                        if (name && watch->moduleName == name) watch->modules.push_back(id);
                        return;
                    }
                    if (std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
                    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
                    if (name && watch->self->nodeName == name) {
                        watch->found = true;
                        watch->nodeID = id;
                        pw_thread_loop_signal(watch->self->loop, false);
                    }
                };
                events.global_remove = [](void* data, std::uint32_t id) {
                    auto* watch = static_cast<Watch*>(data);
                    // A removal carries only an id, so the node is recognised by the one noted
                    // when it was announced.
                    if (!watch->found || id != watch->nodeID) return;
                    watch->found = false;
                    pw_thread_loop_signal(watch->self->loop, false);
                };
                return events;
            }();
            return table;
        }
    };

    // One hook is enough because show() loads a module only while none is loaded.
    spa_hook moduleListener{};
    static const pw_impl_module_events& moduleEvents()
    {
        static const pw_impl_module_events table = [] {
            pw_impl_module_events events{};
            events.version = PW_VERSION_IMPL_MODULE_EVENTS;
            // The module unloads itself when the server goes (a restart loads the server's own copy).
            events.destroy = [](void* data) {
                auto* self = static_cast<Impl*>(data);
                // Unhooked here so that the same hook can be added again for a later load.
                spa_hook_remove(&self->moduleListener);
                self->module = nullptr;
            };
            return events;
        }();
        return table;
    }
};

PipeWireSessionDevice::PipeWireSessionDevice(std::string nodeName, std::chrono::milliseconds wait)
    : impl_(std::make_unique<Impl>())
{
    impl_->nodeName = std::move(nodeName);
    impl_->wait = wait;
}

PipeWireSessionDevice::~PipeWireSessionDevice() { impl_->stop(); }

bool PipeWireSessionDevice::show(const std::string& moduleName)
{
    if (!impl_->start()) return false;
    pw_thread_loop_lock(impl_->loop);
    bool shown = false;
    {
        // The inner scope ends the watch while the lock is still held, as its destructor changes
        // objects the loop's thread uses.
        Impl::Watch watch(impl_.get());
        // One deadline covers both waits: of 2000 ms, a sync that took 300 leaves 1700 for the
        // node to appear.
        const auto deadline = std::chrono::steady_clock::now() + impl_->wait;
        watch.waitFor([&] { return watch.synced; }, deadline);
        // A node already present, from whichever process, is enough, and a module this object
        // still holds is not loaded twice.
        if (watch.synced && !watch.found && !impl_->module) {
            // Not there: the server started before the install and has not loaded the module.
            impl_->module = pw_context_load_module(impl_->context, moduleName.c_str(), nullptr, nullptr);
            // If loading fails, module stays null and the wait below ends at once, so show()
            // answers false without using up the time.
            if (impl_->module) {
                pw_impl_module_add_listener(impl_->module, &impl_->moduleListener, &Impl::moduleEvents(), impl_.get());
            }
            // The module publishes its node on a connection of its own: wait until the server has it.
            watch.waitFor([&] { return watch.found || !impl_->module; }, deadline);
        }
        shown = watch.synced && watch.found;
    }
    pw_thread_loop_unlock(impl_->loop);
    return shown;
}

bool PipeWireSessionDevice::hide(const std::string& moduleName)
{
    if (!impl_->start()) return false;
    pw_thread_loop_lock(impl_->loop);
    // Our own copy goes first. The server may still list its node for a moment, which the wait for
    // its removal below covers.
    if (impl_->module) pw_impl_module_destroy(impl_->module); // its destroy event clears it
    bool gone = false;
    {
        Impl::Watch watch(impl_.get());
        // Still in time although the connection is already open: the lock has not been released
        // since, so no announcement has been handled yet.
        watch.moduleName = moduleName;
        const auto deadline = std::chrono::steady_clock::now() + impl_->wait;
        watch.waitFor([&] { return watch.synced; }, deadline);
        // The server's own copy (loaded from the snippet at its start) goes too, where the
        // server lets this client destroy the module; then the node leaves with it.
        if (watch.synced && watch.found) {
            // These are only requests. If the server refuses them, the node stays, the wait runs
            // to the deadline and the answer is false.
            for (const auto id : watch.modules) pw_registry_destroy(watch.registry, id);
            watch.waitFor([&] { return !watch.found; }, deadline);
        }
        // With no server to reach (PipeWire not running), nothing runs the device.
        gone = !watch.core || (watch.synced && !watch.failed && !watch.found);
    }
    pw_thread_loop_unlock(impl_->loop);
    return gone;
}

} // namespace velmora
