/*
 * Opens the native client core on first use and turns its single C callback into handlers per
 * request and per object. Requests go out as protobuf bytes and are answered at once by the same
 * call; what happens later enters through received(), which parses it for dispatch(). There an
 * event with an async id goes to the one-shot handler left by expect(), and a room or stream event
 * to the handler left by addHandler(). One mutex guards this routing and is released before a
 * handler runs, so a handler may register others.
 */
#include "Velmora/platform/livekit/LiveKitCore.h"

#include "base/Log.h"

#include "ffi.pb.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

namespace velmora {

namespace {

using Callback = void (*)(const std::uint8_t*, std::size_t);
using InitializeFn = void (*)(Callback, bool, const char*, const char*);
using RequestFn = std::uint64_t (*)(const std::uint8_t*, std::size_t, const std::uint8_t**, std::size_t*);
using DropFn = bool (*)(std::uint64_t);

// A variable that is set but empty counts as unset and gives the fallback.
std::string pathFrom(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

// The async id a callback event carries, or 0.
std::uint64_t asyncIdOf(const livekit::proto::FfiEvent& e)
{
    using E = livekit::proto::FfiEvent;
    // A reply kind missing here yields 0: dispatch() would then try it as a handle event, and the
    // handler given to expect() would not run.
    switch (e.message_case()) {
    case E::kConnect: return e.connect().async_id();
    case E::kDisconnect: return e.disconnect().async_id();
    case E::kPublishTrack: return e.publish_track().async_id();
    case E::kUnpublishTrack: return e.unpublish_track().async_id();
    case E::kCaptureAudioFrame: return e.capture_audio_frame().async_id();
    case E::kDispose: return e.dispose().async_id();
    default: return 0;
    }
}

// The handle a stream or room event belongs to, or 0.
std::uint64_t handleOf(const livekit::proto::FfiEvent& e)
{
    using E = livekit::proto::FfiEvent;
    switch (e.message_case()) {
    case E::kRoomEvent: return e.room_event().room_handle();
    case E::kAudioStreamEvent: return e.audio_stream_event().stream_handle();
    case E::kVideoStreamEvent: return e.video_stream_event().stream_handle();
    default: return 0;
    }
}

} // namespace

// The two entry points are filled in before the core can deliver an event and stay unchanged, so
// they are read without the mutex.
struct LiveKitCore::State {
    RequestFn request = nullptr;
    DropFn drop = nullptr;
    // nextAsyncID() increments before it returns, so the first id handed out is 1,000,000,001; 0
    // stays free to mean "no id".
    std::atomic<std::uint64_t> nextAsync{1'000'000'000ull};
    std::mutex mutex; // guards the maps below and `running`
    std::condition_variable idle;
    std::map<std::uint64_t, Handler> expected;
    std::map<std::uint64_t, livekit::proto::FfiEvent> early; // callbacks that came before expect()
    // Shared, so that a handler erased or replaced during a call lives until that call ends.
    std::map<std::uint64_t, std::shared_ptr<Handler>> handlers;
    std::map<std::uint64_t, int> running; // handle -> calls in progress
};

namespace {
LiveKitCore* instance = nullptr;
}

LiveKitCore* LiveKitCore::shared(std::string* problem)
{
    static std::string failure;
    static std::once_flag once;
    // Loading is tried once per process; after a failure, later calls return null with the same
    // stored reason.
    std::call_once(once, [] {
        const std::string stubs = pathFrom("VELMORA_NAPI_STUBS", VELMORA_NAPI_STUBS_DEFAULT);
        const std::string library = pathFrom("VELMORA_LIVEKIT_FFI", VELMORA_LIVEKIT_FFI_DEFAULT);
        if (!dlopen(stubs.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            failure = std::string("Node-API stand-ins: ") + dlerror();
            return;
        }
        void* core = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!core) {
            failure = std::string("client core: ") + dlerror();
            return;
        }
        auto initialize = reinterpret_cast<InitializeFn>(dlsym(core, "livekit_ffi_initialize"));
        auto request = reinterpret_cast<RequestFn>(dlsym(core, "livekit_ffi_request"));
        auto drop = reinterpret_cast<DropFn>(dlsym(core, "livekit_ffi_drop_handle"));
        if (!initialize || !request || !drop) {
            failure = "client core: the FFI entry points are missing";
            return;
        }
        auto* created = new LiveKitCore(); // lives as long as the process: the core calls back into it
        created->state_ = std::make_shared<State>();
        created->state_->request = request;
        created->state_->drop = drop;
        // Set before initialize(), because received() discards whatever arrives while this is
        // null.
        instance = created;
        initialize(&LiveKitCore::received, false, "cpp", "velmora");
        log::line("[return] LiveKit client core loaded");
    });
    if (!instance && problem) *problem = failure;
    return instance;
}

void LiveKitCore::received(const std::uint8_t* data, std::size_t size)
{
    if (!instance) return;
    livekit::proto::FfiEvent event;
    if (!event.ParsePartialFromArray(data, int(size))) return;
    instance->dispatch(event);
}

void LiveKitCore::dispatch(const livekit::proto::FfiEvent& event)
{
    auto& s = *state_;
    if (event.message_case() == livekit::proto::FfiEvent::kLogs || event.message_case() == livekit::proto::FfiEvent::kPanic) {
        if (event.has_panic()) log::error("[return] LiveKit client core panic: " + event.panic().message());
        return;
    }
    if (const auto id = asyncIdOf(event)) {
        Handler handler;
        {
            std::lock_guard lock(s.mutex);
            auto it = s.expected.find(id);
            if (it == s.expected.end()) {
                s.early.emplace(id, event);
                return;
            }
            // Taken out of the map under the lock, so it runs only once, and called after the lock
            // is released.
            handler = std::move(it->second);
            s.expected.erase(it);
        }
        handler(event);
        return;
    }
    const auto handle = handleOf(event);
    if (!handle) return;
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(s.mutex);
        auto it = s.handlers.find(handle);
        if (it == s.handlers.end()) return;
        handler = it->second;
        // Counted under the same lock as the lookup: removeHandler() either erases the handler
        // before it is found, or sees this call and waits for it.
        ++s.running[handle];
    }
    (*handler)(event);
    {
        std::lock_guard lock(s.mutex);
        if (--s.running[handle] == 0) s.running.erase(handle);
    }
    // Waiters for different handles share this condition, so all are woken and each checks its own
    // handle.
    s.idle.notify_all();
}

bool LiveKitCore::request(const livekit::proto::FfiRequest& request, livekit::proto::FfiResponse& response,
                          std::string* error)
{
    const std::string bytes = request.SerializePartialAsString();
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    const std::uint64_t handle =
        state_->request(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &data, &size);
    const bool ok = data && response.ParsePartialFromArray(data, int(size));
    // The response buffer belongs to the handle returned with it.
    if (handle) state_->drop(handle);
    if (!ok && error) *error = "the client core's response could not be read";
    return ok;
}

void LiveKitCore::dropHandle(std::uint64_t handle)
{
    if (handle) state_->drop(handle);
}

std::uint64_t LiveKitCore::nextAsyncID() { return ++state_->nextAsync; }

void LiveKitCore::expect(std::uint64_t asyncId, Handler handler)
{
    // The check and the registration share one lock with dispatch(), so a reply cannot slip
    // between them. For an early reply the handler runs here, on the caller's thread, before
    // expect() returns.
    std::optional<livekit::proto::FfiEvent> already;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->early.find(asyncId);
        if (it == state_->early.end()) {
            state_->expected[asyncId] = std::move(handler);
            return;
        }
        already = std::move(it->second);
        state_->early.erase(it);
    }
    handler(*already);
}

void LiveKitCore::addHandler(std::uint64_t handle, Handler handler)
{
    std::lock_guard lock(state_->mutex);
    state_->handlers[handle] = std::make_shared<Handler>(std::move(handler));
}

void LiveKitCore::removeHandler(std::uint64_t handle)
{
    // Erasing first keeps new calls from starting; the wait then outlasts those already counted. A
    // handler must not remove its own handle, since it would wait for itself, and the caller must
    // hold no lock that the handler takes.
    std::unique_lock lock(state_->mutex);
    state_->handlers.erase(handle);
    state_->idle.wait(lock, [&] { return !state_->running.count(handle); });
}

} // namespace velmora
