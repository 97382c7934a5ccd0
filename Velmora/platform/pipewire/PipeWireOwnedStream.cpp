#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

#include <cerrno>

namespace velmora {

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
    pw_thread_loop_lock(owner_->loop());
    stream_ = pw_stream_new(owner_->core(), name.c_str(), props);
    int result = stream_ ? 0 : -(errno ? errno : EIO);
    if (stream_) {
        pw_stream_add_listener(stream_, &listener_, &events, data);
        const spa_pod* params[1] = {format};
        result = pw_stream_connect(stream_, direction, PW_ID_ANY, flags, params, 1);
    }
    pw_thread_loop_unlock(owner_->loop());
    if (result < 0) close();
    return result < 0 ? result : 0;
}

void PipeWireOwnedStream::close()
{
    if (!owner_) return;
    pw_thread_loop_lock(owner_->loop());
    if (stream_) {
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    pw_thread_loop_unlock(owner_->loop());
    owner_.reset();
}

} // namespace velmora
