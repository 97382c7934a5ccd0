#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

#include "base/Format.h"
#include "base/Log.h"
#include "base/Mutex.h"

#include <spa/utils/result.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace velmora {

// Shared by the user's side and the tasks on the loop thread; the tasks keep it alive.
struct PipeWireOwnedStream::State {
    std::string name;
    std::atomic<pw_stream*> stream{nullptr}; // set and cleared on the loop thread
    spa_hook listener{};                     // loop thread
    pw_stream_events userEvents{};
    void* userData = nullptr;
    bool ready = false;  // loop thread
    bool failed = false; // loop thread
    // Held around each user callback, status report and whileOpen(), and by close() to shut.
    mutable Mutex gate;
    bool open VELMORA_GUARDED_BY(gate) = true;
    StatusHandler status VELMORA_GUARDED_BY(gate);

    // Loop thread: the stream failed; told once, and never after it was ready.
    void fail(const std::string& why)
    {
        if (failed) return;
        failed = true;
        MutexLock lock(gate);
        if (!open) return; // closed: the stop itself reads as the node going
        if (!status) {
            log::error(strprintf("[PipeWire] stream %s failed (%s)", name.c_str(), why.c_str()));
        } else {
            status(why);
        }
    }

    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error)
    {
        auto* self = static_cast<State*>(data);
        switch (state) {
        case PW_STREAM_STATE_STREAMING:
            if (!self->ready && !self->failed) {
                self->ready = true;
                MutexLock lock(self->gate);
                if (self->open && self->status) self->status(std::nullopt);
            }
            break;
        case PW_STREAM_STATE_ERROR: self->fail(error && *error ? error : "error"); break;
        case PW_STREAM_STATE_UNCONNECTED:
            // The node went (the stream does not follow another one).
            self->fail("the device is no longer available");
            break;
        default: break;
        }
        MutexLock lock(self->gate);
        if (self->open && self->userEvents.state_changed)
            self->userEvents.state_changed(self->userData, old, state, error);
    }

    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
    {
        auto* self = static_cast<State*>(data);
        MutexLock lock(self->gate);
        if (self->open && self->userEvents.param_changed) self->userEvents.param_changed(self->userData, id, param);
    }

    static void onProcess(void* data)
    {
        auto* self = static_cast<State*>(data);
        MutexLock lock(self->gate);
        if (self->open && self->userEvents.process) self->userEvents.process(self->userData);
    }
};

namespace {

const pw_stream_events gatedEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = PipeWireOwnedStream::State::onStateChanged;
    e.param_changed = PipeWireOwnedStream::State::onParamChanged;
    e.process = PipeWireOwnedStream::State::onProcess;
    return e;
}();

} // namespace

std::shared_ptr<PipeWireOwner> ownerForStream(const std::shared_ptr<PipeWireOwner>& given)
{
    if (given && given->connected()) return given;
    return PipeWireOwner::installed();
}

int PipeWireOwnedStream::open(std::shared_ptr<PipeWireOwner> owner, const std::string& name, pw_properties* props,
                              const pw_stream_events& events, void* data, pw_direction direction,
                              pw_stream_flags flags, const spa_pod* format, StatusHandler status)
{
    close();
    if (!owner || !owner->connected()) {
        if (props) pw_properties_free(props);
        return -ECONNREFUSED;
    }
    owner_ = std::move(owner);
    auto state = std::make_shared<State>();
    state->name = name;
    state->userEvents = events;
    state->userData = data;
    {
        MutexLock lock(state->gate);
        state->status = std::move(status);
    }
    state_ = state;
    std::vector<std::uint8_t> offer;
    if (format) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
        offer.assign(bytes, bytes + SPA_POD_SIZE(format));
    }
    // The task holds the state, not the owner: queued work runs before the owner goes.
    PipeWireOwner* on = owner_.get();
    on->post([on, state, props, direction, flags, offer = std::move(offer)] {
        // A background connect that failed left no core: the stream fails at once.
        if (!on->connected() || !on->core()) {
            if (props) pw_properties_free(props);
            state->fail(on->error().empty() ? "no connection to PipeWire" : on->error());
            return;
        }
        pw_stream* stream = pw_stream_new(on->core(), state->name.c_str(), props);
        if (!stream) {
            state->fail(spa_strerror(-errno));
            return;
        }
        pw_stream_add_listener(stream, &state->listener, &gatedEvents, state.get());
        // Set before it connects: the callbacks may use it from then on.
        state->stream = stream;
        const spa_pod* params[1] = {offer.empty() ? nullptr : reinterpret_cast<const spa_pod*>(offer.data())};
        const int result = pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, offer.empty() ? 0 : 1);
        if (result < 0) {
            state->stream = nullptr;
            spa_hook_remove(&state->listener);
            pw_stream_destroy(stream);
            state->fail(spa_strerror(result));
        }
    });
    return 0;
}

void PipeWireOwnedStream::close()
{
    if (!owner_) return;
    {
        // Waits only for a callback under way (a few milliseconds of audio, a picture's
        // conversion or a consumer's call at most).
        MutexLock lock(state_->gate);
        state_->open = false;
    }
    owner_->post([state = state_] {
        pw_stream* stream = state->stream.exchange(nullptr);
        if (!stream) return;
        // The queued calls run into the gate, which is shut.
        destroyStreamAfterQueuedCalls(stream, state->listener);
    });
    owner_.reset();
}

void destroyStreamAfterQueuedCalls(pw_stream* stream, spa_hook& listener)
{
    pw_loop* loop = pw_context_get_main_loop(pw_core_get_context(pw_stream_get_core(stream)));
    pw_stream_disconnect(stream);
    pw_loop_invoke(loop, nullptr, 0, nullptr, 0, false, nullptr);
    spa_hook_remove(&listener);
    pw_stream_destroy(stream);
}

pw_stream* PipeWireOwnedStream::get() const { return state_ ? state_->stream.load() : nullptr; }

bool PipeWireOwnedStream::whileOpen(const std::function<void()>& work) const
{
    if (!state_) return false;
    MutexLock lock(state_->gate);
    if (!state_->open) return false;
    work();
    return true;
}

} // namespace velmora
