#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

#include "base/Format.h"
#include "base/Log.h"

#include <spa/utils/result.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmora {

// Shared by the user's side and the tasks on the loop thread; the tasks keep it alive.
struct PipeWireOwnedStream::State {
    std::atomic<pw_stream*> stream{nullptr}; // set and cleared on the loop thread
    spa_hook listener{};                     // loop thread
    pw_stream_events userEvents{};
    void* userData = nullptr;
    // Guards open: held around each user callback, and by close() to shut the gate.
    std::mutex gate;
    bool open = true;

    static void onProcess(void* data)
    {
        auto* self = static_cast<State*>(data);
        std::lock_guard lock(self->gate);
        if (self->open && self->userEvents.process) self->userEvents.process(self->userData);
    }
};

namespace {

const pw_stream_events gatedEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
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
                              pw_stream_flags flags, const spa_pod* format)
{
    close();
    if (!owner || !owner->connected()) {
        if (props) pw_properties_free(props);
        return -ECONNREFUSED;
    }
    owner_ = std::move(owner);
    auto state = std::make_shared<State>();
    state->userEvents = events;
    state->userData = data;
    state_ = state;
    std::vector<std::uint8_t> offer;
    if (format) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
        offer.assign(bytes, bytes + SPA_POD_SIZE(format));
    }
    // The task holds the state, not the owner: queued work runs before the owner goes.
    PipeWireOwner* on = owner_.get();
    on->post([on, state, name, props, direction, flags, offer = std::move(offer)] {
        // A background connect that failed left no core: the stream stays silent.
        pw_stream* stream = on->core() ? pw_stream_new(on->core(), name.c_str(), props) : nullptr;
        if (!stream && !on->core() && props) pw_properties_free(props);
        if (!stream) {
            log::error(strprintf("[PipeWire] stream %s could not be made (%s)", name.c_str(), spa_strerror(-errno)));
            return;
        }
        pw_stream_add_listener(stream, &state->listener, &gatedEvents, state.get());
        const spa_pod* params[1] = {offer.empty() ? nullptr : reinterpret_cast<const spa_pod*>(offer.data())};
        const int result = pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, offer.empty() ? 0 : 1);
        if (result < 0) {
            log::error(strprintf("[PipeWire] stream %s could not connect (%s)", name.c_str(), spa_strerror(result)));
            spa_hook_remove(&state->listener);
            pw_stream_destroy(stream);
            return;
        }
        state->stream = stream;
    });
    return 0;
}

void PipeWireOwnedStream::close()
{
    if (!owner_) return;
    {
        // Waits only for a callback under way (a few milliseconds of audio at most); the
        // callbacks read state_ through get(), so it is let go only once the gate is shut.
        std::lock_guard lock(state_->gate);
        state_->open = false;
    }
    auto state = std::move(state_);
    owner_->post([state] {
        pw_stream* stream = state->stream.exchange(nullptr);
        if (!stream) return;
        spa_hook_remove(&state->listener);
        pw_stream_destroy(stream);
    });
    owner_.reset();
}

pw_stream* PipeWireOwnedStream::get() const { return state_ ? state_->stream.load() : nullptr; }

} // namespace velmora
