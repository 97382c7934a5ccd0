#include "camera-extension/pipewire/PipeWireCameraSource.h"

#include "base/Log.h"
#include "camera-extension/pipewire/CameraWireConverter.h"
#include "camera-extension/pipewire/PipeWireChainLoop.h"
#include "camera-extension/service/CameraTimelineGate.h"
#include "mediatypes/PlaneLayout.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

namespace velmora {
namespace {

std::once_flag initOnce;
constexpr std::size_t offerBytes = 32768; // every format in every form, with room to spare
// BGRA buffers for the producer while clients read a converted form, as many as the node
// would lend in BGRA (the pool keeps two back): frames wait in the sink's queue until their
// time, so fewer would leave the producer drawing in buffers of its own.
constexpr std::size_t stagingBuffers = 8;

spa_video_format spaFormat(PixelFormat format)
{
    return format == PixelFormat::bgra ? SPA_VIDEO_FORMAT_BGRA : SPA_VIDEO_FORMAT_P010_10LE;
}

std::optional<PixelFormat> pixelFormat(std::uint32_t spa)
{
    if (spa == SPA_VIDEO_FORMAT_BGRA) return PixelFormat::bgra;
    if (spa == SPA_VIDEO_FORMAT_P010_10LE) return PixelFormat::p010VideoRange;
    return std::nullopt;
}

// The YUV forms every BGRA format is also offered in: most camera readers (browsers among
// them) take only these. NV12 the producer is asked to draw itself (the node lends it NV12
// buffers); I420 and YUY2 are converted on the node from the producer's BGRA.
constexpr std::pair<spa_video_format, CameraWireFormat> wireFormats[] = {
    {SPA_VIDEO_FORMAT_NV12, CameraWireFormat::nv12},
    {SPA_VIDEO_FORMAT_I420, CameraWireFormat::i420},
    {SPA_VIDEO_FORMAT_YUY2, CameraWireFormat::yuy2},
};

std::optional<CameraWireFormat> wireFormat(std::uint32_t spa)
{
    for (const auto& [video, wire] : wireFormats) {
        if (spa == video) return wire;
    }
    return std::nullopt;
}

// The node lays planes out packed, one after the other, without padding.
std::size_t rowBytes(PixelFormat format, int width, int plane) { return planeRowBytes(format, width, plane); }

std::size_t frameBytes(PixelFormat format, int width, int height)
{
    std::size_t size = 0;
    for (int p = 0; p < planeCount(format); ++p) size += rowBytes(format, width, p) * std::size_t(planeRows(height, p));
    return size;
}

const char* transferName(const CameraStreamFormat& format)
{
    if (!format.colorDescription) return "none";
    return format.colorDescription->transfer == TransferFunction::pq ? "pq" : "hlg";
}

// `wire`: the format as converted on the node; none for the format as the producer draws it.
const spa_pod* buildFormat(spa_pod_builder* b, std::uint32_t id, const CameraStreamFormat& format,
                           std::optional<spa_video_format> wire = std::nullopt)
{
    spa_pod_frame frame;
    spa_pod_builder_push_object(b, &frame, SPA_TYPE_OBJECT_Format, id);
    spa_rectangle size = SPA_RECTANGLE(std::uint32_t(format.width), std::uint32_t(format.height));
    spa_fraction rate = SPA_FRACTION(std::uint32_t(format.minFrameDuration.timescale),
                                     std::uint32_t(format.minFrameDuration.value));
    spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_Id(wire ? *wire : spaFormat(format.pixelFormat)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
    if (format.colorDescription) {
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235),
                            SPA_FORMAT_VIDEO_colorMatrix, SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT2020),
                            SPA_FORMAT_VIDEO_colorPrimaries, SPA_POD_Id(SPA_VIDEO_COLOR_PRIMARIES_BT2020), 0);
    } else if (wire) {
        // The YUV forms: BT.601 video range (the webcam convention, which readers that ignore
        // these fields assume), of pictures with BT.709 primaries and transfer.
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235),
                            SPA_FORMAT_VIDEO_colorMatrix, SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601),
                            SPA_FORMAT_VIDEO_colorPrimaries, SPA_POD_Id(SPA_VIDEO_COLOR_PRIMARIES_BT709),
                            SPA_FORMAT_VIDEO_transferFunction, SPA_POD_Id(SPA_VIDEO_TRANSFER_BT709), 0);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &frame));
}

// Each format as the producer draws it, then (for BGRA) the forms converted on the node.
std::vector<const spa_pod*> buildOffer(spa_pod_builder* b, const CameraFormatList& formats, const std::vector<int>& indices)
{
    std::vector<const spa_pod*> params;
    for (int i : indices) {
        const auto& format = formats[std::size_t(i)];
        params.push_back(buildFormat(b, SPA_PARAM_EnumFormat, format));
        if (format.pixelFormat != PixelFormat::bgra) continue;
        for (const auto& [video, wire] : wireFormats) params.push_back(buildFormat(b, SPA_PARAM_EnumFormat, format, video));
    }
    return params;
}

} // namespace

struct PipeWireCameraSource::Impl {
    std::shared_ptr<CameraSourceStream> source;
    std::shared_ptr<CameraBufferPool> pool = CameraBufferPool::make();
    std::map<std::string, std::string> identity;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    spa_hook coreListener{};
    // Armed when the daemon went away (a PipeWire restart): a new connection and node are
    // made on `loop`, again and again until the daemon answers. The context, its data loop
    // (the sink's consume chain) and the buffer pool stay, so a producer keeps its connection.
    spa_source* reconnectTimer = nullptr;
    bool replacing = false; // on `loop`: the old stream is being taken down
    bool detached = false;  // on the data loop: no stream to queue frames to
    std::string nodeName, description, mediaName;
    log::RateLimiter reconnectLog{std::chrono::seconds(10)};
    // The stream's data loop, where PipeWire runs the node's cycles; the sink's socket is read
    // and its frames queued there too (chain).
    pw_data_loop* dataLoop = nullptr;
    spa_source* wake = nullptr;      // on `loop`: properties and formats to publish
    spa_source* frameWake = nullptr; // on the data loop: a frame handed over from another thread
    std::shared_ptr<PipeWireChainLoop> chain; // the sink's deliveries, on the data loop

    // What the frame path on the data loop and the stream's set-up on `loop` (format, buffers)
    // share. PipeWire is never called while it is held by the set-up side.
    std::mutex frameMutex;
    std::optional<CameraStreamFormat> negotiated;
    // Set while a client reads a form converted on the node (I420, YUY2): its buffers then stay
    // the node's (never lent to the producer), and each frame is converted into a free one.
    std::optional<CameraWireFormat> wire;
    // The layout of the node's buffers in the pool: the negotiated pixel format, or NV12 while
    // a client reads NV12 of a BGRA format. Those are lent only to a producer that draws NV12;
    // any other is lent BGRA staging buffers, and each frame is converted into a spare one.
    PixelFormat lentFormat = PixelFormat::bgra;
    CameraWireConverter converter;
    // Free buffers, the one returned longest ago first. The stream hands a buffer back at the
    // end of the cycle that sent it, while the reader may still hold it (pipewiresrc does until
    // the frame has passed its pipeline). Taken newest first, every frame went out in that same
    // buffer, and the reader got only every other one (15 of 30 a second, no drop counted
    // here); in turn, each buffer stays with the reader for as many frames as there are buffers.
    std::deque<pw_buffer*> freeWireBuffers;
    std::map<pw_buffer*, std::shared_ptr<CameraBufferPool::Memory>> wireMemory;
    // BGRA buffers lent to the producer while the clients read a converted form, so it draws
    // in memory the node has mapped already (a buffer of its own would be mapped per frame).
    std::vector<std::uint32_t> stagingIDs;
    std::vector<int> offered; // the indices on offer, in order (on `loop`)
    std::uint64_t sequence = 0;
    std::map<std::uint32_t, pw_buffer*> buffers; // the pool's id of each buffer the node negotiated
    std::atomic<std::uint32_t> nodeID{0};
    std::atomic<bool> streaming{false};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> copied{0}; // frames drawn outside the node's buffers
    bool started = false;

    // Guards what the stream objects hand over for the loop thread.
    std::mutex mutex;
    SampleBufferRef pendingFrame;
    std::uint64_t pendingHostTime = 0;
    bool formatsDirty = false;
    std::map<std::string, std::string> pendingProps;
    CameraTimelineGate timelineGate;
    bool closed = false;

    CameraClientRef consumer = std::make_shared<CameraClient>(CameraClient{-1, "pipewire consumer"});

    log::RateLimiter dropLog;
    log::RateLimiter copyLog;
    log::RateLimiter convertLog;
    std::uint64_t convertedBGRA = 0; // BGRA frames converted while the clients read NV12

    // Wakes the data loop for a frame; nothing once the node is gone (a delivery may still be
    // on its way).
    void signalFrame()
    {
        // A delivery on the data loop itself is picked up right after its step, with no wake.
        if (chain && chain->inStep()) return;
        std::lock_guard lock(mutex);
        if (!closed) pw_loop_signal_event(pw_data_loop_get_loop(dataLoop), frameWake);
    }
    // Wakes `loop` for properties or formats to publish.
    void signalControl()
    {
        std::lock_guard lock(mutex);
        if (!closed) pw_loop_signal_event(pw_thread_loop_get_loop(loop), wake);
    }
    void noteDropped(const char* why)
    {
        const auto total = ++dropped;
        source->recordUnsentFrame(); // the state files count them too
        if (auto folded = dropLog.tick(std::chrono::steady_clock::now().time_since_epoch())) {
            log::system("[KIVO-EXT] source dropped " + std::to_string(folded) + " frame(s), " + why + " (" +
                        std::to_string(total) + " in all)");
        }
    }
    void onWake();
    void onFrame(bool inCycle);
    void offerFormats();
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    void onStateChanged(pw_stream_state old, pw_stream_state state);
    void onAddBuffer(pw_buffer* buffer);
    void onRemoveBuffer(pw_buffer* buffer);
    void reclaimBuffers();
    void queuePendingFrame();
    void queueConverted(const PixelBuffer& image, std::uint64_t hostTime);
    void addStaging();
    bool convertIntoSpare(const PixelBuffer& image, std::uint64_t hostTime);
    void queue(pw_buffer* buffer, std::size_t stride, std::size_t size, std::uint64_t hostTime);
    void onProcess();
    void destroy();
    bool connectStream(std::vector<int> indices, std::string& why);
    void onCoreError(std::uint32_t id, int res, const char* message);
    void armReconnect(std::chrono::milliseconds after);
    void reconnect();
    void setDetached(bool on);
};

void PipeWireCameraSource::Impl::offerFormats()
{
    const auto& formats = source->formats();
    const int active = source->activeFormatIndex();
    // While the producer owns the format, or a client streams, only the active one is on offer.
    const bool onlyActive = source->producerFormatIndex().has_value() || source->isStarted();
    std::vector<int> indices{active};
    if (!onlyActive) {
        for (int i = 0; i < int(formats.size()); ++i) {
            if (i != active) indices.push_back(i);
        }
    }
    if (!stream || replacing) return;
    if (indices == offered) return; // an unchanged offer would only make the clients negotiate again
    offered = indices;
    std::vector<std::uint8_t> storage(offerBytes);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), std::uint32_t(storage.size()));
    auto params = buildOffer(&b, formats, indices);
    pw_stream_update_params(stream, params.data(), std::uint32_t(params.size()));
}

void PipeWireCameraSource::Impl::onWake()
{
    bool formats;
    std::map<std::string, std::string> props;
    {
        std::lock_guard lock(mutex);
        formats = std::exchange(formatsDirty, false);
        props.swap(pendingProps);
    }
    if (!props.empty()) {
        std::vector<spa_dict_item> items;
        for (const auto& [key, value] : props) items.push_back(SPA_DICT_ITEM_INIT(key.c_str(), value.c_str()));
        spa_dict dict = SPA_DICT_INIT(items.data(), std::uint32_t(items.size()));
        if (stream) pw_stream_update_properties(stream, &dict);
    }
    if (formats) offerFormats();
}

// On the data loop: a frame arrived (`inCycle` false), or another node's cycle found none
// queued (the process callback).
void PipeWireCameraSource::Impl::onFrame(bool inCycle)
{
    if (!streaming || detached) return;
    std::lock_guard lock(frameMutex);
    // The frame is queued here rather than only in the process callback: PipeWire calls that
    // only while it holds a free buffer, and every free buffer may be lent to the producer.
    reclaimBuffers();
    if (!inCycle && !pw_stream_is_driving(stream)) {
        // Another node drives the graph and takes one frame a cycle. With one already waiting
        // for the next cycle, this one stays the pending frame, replaced by a newer one or
        // queued by the process callback of the cycle after: queued behind it, the frames of
        // two hand-overs between two cycles stayed a cycle late for good, and the queue grew
        // until the node ran out of buffers.
        pw_time time{};
        if (pw_stream_get_time_n(stream, &time, sizeof(time)) == 0 && time.queued_buffers > 0) return;
    }
    // Queueing the frame on the data loop starts the node's cycle at once, in this same wake,
    // when this stream drives its graph; when another node drives, it waits in the stream's
    // queue for that node's next cycle. The node is never triggered with
    // pw_stream_trigger_process(): that posts the end of every cycle to the other loop (a wake
    // per frame for an event nothing here listens to). The clients' buffers come back at the
    // end of each cycle either way.
    queuePendingFrame();
}

void PipeWireCameraSource::Impl::onParamChanged(std::uint32_t id, const spa_pod* param)
{
    if (id != SPA_PARAM_Format) return;
    if (!param) {
        std::lock_guard lock(frameMutex);
        negotiated.reset();
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    const auto converted = wireFormat(info.format);
    const auto format = converted ? std::optional(PixelFormat::bgra) : pixelFormat(info.format);
    const auto index = format ? cameraFormatIndex(source->formats(), *format, int(info.size.width),
                                                  int(info.size.height), source->activeFormatIndex())
                              : std::nullopt;
    if (!index) {
        pw_stream_set_error(stream, -EINVAL, "not one of Velmora Camera's formats");
        return;
    }
    // A client choosing a format is a client setting the active format.
    if (auto set = source->setStreamProperties({{StreamProperty::activeFormatIndex, std::int64_t(*index)}}); !set) {
        log::system("[KIVO-EXT] source refused a client's format " + std::to_string(*index) + ": " + set.error().message);
        pw_stream_set_error(stream, -EBUSY, "%s", set.error().message.c_str()); // a text, not a format
        return;
    }
    const bool drawnAsRead = converted == CameraWireFormat::nv12;
    {
        std::lock_guard lock(frameMutex);
        negotiated = source->formats()[std::size_t(*index)];
        wire = drawnAsRead ? std::nullopt : converted;
        lentFormat = drawnAsRead ? PixelFormat::nv12VideoRange : negotiated->pixelFormat;
    }
    // Once per negotiation: which form the readers take says where the conversion cost goes.
    log::system(std::string("[KIVO-EXT] source clients read ") + spa_debug_type_find_short_name(spa_type_video_format, info.format) +
                " " + std::to_string(info.size.width) + "x" + std::to_string(info.size.height) +
                (wire ? " (converted from BGRA on the node)"
                      : drawnAsRead ? " (drawn by the producer in the node's buffers; BGRA converted on the node)" : ""));
    std::uint8_t storage[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const auto size = wire ? cameraWireFrameBytes(*wire, negotiated->width, negotiated->height)
                           : frameBytes(lentFormat, negotiated->width, negotiated->height);
    const auto stride = wire ? cameraWireRowBytes(*wire, negotiated->width) : rowBytes(lentFormat, negotiated->width, 0);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(size)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(stride)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream, params, 2);
}

void PipeWireCameraSource::Impl::onStateChanged(pw_stream_state, pw_stream_state state)
{
    if (state == PW_STREAM_STATE_STREAMING) {
        streaming = true;
        // The new buffers are the producer's to draw into from now on: the data loop takes
        // them back from the stream (only that loop dequeues).
        {
            std::lock_guard lock(mutex);
            if (!closed) pw_loop_signal_event(pw_data_loop_get_loop(dataLoop), frameWake);
        }
        if (!started) {
            started = true;
            source->startStream();
        }
    } else if (started && state != PW_STREAM_STATE_STREAMING) {
        streaming = false;
        started = false;
        source->stopStream();
    }
    if (state == PW_STREAM_STATE_ERROR) streaming = false;
    if (replacing) return;
    if (const auto id = pw_stream_get_node_id(stream); id != SPA_ID_INVALID) nodeID = id;
    // Starting or stopping changes what may be negotiated.
    offerFormats();
}

void PipeWireCameraSource::Impl::onAddBuffer(pw_buffer* buffer)
{
    std::lock_guard lock(frameMutex);
    spa_data& data = buffer->buffer->datas[0];
    if (!negotiated || !(data.type & (1u << SPA_DATA_MemFd))) return;
    if (wire) {
        const auto size = cameraWireFrameBytes(*wire, negotiated->width, negotiated->height);
        auto memory = CameraBufferPool::allocate(size);
        if (!memory) {
            log::error("[KIVO-EXT] source cannot allocate a picture buffer of " + std::to_string(size) + " bytes");
            return;
        }
        data.type = SPA_DATA_MemFd;
        data.flags = SPA_DATA_FLAG_READWRITE;
        data.fd = memory->fd;
        data.mapoffset = 0;
        data.maxsize = std::uint32_t(size);
        data.data = memory->base;
        buffer->user_data = nullptr; // no pool id: the node keeps it
        wireMemory[buffer] = std::move(memory);
        addStaging();
        return;
    }
    const auto layout = CameraBufferPool::packedLayout(lentFormat, negotiated->width, negotiated->height);
    auto memory = CameraBufferPool::allocate(layout.size);
    if (!memory) {
        log::error("[KIVO-EXT] source cannot allocate a picture buffer of " + std::to_string(layout.size) + " bytes");
        return;
    }
    if (lentFormat != negotiated->pixelFormat) addStaging();
    data.type = SPA_DATA_MemFd;
    data.flags = SPA_DATA_FLAG_READWRITE;
    data.fd = memory->fd;
    data.mapoffset = 0;
    data.maxsize = std::uint32_t(layout.size);
    data.data = memory->base;
    const auto id = pool->add(std::move(memory), layout);
    buffer->user_data = reinterpret_cast<void*>(std::uintptr_t(id));
    buffers[id] = buffer;
}

// One more BGRA buffer for the producer to draw in while the node's own buffers are in another
// layout, up to stagingBuffers.
void PipeWireCameraSource::Impl::addStaging()
{
    if (stagingIDs.size() >= stagingBuffers) return;
    const auto layout = CameraBufferPool::packedLayout(negotiated->pixelFormat, negotiated->width, negotiated->height);
    if (auto staging = CameraBufferPool::allocate(layout.size)) stagingIDs.push_back(pool->add(std::move(staging), layout));
}

void PipeWireCameraSource::Impl::onRemoveBuffer(pw_buffer* buffer)
{
    std::lock_guard lock(frameMutex);
    if (wireMemory.erase(buffer) != 0) {
        std::erase(freeWireBuffers, buffer);
        buffer->buffer->datas[0].data = nullptr;
        if (wireMemory.empty()) {
            for (auto id : stagingIDs) pool->remove(id);
            stagingIDs.clear();
        }
        return;
    }
    const auto id = std::uint32_t(reinterpret_cast<std::uintptr_t>(buffer->user_data));
    if (buffers.erase(id) == 0) return;
    // The pool keeps the memory for a frame still in flight; the producer's mapping is its own.
    buffer->buffer->datas[0].data = nullptr;
    pool->remove(id);
    if (buffers.empty()) {
        for (auto staged : stagingIDs) pool->remove(staged);
        stagingIDs.clear();
    }
}

// On the data loop, with frameMutex held (as everything down to queue()).
void PipeWireCameraSource::Impl::reclaimBuffers()
{
    // Buffers the clients are done with come back between cycles; each goes back to the pool.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
        if (wireMemory.contains(buffer)) {
            freeWireBuffers.push_back(buffer);
            continue;
        }
        pool->returnedByNode(std::uint32_t(reinterpret_cast<std::uintptr_t>(buffer->user_data)));
    }
}

// On the data loop (PW_STREAM_FLAG_RT_PROCESS): called while another node drives the graph
// and this node had nothing queued for the cycle; a frame queued here goes out in it.
void PipeWireCameraSource::Impl::onProcess() { onFrame(true); }

void PipeWireCameraSource::Impl::queuePendingFrame()
{
    SampleBufferRef frame;
    std::uint64_t hostTime;
    {
        std::lock_guard lock(mutex);
        frame = std::move(pendingFrame);
        hostTime = pendingHostTime;
    }
    if (!frame || !negotiated) return;
    const auto& image = frame->imageBuffer();
    if (image->width() != negotiated->width || image->height() != negotiated->height) {
        return; // the clients still read the format before the producer's change
    }
    if (wire) {
        if (image->format() == negotiated->pixelFormat) queueConverted(*image, hostTime);
        return;
    }
    if (image->format() != lentFormat) {
        // A BGRA frame while the clients read NV12: the producer drew what it could.
        if (lentFormat == PixelFormat::nv12VideoRange && image->format() == negotiated->pixelFormat &&
            convertIntoSpare(*image, hostTime)) {
            return;
        }
        noteDropped("its pixel format is not the one the clients read");
        return;
    }
    // A frame the producer drew in one of the node's buffers goes out as it is; any other is
    // copied into a spare one.
    auto id = pool->takeFrameForNode(*image);
    const bool drawnInPlace = id.has_value();
    if (!id) id = pool->takeSpareForNode(lentFormat);
    auto it = id ? buffers.find(*id) : buffers.end();
    if (it == buffers.end()) {
        noteDropped("no free buffer: the clients read too slowly");
        return;
    }
    pw_buffer* buffer = it->second;
    spa_data& data = buffer->buffer->datas[0];
    const auto needed = frameBytes(image->format(), image->width(), image->height());
    if (!drawnInPlace) {
        // Where the node's buffers were says why the producer had none to draw in.
        const auto total = ++copied;
        if (auto folded = copyLog.tick(std::chrono::steady_clock::now().time_since_epoch())) {
            const auto counts = pool->counts();
            log::system("[KIVO-EXT] source copied " + std::to_string(folded) +
                        " frame(s) drawn outside the node's buffers (" + std::to_string(total) + " in all; buffers: " +
                        std::to_string(counts.lent) + " lent, " + std::to_string(counts.frames) + " in frames, " +
                        std::to_string(counts.node) + " at the node, " + std::to_string(counts.spare) + " spare)");
        }
        auto* out = static_cast<std::uint8_t*>(data.data);
        for (int p = 0; p < image->planeCount(); ++p) {
            const auto& plane = image->plane(p);
            const auto bytes = rowBytes(image->format(), image->width(), p);
            for (int row = 0; row < plane.height; ++row) {
                std::memcpy(out, plane.data + std::size_t(row) * plane.stride, bytes);
                out += bytes;
            }
        }
    }
    queue(buffer, rowBytes(image->format(), image->width(), 0), needed, hostTime);
}

bool PipeWireCameraSource::Impl::convertIntoSpare(const PixelBuffer& image, std::uint64_t hostTime)
{
    const auto id = pool->takeSpareForNode(PixelFormat::nv12VideoRange);
    auto it = id ? buffers.find(*id) : buffers.end();
    if (it == buffers.end()) {
        noteDropped("no free buffer: the clients read too slowly");
        return true;
    }
    pw_buffer* buffer = it->second;
    // A picture drawn in a staging buffer is done with once converted: it is lent again at once.
    const auto staged = pool->takeFrameForNode(image);
    const bool converted =
        converter.convert(image, CameraWireFormat::nv12, static_cast<std::uint8_t*>(buffer->buffer->datas[0].data));
    if (staged) pool->returnedByNode(*staged);
    if (!converted) {
        pool->returnedByNode(*id);
        return false;
    }
    const auto total = ++convertedBGRA;
    if (auto folded = convertLog.tick(std::chrono::steady_clock::now().time_since_epoch())) {
        log::system("[KIVO-EXT] source converted " + std::to_string(folded) +
                    " frame(s) the producer drew in BGRA while the clients read NV12 (" + std::to_string(total) +
                    " in all)");
    }
    queue(buffer, cameraWireRowBytes(CameraWireFormat::nv12, image.width()),
          cameraWireFrameBytes(CameraWireFormat::nv12, image.width(), image.height()), hostTime);
    return true;
}

void PipeWireCameraSource::Impl::queueConverted(const PixelBuffer& image, std::uint64_t hostTime)
{
    if (freeWireBuffers.empty()) {
        noteDropped("no free buffer: the clients read too slowly");
        return;
    }
    pw_buffer* buffer = freeWireBuffers.front();
    // A picture drawn in a lent buffer is done with once converted: it is lent again at once.
    const auto staged = pool->takeFrameForNode(image);
    const bool converted = converter.convert(image, *wire, static_cast<std::uint8_t*>(buffer->buffer->datas[0].data));
    if (staged) pool->returnedByNode(*staged);
    if (!converted) {
        noteDropped("the picture could not be converted");
        return;
    }
    freeWireBuffers.pop_front();
    queue(buffer, cameraWireRowBytes(*wire, image.width()), cameraWireFrameBytes(*wire, image.width(), image.height()),
          hostTime);
}

void PipeWireCameraSource::Impl::queue(pw_buffer* buffer, std::size_t stride, std::size_t size, std::uint64_t hostTime)
{
    spa_data& data = buffer->buffer->datas[0];
    data.chunk->offset = 0;
    data.chunk->stride = std::int32_t(stride);
    data.chunk->size = std::uint32_t(size);
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = std::int64_t(hostTime);
        header->dts_offset = 0;
        header->seq = sequence++;
    }
    pw_stream_queue_buffer(stream, buffer);
}

void PipeWireCameraSource::Impl::destroy()
{
    {
        std::lock_guard lock(mutex);
        closed = true;
        pendingFrame.reset();
    }
    if (loop) pw_thread_loop_lock(loop);
    if (chain) chain->close();
    if (frameWake && dataLoop) {
        // On the data loop, between two of its wakes.
        const auto remove = [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
            auto* self = static_cast<Impl*>(data);
            pw_loop_destroy_source(pw_data_loop_get_loop(self->dataLoop), self->frameWake);
            return 0;
        };
        pw_data_loop_invoke(dataLoop, remove, 0, nullptr, 0, true, this);
        frameWake = nullptr;
    }
    if (stream) {
        spa_hook_remove(&streamListener);
        pw_stream_destroy(stream);
        stream = nullptr;
    }
    if (wake) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop), wake);
        wake = nullptr;
    }
    if (reconnectTimer) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconnectTimer);
        reconnectTimer = nullptr;
    }
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    if (loop) pw_thread_loop_unlock(loop);
    if (loop) pw_thread_loop_stop(loop);
    if (context) {
        pw_context_destroy(context); // its data loop with it
        context = nullptr;
        dataLoop = nullptr;
    }
    if (loop) {
        pw_thread_loop_destroy(loop);
        loop = nullptr;
    }
}

namespace {

const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char*) {
        static_cast<PipeWireCameraSource::Impl*>(data)->onStateChanged(old, state);
    };
    e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireCameraSource::Impl*>(data)->onParamChanged(id, param);
    };
    e.process = [](void* data) { static_cast<PipeWireCameraSource::Impl*>(data)->onProcess(); };
    e.add_buffer = [](void* data, pw_buffer* buffer) { static_cast<PipeWireCameraSource::Impl*>(data)->onAddBuffer(buffer); };
    e.remove_buffer = [](void* data, pw_buffer* buffer) {
        static_cast<PipeWireCameraSource::Impl*>(data)->onRemoveBuffer(buffer);
    };
    return e;
}();

const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        static_cast<PipeWireCameraSource::Impl*>(data)->onCoreError(id, res, message);
    };
    return e;
}();

} // namespace

// On `loop`, with `core` connected: the node's stream, offering `indices`.
bool PipeWireCameraSource::Impl::connectStream(std::vector<int> indices, std::string& why)
{
    const auto& active = source->formats()[std::size_t(source->activeFormatIndex())];
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_NODE_NICK, description.c_str(), PW_KEY_MEDIA_NAME,
        mediaName.c_str(), "velmora.camera.transfer-function", transferName(active), "velmora.camera.active-format-index",
        std::to_string(source->activeFormatIndex()).c_str(), "4cc_vmtk_glob_0000", source->timelineValue().c_str(), nullptr);
    for (const auto& [key, value] : identity) pw_properties_set(props, key.c_str(), value.c_str());
    stream = pw_stream_new(core, description.c_str(), props);
    if (!stream) {
        why = "Cannot create the camera's PipeWire stream";
        return false;
    }
    pw_stream_add_listener(stream, &streamListener, &streamEvents, this);
    offered = std::move(indices);
    std::vector<std::uint8_t> storage(offerBytes);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), std::uint32_t(storage.size()));
    auto params = buildOffer(&b, source->formats(), offered);
    // The node allocates its buffers itself (memfd), so the producer can be lent them. Its
    // process callback runs on the data loop, where the frames are queued: only that loop
    // dequeues and queues the stream's buffers.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    const int connected =
        pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params.data(), std::uint32_t(params.size()));
    if (connected < 0) {
        why = std::string("Cannot publish the camera: ") + spa_strerror(connected);
        return false;
    }
    return true;
}

// On `loop`. The daemon closing the connection (EPIPE) is a PipeWire restart, or its end:
// the service stays, and its node comes back as soon as a daemon answers again.
void PipeWireCameraSource::Impl::onCoreError(std::uint32_t id, int res, const char* message)
{
    if (id != PW_ID_CORE || res != -EPIPE || replacing) return;
    log::system(std::string("[KIVO-EXT] PipeWire went away (") + (message ? message : spa_strerror(res)) +
                "); the camera's node comes back when it does");
    armReconnect(std::chrono::milliseconds(100));
}

void PipeWireCameraSource::Impl::armReconnect(std::chrono::milliseconds after)
{
    if (!reconnectTimer) {
        reconnectTimer = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop), [](void* data, std::uint64_t) { static_cast<Impl*>(data)->reconnect(); }, this);
        if (!reconnectTimer) return;
    }
    timespec value{};
    value.tv_sec = after.count() / 1000;
    value.tv_nsec = long(after.count() % 1000) * 1'000'000;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), reconnectTimer, &value, nullptr, false);
}

// On the data loop and waited for: whether it may use the stream.
void PipeWireCameraSource::Impl::setDetached(bool on)
{
    const auto set = [](spa_loop*, bool, std::uint32_t, const void* value, std::size_t, void* data) {
        static_cast<Impl*>(data)->detached = *static_cast<const bool*>(value);
        return 0;
    };
    pw_data_loop_invoke(dataLoop, set, 0, &on, sizeof on, true, this);
}

// On `loop`: the old stream and connection go, a new connection and node come.
void PipeWireCameraSource::Impl::reconnect()
{
    {
        std::lock_guard lock(mutex);
        if (closed) return;
    }
    if (stream) {
        setDetached(true); // the data loop no longer touches the stream
        replacing = true;
        streaming = false;
        if (started) {
            started = false;
            source->stopStream();
        }
        pw_stream_destroy(stream);
        stream = nullptr;
        replacing = false;
        // Buffers the old stream did not hand back one by one go now.
        std::lock_guard lock(frameMutex);
        for (const auto& [id, buffer] : buffers) pool->remove(id);
        buffers.clear();
        freeWireBuffers.clear();
        wireMemory.clear();
        for (auto id : stagingIDs) pool->remove(id);
        stagingIDs.clear();
        negotiated.reset();
        wire.reset();
    }
    if (core) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    core = pw_context_connect(context, nullptr, 0);
    std::string why;
    if (!core) why = std::string("Cannot connect to PipeWire: ") + spa_strerror(-errno);
    else pw_core_add_listener(core, &coreListener, &coreEvents, this);
    // What may be negotiated now: the producer may own the format.
    std::vector<int> indices{source->activeFormatIndex()};
    if (!source->producerFormatIndex()) {
        for (int i = 0; i < int(source->formats().size()); ++i)
            if (i != source->activeFormatIndex()) indices.push_back(i);
    }
    if (core && !connectStream(std::move(indices), why)) {
        if (stream) {
            pw_stream_destroy(stream);
            stream = nullptr;
        }
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    if (!core) {
        if (auto folded = reconnectLog.tick(std::chrono::steady_clock::now().time_since_epoch()))
            log::system("[KIVO-EXT] PipeWire does not answer yet (" + why + "); " + std::to_string(folded) +
                        " attempt(s), trying again");
        armReconnect(std::chrono::milliseconds(500));
        return;
    }
    setDetached(false);
    log::system("[KIVO-EXT] connected to PipeWire again; the camera's node is published");
}

Result<std::shared_ptr<PipeWireCameraSource>> PipeWireCameraSource::start(std::shared_ptr<CameraSourceStream> source,
                                                                           const VelmoraCameraDeviceDescriptor& descriptor,
                                                                           std::map<std::string, std::string> identity)
{
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    auto impl = std::make_unique<Impl>();
    impl->source = std::move(source);
    auto fail = [&](std::string text) {
        impl->destroy();
        return Error{"io.velmora.pipewire", 1, std::move(text)};
    };
    impl->loop = pw_thread_loop_new("velmora-camera", nullptr);
    if (!impl->loop) return fail("Cannot create the PipeWire loop");
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    if (!impl->context) return fail("Cannot create the PipeWire context");
    if (pw_thread_loop_start(impl->loop) < 0) return fail("Cannot start the PipeWire loop");

    pw_thread_loop_lock(impl->loop);
    impl->core = pw_context_connect(impl->context, nullptr, 0);
    if (!impl->core) {
        const std::string why = spa_strerror(-errno);
        pw_thread_loop_unlock(impl->loop);
        return fail("Cannot connect to PipeWire: " + why);
    }
    // The daemon going away (a restart) is noticed here; the node is made again.
    pw_core_add_listener(impl->core, &impl->coreListener, &coreEvents, impl.get());
    impl->identity = std::move(identity);
    impl->nodeName = descriptor.uid();
    impl->description = descriptor.localizedName;
    impl->mediaName = descriptor.sourceStreamName;
    impl->wake = pw_loop_add_event(
        pw_thread_loop_get_loop(impl->loop), [](void* data, std::uint64_t) { static_cast<Impl*>(data)->onWake(); },
        impl.get());
    impl->dataLoop = pw_context_get_data_loop(impl->context);
    {
        // Sources of a running loop are added on its own thread.
        const auto add = [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
            auto* self = static_cast<Impl*>(data);
            self->frameWake = pw_loop_add_event(
                pw_data_loop_get_loop(self->dataLoop),
                [](void* owner, std::uint64_t) { static_cast<Impl*>(owner)->onFrame(false); }, self);
            return 0;
        };
        pw_data_loop_invoke(impl->dataLoop, add, 0, nullptr, 0, true, impl.get());
    }
    impl->chain = PipeWireChainLoop::make(impl->dataLoop, [raw = impl.get()] { raw->onFrame(false); }, impl->loop);
    if (!impl->chain || !impl->frameWake) {
        pw_thread_loop_unlock(impl->loop);
        return fail("Cannot make the camera's delivery timer");
    }
    std::vector<int> indices;
    for (std::size_t i = 0; i < impl->source->formats().size(); ++i) indices.push_back(int(i));
    std::string why;
    const bool connected = impl->connectStream(std::move(indices), why);
    pw_thread_loop_unlock(impl->loop);
    if (!connected) return fail(why);
    std::shared_ptr<PipeWireCameraSource> published(new PipeWireCameraSource(std::move(impl)));
    published->impl_->source->setHost(published);
    return published;
}

PipeWireCameraSource::PipeWireCameraSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireCameraSource::~PipeWireCameraSource() { stop(); }

void PipeWireCameraSource::stop()
{
    if (impl_) impl_->destroy();
}

std::vector<CameraClientRef> PipeWireCameraSource::streamingClients()
{
    if (!impl_->streaming) return {};
    return {impl_->consumer};
}

void PipeWireCameraSource::sendSampleBuffer(const SampleBufferRef& buffer, std::uint64_t hostTimeNanoseconds)
{
    if (!impl_->streaming) return;
    bool replaced;
    {
        std::lock_guard lock(impl_->mutex);
        replaced = impl_->pendingFrame != nullptr; // a frame not yet taken gives way to the newer one
        impl_->pendingFrame = buffer;
        impl_->pendingHostTime = hostTimeNanoseconds;
    }
    if (replaced) impl_->noteDropped("a newer one came before the node took it");
    impl_->signalFrame();
}

void PipeWireCameraSource::notifyPropertiesChanged(const StreamPropertyValues& values)
{
    bool publish = false;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& [property, value] : values) {
            if (property == StreamProperty::timeline && std::holds_alternative<std::string>(value)) {
                // Only a text that tells a reader something new costs a wake and a message.
                // The stream's numbers of the text, when it has them: no parse of the text.
                const auto& text = std::get<std::string>(value);
                const auto now = Clock::system().now();
                const auto timeline = text == "{}" ? std::nullopt : impl_->source->timeline();
                if (!(timeline ? impl_->timelineGate.shouldPublish(*timeline, now)
                               : impl_->timelineGate.shouldPublish(text, now))) {
                    continue;
                }
                impl_->pendingProps["4cc_vmtk_glob_0000"] = text;
                publish = true;
            } else if (property == StreamProperty::activeFormatIndex && std::holds_alternative<std::int64_t>(value)) {
                const auto index = std::get<std::int64_t>(value);
                impl_->pendingProps["velmora.camera.active-format-index"] = std::to_string(index);
                impl_->pendingProps["velmora.camera.transfer-function"] =
                    transferName(impl_->source->formats()[std::size_t(index)]);
                impl_->formatsDirty = true;
                publish = true;
            }
        }
    }
    if (publish) impl_->signalControl();
}

std::uint32_t PipeWireCameraSource::nodeID() const { return impl_->nodeID; }

std::uint64_t PipeWireCameraSource::droppedFrames() const { return impl_->dropped; }

std::uint64_t PipeWireCameraSource::copiedFrames() const { return impl_->copied; }

std::shared_ptr<CameraBufferPool> PipeWireCameraSource::bufferPool() const { return impl_->pool; }

std::shared_ptr<SinkChainLoop> PipeWireCameraSource::chainLoop() const { return impl_->chain; }

} // namespace velmora
