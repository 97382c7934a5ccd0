// Capture streams linked to a camera or microphone node.
//
// Opening and closing never wait: each stream is a PipeWireOwnedStream, made, connected and
// destroyed on the owner's loop thread, in the order asked (the owner's work queue), and the
// caller gets its handle at once. Whether the node came to deliver, or why not, is the
// handle's status (on the main queue). A stream asked for and dropped before the loop got to
// it is made and destroyed there in turn: the last wish is the one in force and nothing stays
// behind.
//
// What a stream needs for its pictures or sound lives in a body the handle owns. The body's
// callbacks, the status report and the consumer's calls all run behind the owned stream's
// gate, so once the handle's destructor has returned no buffer reaches the consumer, and the
// destructor waits for one callback or consumer call under way at most, never for the loop or
// the daemon.
//
// Pictures are taken on the loop thread; sound is taken on the connection's data loop, a
// thread of its own, so that converting pictures (or a consumer that holds on to one) never
// delays the microphone or costs it buffers. Pictures are copied
// into a bounded pool of 8-bit 4:2:0 buffers (the node's buffer goes straight back); with the
// pool exhausted a picture is dropped, counted and reported once a second. The consumer gets
// its pictures on a thread of the stream's own, so a slow one never holds the loop (which also
// runs the microphone's negotiation and every device query): while two pictures already wait
// for it, the next one is dropped, counted and reported the same way. BGRA and P010
// pictures (virtual cameras) are converted on the way: BGRA with the BT.709 matrix, P010 to
// 8 bits keeping its BT.2020 colours, tagged with the transfer its node names.
#include "Velmora/platform/pipewire/PipeWireCore.h"

#include "Velmora/platform/pipewire/PipeWireAudioFormat.h"
#include "Velmora/platform/pipewire/PipeWireOwnedStream.h"

#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <spa/buffer/meta.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace velmora {
namespace {

using Core = PipeWireCaptureProvider::Core;

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::uint32_t spaLayout(const std::string& name)
{
    if (name == "I420") return SPA_VIDEO_FORMAT_I420;
    if (name == "YUY2") return SPA_VIDEO_FORMAT_YUY2;
    if (name == "BGRA") return SPA_VIDEO_FORMAT_BGRA;
    if (name == "P010") return SPA_VIDEO_FORMAT_P010_10LE;
    return SPA_VIDEO_FORMAT_NV12;
}

// Bytes of one pixel of the first plane.
int firstPlanePixelBytes(std::uint32_t layout)
{
    switch (layout) {
    case SPA_VIDEO_FORMAT_YUY2:
    case SPA_VIDEO_FORMAT_P010_10LE: return 2;
    case SPA_VIDEO_FORMAT_BGRA: return 4;
    default: return 1;
    }
}

// A virtual camera names the transfer of its 10-bit pictures in a node property, as this
// PipeWire's formats have no HDR transfer value.
TransferFunction transferOfNode(const std::map<std::string, std::string>& props)
{
    auto it = props.find("velmora.camera.transfer-function");
    if (it == props.end()) return TransferFunction::unknown;
    if (it->second == "hlg") return TransferFunction::hlg;
    if (it->second == "pq") return TransferFunction::pq;
    return TransferFunction::unknown;
}

Error streamFailed(const std::string& what, const std::string& node, const std::string& why)
{
    return Error{"io.velmora.pipewire", 4, "The " + what + " " + node + " cannot be read (" + why + ")"};
}

// What a stream needs for its pictures or sound: its callbacks run behind the owned stream's
// gate, on the loop thread (or the data loop). Derived bodies hold their own per-picture or
// per-sample state.
class StreamBody {
public:
    StreamBody(const PipeWireOwnedStream& stream, CaptureDeviceProvider::Sink sink)
        : stream_(stream), sink_(std::move(sink))
    {
    }
    virtual ~StreamBody() = default;

    /// The body's callbacks (their data: the body).
    static const pw_stream_events& events()
    {
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = onParamChanged;
            e.process = onProcess;
            return e;
        }();
        return events;
    }

protected:
    /// Inside a callback (the gate is held): hands a buffer to the consumer.
    void deliver(const SampleBufferRef& sample) { sink_(sample); }
    /// From a thread of the body's own: hands a buffer to the consumer unless the handle has closed.
    void deliverWhileOpen(const SampleBufferRef& sample)
    {
        stream_.whileOpen([&] { sink_(sample); });
    }
    pw_stream* stream() const { return stream_.get(); }

    virtual void formatChanged(const spa_pod*) {}
    virtual void process() = 0;

private:
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
    {
        if (id == SPA_PARAM_Format && param) static_cast<StreamBody*>(data)->formatChanged(param);
    }

    static void onProcess(void* data) { static_cast<StreamBody*>(data)->process(); }

    const PipeWireOwnedStream& stream_;
    CaptureDeviceProvider::Sink sink_;
};

pw_properties* captureProps(const char* mediaType, const char* role, const std::string& target)
{
    return pw_properties_new(PW_KEY_MEDIA_TYPE, mediaType, PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, role,
                             PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
}

// The caller's handle: it owns the stream and the body; opening asks the owner's loop for the
// stream, and destroying the handle shuts the gate, asks for the stream's destruction and lets
// the body go. The provider's core stays with the handle, so the owner is never let go on its
// own loop thread.
class PipeWireCaptureStream final : public CaptureStream {
public:
    explicit PipeWireCaptureStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~PipeWireCaptureStream() override
    {
        stream_.close();
        body_.reset();
    }

    const PipeWireOwnedStream& stream() const { return stream_; }

    /// Links the stream `name` to the node `nodeName` (a `what`: camera or microphone), its
    /// callbacks going to `body`, offering `format`.
    void open(std::unique_ptr<StreamBody> body, const char* name, const char* what, const std::string& nodeName,
              pw_properties* props, pw_stream_flags flags, const spa_pod* format)
    {
        body_ = std::move(body);
        auto status = [this, what, nodeName](const std::optional<std::string>& failure) {
            if (!failure) {
                reportStatus({});
                return;
            }
            log::error("[PipeWire] cannot read the " + std::string(what) + " " + nodeName + ": " + *failure);
            reportStatus(streamFailed(what, nodeName, *failure));
        };
        if (stream_.open(core_->owner, name, props, StreamBody::events(), body_.get(), PW_DIRECTION_INPUT, flags,
                         format, status) < 0) {
            // The connection went since the caller looked.
            const auto why = core_->owner->error();
            status(why.empty() ? "no connection to PipeWire" : why);
        }
    }

private:
    std::shared_ptr<Core> core_;
    PipeWireOwnedStream stream_;
    std::unique_ptr<StreamBody> body_;
};

class VideoBody final : public StreamBody {
public:
    /// Pictures converted but not yet taken by the consumer, at most.
    static constexpr int maxWaitingPictures = 2;

    VideoBody(const PipeWireOwnedStream& stream, CaptureDeviceProvider::Sink sink, MediaTime frameDuration,
              TransferFunction transfer)
        : StreamBody(stream, std::move(sink)),
          frameDuration_(frameDuration.isValid() ? frameDuration : MediaTime{1, 30}), nodeTransfer_(transfer)
    {
    }
    ~VideoBody() override
    {
        delivery_.reset(); // pictures still on their way meet the shut gate
    }

    /// The format asked of the node, built with `b`.
    const spa_pod* offer(const CaptureDeviceFormat& format, spa_pod_builder& b) const
    {
        // Fractions of whole and 1000/1001 rates: 1/30 s -> 30/1, 1001/30000 s -> 30000/1001.
        spa_fraction wanted{static_cast<std::uint32_t>(frameDuration_.timescale),
                            static_cast<std::uint32_t>(frameDuration_.value)};
        spa_rectangle size = SPA_RECTANGLE(std::uint32_t(format.width), std::uint32_t(format.height));
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(spaLayout(format.nativePixelFormat)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&wanted)));
    }

private:
    void formatChanged(const spa_pod* param) override
    {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        layout_ = info.format;
        width_ = int(info.size.width);
        height_ = int(info.size.height);
        if (info.framerate.num > 0) {
            frameDuration_ = {std::int64_t(info.framerate.denom), std::int32_t(info.framerate.num)};
        }
        pool_ = std::make_unique<PixelBufferPool>(width_ & ~1, height_ & ~1, PixelFormat::nv12VideoRange, 16);
        colorTags_ = {ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709};
        if (info.format == SPA_VIDEO_FORMAT_P010_10LE)
            colorTags_ = {ColorPrimaries::bt2020, nodeTransfer_, YCbCrMatrix::bt2020};
        // Ask for the producer's header, which carries each picture's presentation time.
        std::uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(stream(), params, 1);
    }

    // Outside real-time mode one call may find several buffers waiting: take them all.
    void process() override
    {
        pw_stream* on = stream();
        while (pw_buffer* b = pw_stream_dequeue_buffer(on)) {
            SampleBufferRef sample = convert(b->buffer);
            pw_stream_queue_buffer(on, b);
            if (sample) handOn(std::move(sample));
        }
    }

    void handOn(SampleBufferRef sample)
    {
        if (waiting_.load() >= maxWaitingPictures) {
            countDrop(behindLog_, "the camera's consumer is behind");
            return;
        }
        ++waiting_;
        delivery_->async([this, sample = std::move(sample)] {
            --waiting_;
            deliverWhileOpen(sample);
        });
    }

    static void countDrop(log::RateLimiter& limiter, const char* why)
    {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (auto n = limiter.tick(std::chrono::duration_cast<std::chrono::nanoseconds>(now))) {
            log::line(std::string("[PipeWire] ") + why + ", discarded " + std::to_string(n) + " frames");
        }
    }

    SampleBufferRef convert(spa_buffer* buf)
    {
        if (!pool_ || buf->n_datas < 1 || !buf->datas[0].data) return nullptr;
        auto image = pool_->acquire();
        if (!image) {
            countDrop(poolDropLog_, "camera buffers all in use");
            return nullptr;
        }
        const spa_data& d0 = buf->datas[0];
        if (!d0.chunk || (d0.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return nullptr;
        const auto* base = static_cast<const std::uint8_t*>(d0.data) + d0.chunk->offset;
        const std::size_t pixelBytes = std::size_t(firstPlanePixelBytes(layout_));
        int stride = d0.chunk->stride > 0 ? d0.chunk->stride : int(pixelBytes) * width_;
        int w = image->width(), h = image->height();
        // The producer's buffer must hold what its format says, or the picture is dropped
        // (a buffer from before a renegotiation, an empty first buffer).
        const bool twoPlanes = layout_ == SPA_VIDEO_FORMAT_NV12 || layout_ == SPA_VIDEO_FORMAT_P010_10LE;
        const bool chromaApart = twoPlanes && buf->n_datas >= 2 && buf->datas[1].data;
        std::size_t minStride = pixelBytes * width_;
        std::size_t planeBytes = std::size_t(stride) * height_;
        std::size_t needed = layout_ == SPA_VIDEO_FORMAT_YUY2 || layout_ == SPA_VIDEO_FORMAT_BGRA ? planeBytes
                             : chromaApart                                                       ? planeBytes
                                                                           : planeBytes + planeBytes / 2;
        if (std::size_t(stride) < minStride || d0.chunk->offset > d0.maxsize || needed > d0.chunk->size ||
            needed > d0.maxsize - d0.chunk->offset) {
            return nullptr;
        }
        if (chromaApart) {
            const spa_data& d1 = buf->datas[1];
            if (!d1.chunk || d1.chunk->offset > d1.maxsize || planeBytes / 2 > d1.maxsize - d1.chunk->offset) return nullptr;
        }
        // The second plane of NV12 and P010: its own data block, or right after the first plane.
        const std::uint8_t* chroma = chromaApart ? static_cast<const std::uint8_t*>(buf->datas[1].data) +
                                                       (buf->datas[1].chunk ? buf->datas[1].chunk->offset : 0)
                                                 : base + planeBytes;
        const auto& y = image->plane(0);
        const auto& c = image->plane(1);
        switch (layout_) {
        case SPA_VIDEO_FORMAT_NV12: {
            for (int r = 0; r < h; ++r) std::memcpy(y.data + r * y.stride, base + std::size_t(r) * stride, w);
            for (int r = 0; r < h / 2; ++r) std::memcpy(c.data + r * c.stride, chroma + std::size_t(r) * stride, w);
            break;
        }
        case SPA_VIDEO_FORMAT_I420: {
            const std::uint8_t* u = base + std::size_t(stride) * height_;
            const std::uint8_t* v = u + std::size_t(stride / 2) * (height_ / 2);
            for (int r = 0; r < h; ++r) std::memcpy(y.data + r * y.stride, base + std::size_t(r) * stride, w);
            for (int r = 0; r < h / 2; ++r) {
                for (int x = 0; x < w / 2; ++x) {
                    c.data[r * c.stride + 2 * x] = u[std::size_t(r) * (stride / 2) + x];
                    c.data[r * c.stride + 2 * x + 1] = v[std::size_t(r) * (stride / 2) + x];
                }
            }
            break;
        }
        case SPA_VIDEO_FORMAT_YUY2: {
            for (int r = 0; r < h; ++r) {
                const std::uint8_t* in = base + std::size_t(r) * stride;
                for (int x = 0; x < w; ++x) y.data[r * y.stride + x] = in[2 * x];
                if (r % 2 == 0) {
                    for (int x = 0; x < w / 2; ++x) {
                        c.data[(r / 2) * c.stride + 2 * x] = in[4 * x + 1];
                        c.data[(r / 2) * c.stride + 2 * x + 1] = in[4 * x + 3];
                    }
                }
            }
            break;
        }
        case SPA_VIDEO_FORMAT_BGRA:
        case SPA_VIDEO_FORMAT_P010_10LE: {
            PixelBufferScaler::Planes source;
            source.width = w;
            source.height = h;
            source.data[0] = base;
            source.stride[0] = stride;
            if (layout_ == SPA_VIDEO_FORMAT_BGRA) {
                source.avPixelFormat = AV_PIX_FMT_BGRA;
                source.matrix = YCbCrMatrix::bt709; // the matrix the 8-bit pictures are made with
            } else {
                source.avPixelFormat = AV_PIX_FMT_P010LE;
                source.data[1] = chroma;
                source.stride[1] = stride;
                source.matrix = YCbCrMatrix::bt2020; // kept: only the depth changes
            }
            image->colorTags = colorTags_;
            if (!scaler_.scale(source, *image)) return nullptr;
            break;
        }
        default: return nullptr;
        }
        image->colorTags = colorTags_;
        auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        std::int64_t ptsNs = header && header->pts > 0 ? header->pts : monotonicNs();
        return SampleBuffer::makeImage(image, {frameDuration_, MediaTime{ptsNs, 1000000000}, MediaTime::invalid()});
    }

    MediaTime frameDuration_;   // loop thread once connected
    const TransferFunction nodeTransfer_; // of 10-bit pictures, as the node named it
    std::uint32_t layout_ = SPA_VIDEO_FORMAT_UNKNOWN;
    int width_ = 0;
    int height_ = 0;
    ColorTags colorTags_;
    PixelBufferScaler scaler_; // on the loop thread
    std::unique_ptr<PixelBufferPool> pool_;
    log::RateLimiter poolDropLog_; // on the loop thread
    log::RateLimiter behindLog_;   // on the loop thread
    std::atomic<int> waiting_{0};
    std::unique_ptr<DispatchQueue> delivery_ = std::make_unique<DispatchQueue>("io.velmora.pipewire.camera-delivery");
};

class AudioBody final : public StreamBody {
public:
    AudioBody(const PipeWireOwnedStream& stream, CaptureDeviceProvider::Sink sink)
        : StreamBody(stream, std::move(sink))
    {
        batch_.reserve(64); // more than a stream's buffers: taking a batch never allocates
    }

    /// The format asked of the node, built with `b`.
    static const spa_pod* offer(spa_pod_builder& b)
    {
        spa_audio_info_raw info = pipeWireCaptureAudioFormat();
        return spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info);
    }

private:
    void process() override
    {
        // Every buffer waiting is taken before any is stamped: a batch that waited for a busy
        // process is sound that came late, not sound that was lost, and its first sample is
        // at the latest as old as the whole batch.
        batch_.clear();
        std::int64_t batchFrames = 0;
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream())) {
            if (batch_.size() == batch_.capacity()) {
                take(batch_, batchFrames);
                batch_.clear();
                batchFrames = 0;
            }
            batch_.push_back(b);
            batchFrames += frameCount(*b);
        }
        take(batch_, batchFrames);
    }

    static std::int64_t frameCount(const pw_buffer& b)
    {
        const spa_data& d = b.buffer->datas[0];
        const bool inside = d.chunk && d.chunk->offset <= d.maxsize && d.chunk->size <= d.maxsize - d.chunk->offset;
        return d.data && inside && d.chunk->size >= 4 ? d.chunk->size / 4 : 0;
    }

    void take(const std::vector<pw_buffer*>& batch, std::int64_t batchFrames)
    {
        if (batch.empty()) return;
        // The time of the first sample counts on in samples, so sound stays continuous
        // through scheduling jitter. It moves on to the monotonic clock only when the batch
        // ends more than a quarter second after the count (the source lost sound or stalled),
        // and never back: sound stamped once is never followed by earlier sound.
        const std::int64_t batchStart = monotonicNs() / 1000 * 48 / 1000 - batchFrames;
        if (nextFrame_ < 0 || batchStart - nextFrame_ > 12000) nextFrame_ = batchStart;
        for (pw_buffer* b : batch) {
            SampleBufferRef sample;
            if (const std::int64_t frames = frameCount(*b); frames > 0) {
                const spa_data& d = b->buffer->datas[0];
                PCMBuffer pcm = PCMBuffer::make({SampleFormat::s16, true, 2, 48000.0}, frames);
                std::memcpy(pcm.data.data(), static_cast<const std::uint8_t*>(d.data) + d.chunk->offset, frames * 4);
                sample = SampleBuffer::makeAudio(std::move(pcm), {MediaTime{frames, 48000}, MediaTime{nextFrame_, 48000},
                                                                  MediaTime::invalid()});
                nextFrame_ += frames;
            }
            pw_stream_queue_buffer(stream(), b);
            if (sample) deliver(sample);
        }
    }

    std::vector<pw_buffer*> batch_; // on the data loop
    std::int64_t nextFrame_ = -1;   // on the data loop
};

} // namespace

std::unique_ptr<CaptureStream> openPipeWireVideo(std::shared_ptr<Core> core, const std::string& nodeName,
                                                 const CaptureDeviceFormat& format, MediaTime frameDuration,
                                                 CaptureDeviceProvider::Sink sink)
{
    if (!core->owner->connected()) return nullptr;
    const auto props = core->nodeProps(nodeName, CaptureMediaType::video);
    auto stream = std::make_unique<PipeWireCaptureStream>(std::move(core));
    auto body = std::make_unique<VideoBody>(stream->stream(), std::move(sink), frameDuration,
                                            props ? transferOfNode(*props) : TransferFunction::unknown);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* offer = body->offer(format, b);
    stream->open(std::move(body), "velmora-camera", "camera", nodeName, captureProps("Video", "Camera", nodeName),
                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), offer);
    return stream;
}

std::unique_ptr<CaptureStream> openPipeWireAudio(std::shared_ptr<Core> core, const std::string& nodeName,
                                                 CaptureDeviceProvider::Sink sink)
{
    if (!core->owner->connected()) return nullptr;
    auto stream = std::make_unique<PipeWireCaptureStream>(std::move(core));
    auto body = std::make_unique<AudioBody>(stream->stream(), std::move(sink));
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // The process callback runs on the data loop, apart from the pictures (see above).
    stream->open(std::move(body), "velmora-microphone", "microphone", nodeName,
                 captureProps("Audio", "Communication", nodeName),
                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_RT_PROCESS),
                 AudioBody::offer(b));
    return stream;
}

} // namespace velmora
