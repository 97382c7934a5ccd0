// The pieces every test-side PipeWire video source shares (the synthetic cameras and the
// benchmark's direct producer): the buffer layout it asks for once a format is fixed, and
// the timer that drives its process callback while it streams.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/pod/builder.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace velmora::test {

/// Asks for 2 to 16 buffers (8 preferred) of one block of `size` bytes with rows of `stride`
/// bytes, each with a header meta for its time stamp and sequence number.
inline void requestVideoBuffers(pw_stream* stream, std::size_t size, int stride)
{
    std::uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(size)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(stride)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream, params, 2);
}

/// Runs `timer` every `periodNs` from now on `loop`, or stops it (0).
inline void runStreamTimer(pw_loop* loop, spa_source* timer, std::uint64_t periodNs)
{
    timespec first{0, periodNs ? 1 : 0};
    timespec interval{time_t(periodNs / 1000000000ull), long(periodNs % 1000000000ull)};
    pw_loop_update_timer(loop, timer, &first, &interval, false);
}

} // namespace velmora::test
