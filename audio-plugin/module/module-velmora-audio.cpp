// libpipewire-module-velmora-audio: the virtual microphone inside the user's PipeWire. Loaded
// from a pipewire.conf.d snippet (installed by velmora-av-audio-helper), it publishes the
// Audio/Source node "Velmora Audio" and fills it from the shared audio ring on every cycle.
//
// The node drives its own 48 kHz clock: while it is the graph's driver a timer on the data
// loop starts each cycle at anchor + position / 48000 s, so the timeline never drifts from
// host time; while another driver runs the graph it simply follows. The ring is opened on the
// main loop, at load and then checked four times a second (opened while it cannot be, and
// followed to a new one when its creator has gone), and handed to the real-time thread through
// DeviceIOState::attachRing(); the process callback never opens, allocates or locks. The
// module only reads a ring that the helper or the app published; it never makes one.
#include "audio-helper/AudioRingMapping.h"
#include "audio-plugin/DeviceIOState.h"
#include "audio-plugin/PluginRing.h"
#include "audio-plugin/VelmoraAudioDevice.h"
#include "audio-plugin/module/VelmoraAudioFormat.h"

#include <pipewire/impl.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>

namespace {

using velmora::AudioRingMapping;
using velmora::DeviceIOState;
using velmora::VelmoraAudioDevice;

constexpr std::uint64_t ringCheckNanoseconds = 250'000'000;
constexpr std::uint32_t fallbackQuantum = 1024;

std::uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * SPA_NSEC_PER_SEC + static_cast<std::uint64_t>(now.tv_nsec);
}

struct Impl {
    pw_context* context = nullptr;
    pw_impl_module* module = nullptr;
    spa_hook moduleListener{};
    pw_core* core = nullptr;
    spa_hook coreListener{};
    spa_hook coreProxyListener{};
    bool disconnectCore = false;
    bool unloading = false; // main thread: the teardown has begun
    pw_loop* mainLoop = nullptr;
    pw_loop* dataLoop = nullptr;

    pw_stream* stream = nullptr;
    spa_hook streamListener{};

    DeviceIOState state;
    AudioRingMapping ring;           // main thread: the ring read, unmapped after the stream is gone
    AudioRingMapping nextRing;       // main thread: the ring being attached in its place
    spa_source* ringCheck = nullptr;  // main loop: opens the ring, and follows it to a new one
    std::uint64_t loggedSkipped = 0;  // main loop: the reader's counts as last logged
    std::uint64_t loggedLate = 0;

    // Set by the server on the main thread, read on the data thread.
    std::atomic<spa_io_clock*> clock{nullptr};
    std::atomic<spa_io_position*> position{nullptr};
    // Data thread only.
    spa_source* cycleTimer = nullptr;
    std::uint64_t anchorNs = 0;
    std::uint64_t cyclePosition = 0; // frames since the anchor at the start of the next cycle
    bool ticking = false;
};

int doAttachRing(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto* impl = static_cast<Impl*>(data);
    impl->state.attachRing(impl->nextRing.bytes());
    return 0;
}

// Main loop: opens the ring when it is not yet, and follows the path to a new one when the
// ring's creator has gone and another party published a fresh ring there.
void checkRing(Impl* impl) {
    auto path = AudioRingMapping::defaultPath();
    if (!path) {
        pw_log_debug("velmora-audio: no ring folder: %s", path.error().message.c_str());
        return;
    }
    if (impl->ring.isMapped() && impl->ring.isPublishedAt(*path)) return;
    auto ring = velmora::PluginRing::openRing(*path);
    if (!ring) {
        pw_log_debug("velmora-audio: %s", ring.error().message.c_str());
        return;
    }
    // Swapped on the data thread between two cycles; the old mapping goes once it is done.
    impl->nextRing = std::move(*ring);
    pw_loop_invoke(impl->dataLoop, doAttachRing, 0, nullptr, 0, true, impl);
    std::swap(impl->ring, impl->nextRing);
    impl->nextRing = AudioRingMapping();
    pw_log_info("velmora-audio: reading %s", path->c_str());
}

// Main loop: what the reader dropped on purpose since the last check goes to the log (the
// real-time thread only counts it in the ring; a writer's reset zeroes the counts).
void logDropped(Impl* impl) {
    if (!impl->ring.isMapped()) return;
    auto& header = impl->ring.header();
    const std::uint64_t skipped = velmora::ringLoad(header.skippedFrames);
    const std::uint64_t late = velmora::ringLoad(header.lateFrames);
    if (skipped > impl->loggedSkipped) {
        pw_log_info("velmora-audio: passed over %llu buffered frames at a start or a reset (%llu in all)",
                    static_cast<unsigned long long>(skipped - impl->loggedSkipped), static_cast<unsigned long long>(skipped));
    }
    if (late > impl->loggedLate) {
        pw_log_info("velmora-audio: served %llu frames asked for late as silence (%llu in all)",
                    static_cast<unsigned long long>(late - impl->loggedLate), static_cast<unsigned long long>(late));
    }
    impl->loggedSkipped = skipped;
    impl->loggedLate = late;
}

void onRingCheck(void* data, std::uint64_t) {
    auto* impl = static_cast<Impl*>(data);
    checkRing(impl);
    logDropped(impl);
}

// The module unloads itself on the next turn of the main loop; never once its teardown has begun.
// The teardown may let that loop run (a helper unloading it from another thread waits for the
// loop with the loop's lock released), and an unload scheduled then would run a second one there.
void unloadLater(Impl* impl) {
    if (!impl->unloading) pw_impl_module_schedule_destroy(impl->module);
}

void armCycleTimer(Impl* impl, std::uint64_t atNs) {
    if (impl->cycleTimer == nullptr) return; // removed: the stream is closing
    timespec value{static_cast<time_t>(atNs / SPA_NSEC_PER_SEC), static_cast<long>(atNs % SPA_NSEC_PER_SEC)};
    pw_loop_update_timer(impl->dataLoop, impl->cycleTimer, &value, nullptr, true);
}

// Data thread: one cycle of the node's own clock.
void onCycle(void* data, std::uint64_t) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->ticking) return;
    std::uint64_t duration = fallbackQuantum;
    std::uint64_t rate = VelmoraAudioDevice::sampleRate;
    if (spa_io_position* position = impl->position.load(std::memory_order_acquire)) {
        duration = position->clock.duration ? position->clock.duration : fallbackQuantum;
        rate = position->clock.rate.denom ? position->clock.rate.denom : rate;
    }
    const std::uint64_t start = impl->cyclePosition;
    const std::uint64_t startNs = impl->anchorNs + start * SPA_NSEC_PER_SEC / rate;
    impl->cyclePosition += duration;
    const std::uint64_t nextNs = impl->anchorNs + impl->cyclePosition * SPA_NSEC_PER_SEC / rate;
    if (pw_stream_is_driving(impl->stream)) {
        if (spa_io_clock* clock = impl->clock.load(std::memory_order_acquire)) {
            clock->nsec = startNs;
            clock->rate = SPA_FRACTION(1, static_cast<std::uint32_t>(rate));
            clock->position = start;
            clock->duration = duration;
            clock->delay = 0;
            clock->rate_diff = 1.0;
            clock->next_nsec = nextNs;
        }
        pw_stream_trigger_process(impl->stream);
    }
    armCycleTimer(impl, nextNs);
}

int doStart(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto* impl = static_cast<Impl*>(data);
    const std::uint64_t now = monotonicNow();
    impl->state.startIO(now);
    impl->anchorNs = impl->state.anchorHostTime();
    impl->cyclePosition = 0;
    impl->ticking = true;
    armCycleTimer(impl, now);
    return 0;
}

int doStop(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->ticking) impl->state.stopIO();
    impl->ticking = false;
    armCycleTimer(impl, 0); // disarms
    return 0;
}

int doAddTimer(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto* impl = static_cast<Impl*>(data);
    impl->cycleTimer = pw_loop_add_timer(impl->dataLoop, onCycle, impl);
    return 0;
}

int doRemoveTimer(spa_loop*, bool, std::uint32_t, const void*, size_t, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->cycleTimer != nullptr) pw_loop_destroy_source(impl->dataLoop, impl->cycleTimer);
    impl->cycleTimer = nullptr;
    return 0;
}

int doNothing(spa_loop*, bool, std::uint32_t, const void*, size_t, void*) { return 0; }

// Data thread: the stream wants a buffer for this cycle.
void onProcess(void* data) {
    auto* impl = static_cast<Impl*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(impl->stream);
    if (buffer == nullptr) return;
    spa_data& block = buffer->buffer->datas[0];
    if (block.data == nullptr) {
        pw_stream_queue_buffer(impl->stream, buffer);
        return;
    }
    constexpr std::uint32_t frameBytes = velmora::AudioRingHeader::frameBytes;
    std::uint32_t frames = block.maxsize / frameBytes;
    if (buffer->requested != 0) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(buffer->requested));
    std::optional<double> sampleTime;
    if (spa_io_position* position = impl->position.load(std::memory_order_acquire)) {
        sampleTime = static_cast<double>(position->clock.position);
    }
    impl->state.readInput(static_cast<std::byte*>(block.data), frames, sampleTime);
    block.chunk->offset = 0;
    block.chunk->stride = frameBytes;
    block.chunk->size = frames * frameBytes;
    buffer->size = frames;
    pw_stream_queue_buffer(impl->stream, buffer);
}

void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
    auto* impl = static_cast<Impl*>(data);
    if (id == SPA_IO_Clock) {
        impl->clock.store((area && size >= sizeof(spa_io_clock)) ? static_cast<spa_io_clock*>(area) : nullptr,
                          std::memory_order_release);
    }
    if (id == SPA_IO_Position) {
        impl->position.store((area && size >= sizeof(spa_io_position)) ? static_cast<spa_io_position*>(area) : nullptr,
                             std::memory_order_release);
    }
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* impl = static_cast<Impl*>(data);
    switch (state) {
    case PW_STREAM_STATE_STREAMING:
        pw_loop_invoke(impl->dataLoop, doStart, 0, nullptr, 0, true, impl);
        break;
    case PW_STREAM_STATE_PAUSED:
        pw_loop_invoke(impl->dataLoop, doStop, 0, nullptr, 0, true, impl);
        break;
    case PW_STREAM_STATE_ERROR:
        pw_log_error("velmora-audio: stream error: %s", error ? error : "unknown");
        unloadLater(impl);
        break;
    case PW_STREAM_STATE_UNCONNECTED:
        unloadLater(impl);
        break;
    default:
        break;
    }
}

void onStreamDestroy(void* data) {
    auto* impl = static_cast<Impl*>(data);
    spa_hook_remove(&impl->streamListener);
    impl->stream = nullptr;
}

const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.destroy = onStreamDestroy;
    events.state_changed = onStateChanged;
    events.io_changed = onIoChanged;
    events.process = onProcess;
    return events;
}();

// libpipewire queues calls that hold the stream onto the main loop (the end of a cycle this node
// triggered, among others), and destroying the stream does not take them back: one run after it
// reads freed memory. So the stream is stopped first (its node leaves the data thread, which
// queues nothing for it after), then the main loop runs what it already holds (a blocking
// invoke runs the queue before its own call: in place on the loop's thread, or on the loop's
// thread while a caller holding a thread loop's lock waits with the lock released), and only
// then do the listener and the stream go.
void destroyStream(Impl* impl) {
    pw_stream* stream = impl->stream;
    if (stream == nullptr) return;
    pw_stream_disconnect(stream);
    pw_loop_invoke(impl->mainLoop, doNothing, 0, nullptr, 0, true, impl);
    spa_hook_remove(&impl->streamListener);
    impl->stream = nullptr;
    pw_stream_destroy(stream); // no process callback after this
}

void destroyImpl(Impl* impl) {
    impl->unloading = true;
    // An unload scheduled before this one (the connection lost, say) would run the same way.
    pw_work_queue_cancel(pw_context_get_work_queue(impl->context), impl->module, SPA_ID_INVALID);
    // The cycles end first: the timer is removed on the data thread itself, so once this returns
    // no cycle is under way and none starts again to read the stream.
    if (impl->cycleTimer != nullptr) pw_loop_invoke(impl->dataLoop, doRemoveTimer, 0, nullptr, 0, true, impl);
    destroyStream(impl);
    if (impl->ringCheck != nullptr) pw_loop_destroy_source(impl->mainLoop, impl->ringCheck);
    impl->state.attachRing(nullptr);
    if (impl->core != nullptr) {
        spa_hook_remove(&impl->coreListener);
        spa_hook_remove(&impl->coreProxyListener);
        if (impl->disconnectCore) pw_core_disconnect(impl->core);
    }
    delete impl;
}

void onModuleDestroy(void* data) {
    auto* impl = static_cast<Impl*>(data);
    spa_hook_remove(&impl->moduleListener);
    destroyImpl(impl);
}

const pw_impl_module_events moduleEvents = [] {
    pw_impl_module_events events{};
    events.version = PW_VERSION_IMPL_MODULE_EVENTS;
    events.destroy = onModuleDestroy;
    return events;
}();

void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* impl = static_cast<Impl*>(data);
    pw_log_error("velmora-audio: error id:%u res:%d (%s): %s", id, res, spa_strerror(res), message);
    if (id == PW_ID_CORE && res == -EPIPE) unloadLater(impl);
}

// The core goes first when the audio server shuts down: forget it, then unload.
void onCoreDestroy(void* data) {
    auto* impl = static_cast<Impl*>(data);
    spa_hook_remove(&impl->coreListener);
    spa_hook_remove(&impl->coreProxyListener);
    impl->core = nullptr;
    unloadLater(impl);
}

const pw_proxy_events coreProxyEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.destroy = onCoreDestroy;
    return events;
}();

const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = onCoreError;
    return events;
}();

int createStream(Impl* impl) {
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    for (const auto& [key, value] : VelmoraAudioDevice::nodeProperties) {
        pw_properties_set(props, std::string(key).c_str(), std::string(value).c_str());
    }
    pw_properties_set(props, PW_KEY_NODE_DRIVER, "true");
    pw_properties_set(props, PW_KEY_PRIORITY_DRIVER, "1000");
    impl->stream = pw_stream_new(impl->core, std::string(VelmoraAudioDevice::name).c_str(), props);
    if (impl->stream == nullptr) return -errno;
    pw_stream_add_listener(impl->stream, &impl->streamListener, &streamEvents, impl);

    spa_audio_info_raw info = velmora::velmoraAudioFormat();
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    return pw_stream_connect(impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                                          PW_STREAM_FLAG_RT_PROCESS),
                             params, 1);
}

} // namespace

extern "C" SPA_EXPORT int pipewire__module_init(pw_impl_module* module, const char* /*args*/) {
    auto* impl = new (std::nothrow) Impl();
    if (impl == nullptr) return -ENOMEM;
    impl->module = module;
    impl->context = pw_impl_module_get_context(module);
    impl->mainLoop = pw_context_get_main_loop(impl->context);
    impl->dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(impl->context));

    static const spa_dict_item moduleInfo[] = {
        {PW_KEY_MODULE_AUTHOR, "Velmora"},
        {PW_KEY_MODULE_DESCRIPTION, "Velmora Audio: the virtual microphone fed by the Velmora AV audio ring"},
    };
    const spa_dict moduleDict = SPA_DICT_INIT_ARRAY(moduleInfo);
    pw_impl_module_update_properties(module, &moduleDict);

    // Inside the audio server the module uses the server's own core; in a client process it
    // connects to the server.
    impl->core = static_cast<pw_core*>(pw_context_get_object(impl->context, PW_TYPE_INTERFACE_Core));
    if (impl->core == nullptr) {
        impl->core = pw_context_connect(impl->context, nullptr, 0);
        impl->disconnectCore = true;
    }
    if (impl->core == nullptr) {
        const int res = -errno;
        delete impl;
        return res;
    }
    pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(impl->core), &impl->coreProxyListener, &coreProxyEvents, impl);
    pw_core_add_listener(impl->core, &impl->coreListener, &coreEvents, impl);

    pw_loop_invoke(impl->dataLoop, doAddTimer, 0, nullptr, 0, true, impl);
    checkRing(impl);
    impl->ringCheck = pw_loop_add_timer(impl->mainLoop, onRingCheck, impl);
    timespec every{0, static_cast<long>(ringCheckNanoseconds)};
    pw_loop_update_timer(impl->mainLoop, impl->ringCheck, &every, &every, false);

    const int res = createStream(impl);
    if (res < 0) {
        destroyImpl(impl);
        return res;
    }
    pw_impl_module_add_listener(module, &impl->moduleListener, &moduleEvents, impl);
    return 0;
}
