/*
 * Counts the cycles in which one named driver had not finished, taken from the reports of
 * PipeWire's profiler. The constructor connects on a thread loop of its own and listens to the
 * registry. A profiler announced there is bound, and its reports arrive on the loop thread, where
 * each cycle of that driver updates the owner's count and latest start time. Binding may happen
 * after the constructor has returned, so a count means something only once connected() is true.
 * The destructor drops the proxies and the connection under the loop's lock, then stops the
 * thread.
 */
#include "tests/support/pipewire/UnfinishedCycles.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <cstring>
#include <mutex>

namespace velmora::test {
namespace {

// A node's activation states, as the profiler reports them.
constexpr int triggered = 1, awake = 2;

struct Block {
    // Points into the parsed pod, not at a copy, so it is good only while the report is being
    // handled.
    const char* name = nullptr;
    int status = 0;
};

// Fields are read in the order the struct holds them, so those not kept must still be named to
// reach the status; a pod of another shape gives false.
bool parseBlock(const spa_pod* pod, Block& block)
{
    std::int32_t id = 0;
    std::int64_t previousSignal = 0, signal = 0, woke = 0, finish = 0;
    spa_fraction latency{};
    return spa_pod_parse_struct(pod, SPA_POD_Int(&id), SPA_POD_String(&block.name), SPA_POD_Long(&previousSignal),
                                SPA_POD_Long(&signal), SPA_POD_Long(&woke), SPA_POD_Long(&finish),
                                SPA_POD_Int(&block.status), SPA_POD_Fraction(&latency)) >= 0;
}

} // namespace

struct UnfinishedCycles::Impl {
    UnfinishedCycles* owner = nullptr;
    std::string driverName;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_proxy* profiler = nullptr;
    spa_hook profilerListener{};
    // Set on the loop thread and read through connected() from the caller's, hence atomic; it is
    // not cleared again.
    std::atomic<bool> bound{false};

    void onGlobal(std::uint32_t id, const char* type)
    {
        // Only the first profiler is bound: a second would reuse profilerListener while it is
        // still linked to the first.
        if (profiler || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0) return;
        profiler = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
        if (!profiler) return;
        // Static because the listener keeps a pointer to this table, not a copy.
        static const pw_profiler_events events = [] {
            pw_profiler_events e{};
            e.version = PW_VERSION_PROFILER_EVENTS;
            e.profile = [](void* data, const spa_pod* pod) { static_cast<Impl*>(data)->onProfile(pod); };
            return e;
        }();
        pw_proxy_add_object_listener(profiler, &profilerListener, &events, this);
        bound = true;
    }

    // One report: a struct of cycles, each an object with the clock, the driver's block and a
    // block per follower.
    void onProfile(const spa_pod* pod)
    {
        if (!spa_pod_is_struct(pod)) return;
        const void* cycles = SPA_POD_BODY_CONST(pod);
        for (auto* cycle = static_cast<const spa_pod*>(cycles); spa_pod_is_inside(cycles, SPA_POD_BODY_SIZE(pod), cycle);
             cycle = static_cast<const spa_pod*>(spa_pod_next(cycle))) {
            if (!spa_pod_is_object_type(cycle, SPA_TYPE_OBJECT_Profiler)) continue;
            // Judged only after the properties are read, so clock and driver block may come in
            // either order. Two cycles of our driver with starts 1000 and 2000 and statuses 2 and
            // 3 add 1 to unfinished_ and bring latest_ from 0 to 2000.
            bool ours = false, unfinished = false;
            std::uint64_t start = 0;
            const auto* object = reinterpret_cast<const spa_pod_object*>(cycle);
            for (const spa_pod_prop* prop = spa_pod_prop_first(&object->body);
                 spa_pod_prop_is_inside(&object->body, SPA_POD_BODY_SIZE(object), prop); prop = spa_pod_prop_next(prop)) {
                if (prop->key == SPA_PROFILER_clock) {
                    std::int32_t flags = 0, clockID = 0;
                    const char* clockName = nullptr;
                    std::int64_t nsec = 0;
                    if (spa_pod_parse_struct(&prop->value, SPA_POD_Int(&flags), SPA_POD_Int(&clockID),
                                             SPA_POD_String(&clockName), SPA_POD_Long(&nsec)) >= 0) {
                        start = std::uint64_t(nsec);
                    }
                    continue;
                }
                Block block;
                if (prop->key != SPA_PROFILER_driverBlock || !parseBlock(&prop->value, block)) continue;
                ours = block.name && driverName == block.name; // else another driver's graph
                unfinished = block.status == triggered || block.status == awake;
            }
            if (!ours) continue;
            if (unfinished) ++owner->unfinished_;
            // Finished cycles move this forward too; a clock that did not parse leaves start at 0,
            // which changes nothing.
            if (start > owner->latest_) owner->latest_ = start;
        }
    }
};

UnfinishedCycles::UnfinishedCycles(std::string driverName) : impl_(std::make_unique<Impl>())
{
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    impl_->owner = this;
    impl_->driverName = std::move(driverName);
    impl_->loop = pw_thread_loop_new("unfinished-cycles", nullptr);
    impl_->context = pw_context_new(pw_thread_loop_get_loop(impl_->loop), nullptr, 0);
    // The profiler's messages are an extension of the protocol, loaded on the client's side too.
    pw_context_load_module(impl_->context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
    pw_thread_loop_start(impl_->loop);
    // The loop thread already runs, so the lock keeps it from dispatching events until the
    // registry listener is in place.
    pw_thread_loop_lock(impl_->loop);
    impl_->core = pw_context_connect(impl_->context, nullptr, 0);
    if (impl_->core) {
        impl_->registry = pw_core_get_registry(impl_->core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict*) {
                static_cast<Impl*>(data)->onGlobal(id, type);
            };
            return e;
        }();
        pw_registry_add_listener(impl_->registry, &impl_->registryListener, &events, impl_.get());
    }
    pw_thread_loop_unlock(impl_->loop);
}

UnfinishedCycles::~UnfinishedCycles()
{
    pw_thread_loop_lock(impl_->loop);
    if (impl_->profiler) pw_proxy_destroy(impl_->profiler);
    if (impl_->registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(impl_->registry));
    if (impl_->core) pw_core_disconnect(impl_->core);
    // Released before the stop, which waits for the loop thread to end, and that thread needs the
    // lock to get there.
    pw_thread_loop_unlock(impl_->loop);
    pw_thread_loop_stop(impl_->loop);
    pw_context_destroy(impl_->context);
    pw_thread_loop_destroy(impl_->loop);
}

bool UnfinishedCycles::connected() const { return impl_->bound; }

} // namespace velmora::test
