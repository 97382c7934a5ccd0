#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"

#include "Velmora/platform/AnnexB.h"
#include "Velmora/platform/MP4TrackSetup.h"
#include "Velmora/platform/ffmpeg/Libav.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/Log.h"
#include "base/Mutex.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/pixdesc.h>
}

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace velmora {
namespace {

Error failure(const char* what, int averror)
{
    return Error{VideoPictureDecoder::errorDomain, averror, std::string(what) + ": " + libav::errorText(averror)};
}

// 4:2:0 pictures are decoded into surfaces of our own: one allocation holding the planes the
// decoder writes (luma, Cb, Cr, padded as it asks) and room for what the picture handed out
// lacks: for 8-bit the interleaved chroma plane of the NV12 picture, whose luma and planar chroma
// are the decoder's own; for 10-bit both planes of a P010 picture (the decoder's samples sit in
// the low bits of planar words). Handing a picture out copies nothing: that room is filled only
// when a reader asks for it (a view reads the decoder's planes instead). The decoder never writes
// a picture again once it has put it out, and reads it only as a reference, so the caller and the
// decoder share its planes safely; the surface returns to its pool when both have let go. (A
// 10-bit picture repacked into a pooled P010 buffer on the decoding thread cost an eighth of a
// 2160p picture's decoding and drawing; libavcodec's own buffers, held by a picture, came back
// zeroed afresh.)
bool decodesIntoSurfaces(int avPixelFormat)
{
    return avPixelFormat == AV_PIX_FMT_YUV420P || avPixelFormat == AV_PIX_FMT_YUVJ420P ||
           avPixelFormat == AV_PIX_FMT_YUV420P10LE;
}

bool tenBitSurface(int avPixelFormat) { return avPixelFormat == AV_PIX_FMT_YUV420P10LE; }

constexpr std::size_t surfaceAlign = 64;   // the pixel buffers' plane alignment
constexpr std::size_t surfaceSlop = 16 + 64; // past each plane, for the decoder's overreads (as libavcodec's own)

std::size_t alignUp(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// At the start of a surface: where the planes of the picture handed out lie that are not the
// decoder's (8-bit: NV12's chroma; 10-bit: P010's luma and chroma, one stride for both).
struct SurfaceHeader {
    std::size_t lumaOffset = 0; // 10-bit only
    std::size_t chromaOffset = 0;
    std::size_t chromaStride = 0;
};

std::uint8_t* surfaceBase(const AVBufferRef* buffer)
{
    return reinterpret_cast<std::uint8_t*>(alignUp(reinterpret_cast<std::uintptr_t>(buffer->data), surfaceAlign));
}

// A surface starts on a huge page's boundary and asks for huge pages (transparent ones: the
// system's "madvise" setting gives them only where asked). A 2160p surface spans over 4,000 small
// pages and each of its rows starts on another, so the decoder's motion compensation and the
// draw's reads walk the page tables every few rows; on huge pages it takes nine entries, and comes
// in with a fault a 2 MB page instead of one a 4 kB one. libavcodec's 2160p H.264 decoding on
// the player's settings cost 6-13 % less CPU so (ffmpeg, 240 pictures, five alternating pairs,
// 4.80-5.29 s against 5.38-5.61 s, page faults 10,000 against 24,000). Where the system gives no
// huge pages the hint does nothing: small pages, as any allocation. A surface smaller than a
// huge page (pictures under about 720p) stays on small ones.
constexpr std::size_t hugePage = std::size_t(2) << 20;

void freeSurface(void*, std::uint8_t* data) { std::free(data); }

AVBufferRef* allocateSurface(std::size_t size)
{
    const bool huge = size >= hugePage;
    void* data = nullptr;
    if (::posix_memalign(&data, huge ? hugePage : surfaceAlign, size) != 0) return nullptr;
    if (huge) ::madvise(data, size, MADV_HUGEPAGE);
    AVBufferRef* buffer = av_buffer_create(static_cast<std::uint8_t*>(data), size, freeSurface, nullptr, 0);
    if (!buffer) std::free(data);
    return buffer;
}

// The picture area an HEVC packet carrying its parameter sets and a slice gives (libavcodec's
// parser reads them; a description need not name its size), 0 when it cannot tell.
std::int64_t hevcPictureArea(std::span<const std::uint8_t> packet)
{
    const auto [width, height] = libav::parsedPictureSize(AV_CODEC_ID_HEVC, packet);
    return width > 0 && height > 0 ? std::int64_t(width) * height : 0;
}

// What an HEVC sample's pictures are: whether one starts a picture chain (an IRAP picture: BLA,
// IDR or CRA, which refers to nothing before it), whether that is a CRA (whose leading pictures,
// when a stream has them, may refer to pictures before it), and whether one leads a key frame
// (RADL or RASL).
struct HEVCSampleKinds {
    bool keyFrame = false, cleanRandomAccess = false, leading = false;
};

HEVCSampleKinds hevcSampleKinds(const SampleBuffer& sample)
{
    HEVCSampleKinds kinds;
    const auto units = annexb::sampleUnits(sample.data(), sample.formatDescription()->nalUnitHeaderLength);
    if (!units) return kinds;
    for (const auto& unit : *units) {
        if (unit.empty()) continue;
        const int type = annexb::nalType(unit[0], VideoCodecType::hevc);
        if (type >= 16 && type <= 23) kinds.keyFrame = true;
        if (type == 21) kinds.cleanRandomAccess = true;
        if (type >= 6 && type <= 9) kinds.leading = true;
    }
    return kinds;
}

} // namespace

struct VideoPictureDecoder::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    VideoFormatDescription::Codec codec;
    // The description whose parameter sets the decoder has been given.
    std::optional<VideoFormatDescription> format;
    std::unique_ptr<PixelBufferPool> pool;
    PixelBufferScaler scaler;
    log::RateLimiter dropLog;
    // Surfaces of one size; a pool replaced by a size change is freed when its last surface
    // comes back. Pictures handed out from surfaces, counted against the caller's share.
    // Frame threads ask for surfaces from their own threads: the mutex guards the pool's setup.
    Mutex surfacesMutex;
    AVBufferPool* surfaces VELMORA_GUARDED_BY(surfacesMutex) = nullptr;
    std::size_t surfaceBytes VELMORA_GUARDED_BY(surfacesMutex) = 0;
    std::shared_ptr<std::atomic<int>> surfacePictures = std::make_shared<std::atomic<int>>(0);

    int threads = 1; // decoderThreads() of the stream it was opened for
    bool frameThreads = false; // a picture a thread in flight, each held back a picture
    bool draining = false;     // told the stream ended (drainPicture()); takes no packet until flushed
    // The presentation time (90 kHz) of the newest picture taken, AV_NOPTS_VALUE when unknown.
    std::int64_t newestPts = AV_NOPTS_VALUE;

    Codec(VideoFormatDescription::Codec c, int threadCount, bool frames)
        : codec(c), threads(threadCount), frameThreads(frames)
    {
    }
    ~Codec()
    {
        avcodec_free_context(&context);
        av_packet_free(&packet);
        av_frame_free(&frame);
        av_buffer_pool_uninit(&surfaces);
    }

    // The decoder's allocator: a surface for 8-bit 4:2:0, libavcodec's own buffers otherwise.
    static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags)
    {
        if (!decodesIntoSurfaces(frame->format)) return avcodec_default_get_buffer2(context, frame, flags);
        auto& self = *static_cast<Codec*>(context->opaque);
        int width = frame->width, height = frame->height;
        int strideAlign[AV_NUM_DATA_POINTERS];
        avcodec_align_dimensions2(context, &width, &height, strideAlign);
        // Strides of whole 64-byte blocks in every plane (chroma has half luma's).
        const bool tenBit = tenBitSurface(frame->format);
        const std::size_t lumaStride = alignUp(std::size_t(width) * (tenBit ? 2 : 1), 2 * surfaceAlign);
        const std::size_t chromaStride = lumaStride / 2;
        const std::size_t lumaBytes = alignUp(lumaStride * std::size_t(height) + surfaceSlop, surfaceAlign);
        const std::size_t chromaBytes =
            alignUp(chromaStride * std::size_t((height + 1) / 2) + surfaceSlop, surfaceAlign);
        // The handed-out picture's own planes: NV12's chroma, or P010's luma and chroma (luma's stride).
        const std::size_t ownLumaBytes = tenBit ? lumaStride * std::size_t(height) : 0;
        const std::size_t ownChromaBytes = lumaStride * std::size_t((height + 1) / 2);
        const std::size_t decoderBytes = surfaceAlign + lumaBytes + 2 * chromaBytes;
        const std::size_t bytes = decoderBytes + ownLumaBytes + ownChromaBytes;
        AVBufferRef* buffer = nullptr;
        {
            MutexLock lock(self.surfacesMutex);
            if (!self.surfaces || self.surfaceBytes != bytes) {
                av_buffer_pool_uninit(&self.surfaces);
                // One alignment's worth more, so the surface can start on a 64-byte boundary
                // wherever it lies.
                self.surfaces = av_buffer_pool_init(bytes + surfaceAlign, &allocateSurface);
                self.surfaceBytes = bytes;
                if (!self.surfaces) return AVERROR(ENOMEM);
            }
            buffer = av_buffer_pool_get(self.surfaces);
        }
        if (!buffer) return AVERROR(ENOMEM);
        std::uint8_t* base = surfaceBase(buffer);
        const SurfaceHeader header{decoderBytes, decoderBytes + ownLumaBytes, lumaStride};
        std::memcpy(base, &header, sizeof header);
        frame->buf[0] = buffer;
        frame->data[0] = base + surfaceAlign;
        frame->data[1] = frame->data[0] + lumaBytes;
        frame->data[2] = frame->data[1] + chromaBytes;
        frame->linesize[0] = int(lumaStride);
        frame->linesize[1] = frame->linesize[2] = int(chromaStride);
        return 0;
    }

    int open()
    {
        libav::quietLogging();
        const AVCodec* decoder =
            avcodec_find_decoder(codec == VideoFormatDescription::Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        if (!decoder) return AVERROR_DECODER_NOT_FOUND;
        if (!packet || !frame) return AVERROR(ENOMEM);
        context = avcodec_alloc_context3(decoder);
        if (!context) return AVERROR(ENOMEM);
        context->thread_count = threads;
        if (frameThreads) {
            // libavcodec turns frame threads off in low-delay mode.
            context->thread_type = FF_THREAD_FRAME;
#if FF_API_THREAD_SAFE_CALLBACKS
            // getBuffer() may be called from the frame threads (the surfaces' pool is locked);
            // libavcodec of this version asks to be told so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
        } else {
            context->thread_type = FF_THREAD_SLICE;
            context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        }
        context->opaque = this;
        context->get_buffer2 = &Codec::getBuffer;
        return avcodec_open2(context, decoder, nullptr);
    }

    void dropped(const std::string& logTag)
    {
        if (auto n = dropLog.tick(std::chrono::steady_clock::now().time_since_epoch()))
            log::line(logTag + " no free picture buffer, dropped " + std::to_string(n) + " frames");
    }

    // The decoded frame as NV12 or P010 on its own surface: its planes as the decoder left them,
    // NV12's chroma interleaved (or P010's planes repacked) when first read. Null when the frame is not on an aligned surface (a crop
    // that moved the luma off its alignment), for the copying path to take.
    PixelBufferRef surfacePicture(int poolBuffers, const std::string& logTag, PixelFormat format, int width,
                                  int height, bool& handled)
    {
        handled = false;
        if (!decodesIntoSurfaces(frame->format) || !frame->buf[0] || frame->buf[1] ||
            reinterpret_cast<std::uintptr_t>(frame->data[0]) % surfaceAlign != 0)
            return nullptr;
        handled = true;
        // As many pictures out at once as the pool of the copying path would lend.
        if (surfacePictures->fetch_add(1) >= poolBuffers) {
            surfacePictures->fetch_sub(1);
            dropped(logTag);
            return nullptr;
        }
        AVBufferRef* surface = av_buffer_ref(frame->buf[0]);
        if (!surface) {
            surfacePictures->fetch_sub(1);
            return nullptr;
        }
        SurfaceHeader header;
        std::memcpy(&header, surfaceBase(surface), sizeof header);
        std::uint8_t* chroma = surfaceBase(surface) + header.chromaOffset;
        auto decoderPlane = [&](int i, int w, int h) {
            return PixelBuffer::Plane{frame->data[i], std::size_t(frame->linesize[i]), w, h};
        };
        auto release = [surface, count = surfacePictures]() mutable {
            av_buffer_unref(&surface);
            count->fetch_sub(1);
        };
        PixelBufferRef buffer;
        if (tenBitSurface(frame->format)) {
            const PixelBuffer::Plane planes[2] = {
                {surfaceBase(surface) + header.lumaOffset, header.chromaStride, width, height},
                {chroma, header.chromaStride, width / 2, height / 2}};
            const PixelBuffer::PlanarTenBit planar{decoderPlane(0, width, height), decoderPlane(1, width / 2, height / 2),
                                                   decoderPlane(2, width / 2, height / 2)};
            buffer = PixelBuffer::wrapPlanarTenBit(width, height, format, planes, planar, release);
        } else {
            const PixelBuffer::Plane planes[2] = {decoderPlane(0, width, height),
                                                  {chroma, header.chromaStride, width / 2, height / 2}};
            const PixelBuffer::PlanarChroma planar{decoderPlane(1, width / 2, height / 2),
                                                   decoderPlane(2, width / 2, height / 2)};
            buffer = PixelBuffer::wrapPlanarChroma(width, height, format, planes, planar, release);
        }
        if (!buffer) {
            av_buffer_unref(&surface);
            surfacePictures->fetch_sub(1);
        }
        return buffer;
    }

    // The decoded frame in NV12 (its own surface, or a pooled copy) or a pooled P010 buffer,
    // with the stream's colour tags.
    PixelBufferRef picture(int poolBuffers, const std::string& logTag)
    {
        const auto* description = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
        if (!description) return nullptr;
        const bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
        const bool tenBit = description->comp[0].depth > 8;
        const PixelFormat format = tenBit ? (fullRange ? PixelFormat::p010FullRange : PixelFormat::p010VideoRange)
                                          : (fullRange ? PixelFormat::nv12FullRange : PixelFormat::nv12VideoRange);
        // 4:2:0 buffers have even sizes; an odd edge row or column is left out.
        const int width = frame->width & ~1;
        const int height = frame->height & ~1;
        bool handled = false;
        if (auto buffer = surfacePicture(poolBuffers, logTag, format, width, height, handled)) {
            buffer->colorTags = libav::colorTags(frame->color_primaries, frame->color_trc, frame->colorspace);
            return buffer;
        }
        if (handled) return nullptr;
        if (!pool || pool->width() != width || pool->height() != height || pool->format() != format)
            pool = std::make_unique<PixelBufferPool>(width, height, format, poolBuffers);
        auto buffer = pool->acquire();
        if (!buffer) {
            dropped(logTag);
            return nullptr;
        }
        PixelBufferScaler::Planes source;
        source.avPixelFormat = frame->format;
        source.width = width;
        source.height = height;
        for (int i = 0; i < 4; ++i) {
            source.data[i] = frame->data[i];
            source.stride[i] = frame->linesize[i];
        }
        buffer->colorTags = libav::colorTags(frame->color_primaries, frame->color_trc, frame->colorspace);
        source.matrix = buffer->colorTags.matrix;
        source.fullRange = fullRange;
        if (!scaler.scale(source, *buffer)) return nullptr;
        return buffer;
    }
};

// The decoder's threads for a stream, by codec and size; frame threads, which hold each picture
// back by a frame per thread, only for HEVC behind its stream (decodeInTime()). H.264 from libx264 carries a slice per encoder thread,
// which slice threads (one a core) decode side by side for about the CPU of one (2160p: 9-11 ms a
// picture against 11-12, and half the wall time). HEVC from libx265 carries wavefront rows, whose
// threads wait on each other: up to 1080p one thread (more cost 10-30 % more CPU for little or no
// time gained). Above it (2160p SDR and HLG, four cores, a machine at load 22-29): beside four
// busy loops one thread took 91-159 ms of wall time a picture and two 53-89 ms, for the same CPU
// (30-41 ms); without them one thread cost less CPU (28-34 ms against 35-51) and kept time (29-37
// ms against 36-52). So decodeInTime() starts every HEVC stream on one thread and turns to two
// when the decoding falls behind its stream; decode() alone, with no clock to tell, keeps two
// slice threads above 1080p. Behind, two frame threads (each decodes a picture of its own while
// the other decodes the next) beat two slice threads on both counts (ffmpeg with these settings,
// 120 pictures of each 2160p stream, cores 2-5 at load 19-24, three runs, CPU / wall a picture):
// SDR 37-43 / 33-36 ms against 41-46 / 39-48, HLG 43-60 / 36-57 against 58-61 / 58-62; one
// thread 39-42 / 40-45 and 48-59 / 51-61. The price is one picture held back (33 ms at 30 fps).
int VideoPictureDecoder::decoderThreads(VideoFormatDescription::Codec codec, std::int64_t area) const
{
    if (codec == VideoFormatDescription::Codec::h264) return 0; // one a core
    if (hevcThreads_ > 0) return hevcThreads_;
    return area > 1920 * 1088 ? 2 : 1;
}

VideoPictureDecoder::VideoPictureDecoder(int poolBuffers, std::string logTag)
    : poolBuffers_(poolBuffers), logTag_(std::move(logTag))
{
}

VideoPictureDecoder::~VideoPictureDecoder() = default;

int VideoPictureDecoder::hevcThreads() const
{
    if (codec_ && codec_->codec == VideoFormatDescription::Codec::hevc) return codec_->threads;
    return std::max(1, hevcThreads_);
}

Result<PixelBufferRef> VideoPictureDecoder::decodeInTime(const SampleBuffer& sample)
{
    if (hevcThreads_ == 0) hevcThreads_ = 1; // a decoder opened by size reopens at the next key frame
    const bool hevc = sample.kind() == SampleBuffer::Kind::compressedVideo && sample.formatDescription() &&
                      sample.formatDescription()->codec == VideoFormatDescription::Codec::hevc;
    if (hevc) {
        const auto kinds = hevcSampleKinds(sample);
        // A stream that reorders its pictures may lead its key frames with some (seen or not yet).
        leadingPictures_ = leadingPictures_ || kinds.leading || (codec_ && codec_->context->has_b_frames > 0);
        if (kinds.keyFrame && !(kinds.cleanRandomAccess && leadingPictures_)) {
            if (behind_) {
                hevcThreads_ = 2;
                behind_ = false;
            }
            // libavcodec takes its threads when it opens: a decoder on others opens afresh here,
            // at a picture that refers to nothing before it.
            if (codec_ && codec_->codec == VideoFormatDescription::Codec::hevc &&
                (codec_->threads != hevcThreads_ || codec_->frameThreads != (hevcThreads_ >= 2)))
                codec_.reset();
        }
    }
    const auto start = std::chrono::steady_clock::now();
    auto picture = decode(sample);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!hevc || hevcThreads_ >= 2) return picture;
    // How far the decoding is behind the stream: what each picture took beyond the stream's step
    // to it (a step back or a gap of over a second, a new stream's, counts as none).
    const auto pts = sample.presentationTimeStamp();
    double step = 0;
    if (pts.isValid()) {
        const double time = pts.seconds();
        if (lastTime_ && time > *lastTime_ && time - *lastTime_ <= 1.0) step = time - *lastTime_;
        lastTime_ = time;
    }
    if (step > 0) pictureSeconds_ = step;
    lateSeconds_ = std::max(0.0, lateSeconds_ + took - step);
    if (pictureSeconds_ > 0 && lateSeconds_ > behindPictures * pictureSeconds_) behind_ = true;
    return picture;
}

MediaTime VideoPictureDecoder::pictureTime() const
{
    if (!codec_ || codec_->newestPts == AV_NOPTS_VALUE) return MediaTime::invalid();
    return MediaTime(codec_->newestPts, 90000);
}

void VideoPictureDecoder::flush()
{
    if (!codec_) return;
    avcodec_flush_buffers(codec_->context);
    codec_->draining = false;
    codec_->format.reset();
}

void VideoPictureDecoder::dropPictures()
{
    if (!codec_) return;
    avcodec_flush_buffers(codec_->context);
    codec_->draining = false;
}

Result<PixelBufferRef> VideoPictureDecoder::drainPicture()
{
    if (!codec_) return PixelBufferRef();
    auto& d = *codec_;
    d.newestPts = AV_NOPTS_VALUE;
    if (!d.draining) {
        // An empty packet tells libavcodec the stream ended: it lets go of what it holds back.
        const int error = avcodec_send_packet(d.context, nullptr);
        if (error < 0 && error != AVERROR_EOF) return failure("drain failed", error);
        d.draining = true;
    }
    for (;;) {
        const int error = avcodec_receive_frame(d.context, d.frame);
        if (error < 0) {
            // Ended (or failed): a decoder told of the end takes packets again only once flushed.
            dropPictures();
            if (error == AVERROR_EOF || error == AVERROR(EAGAIN)) return PixelBufferRef();
            return failure("drain failed", error);
        }
        auto picture = d.picture(poolBuffers_, logTag_);
        const std::int64_t framePts = d.frame->pts;
        av_frame_unref(d.frame);
        if (picture) {
            d.newestPts = framePts;
            return picture;
        }
    }
}

Result<PixelBufferRef> VideoPictureDecoder::decode(const SampleBuffer& sample)
{
    if (sample.kind() != SampleBuffer::Kind::compressedVideo || !sample.formatDescription()) {
        return failure("not a compressed video sample", AVERROR_INVALIDDATA);
    }
    const auto& format = *sample.formatDescription();
    // HEVC behind its stream (decodeInTime()) decodes on frame threads.
    const bool frameThreads = format.codec == VideoFormatDescription::Codec::hevc && hevcThreads_ >= 2;
    auto open = [&](int threads) {
        codec_ = std::make_unique<Codec>(format.codec, threads, frameThreads);
        const int error = codec_->open();
        if (error < 0) codec_.reset();
        return error;
    };
    if (!codec_ || codec_->codec != format.codec) {
        if (int error = open(decoderThreads(format.codec, 0)); error < 0) return failure("decoder open failed", error);
    }

    // Annex-B samples go to the decoder as they are; only a new description's parameter sets,
    // or the length-prefixed form, need bytes of their own.
    const bool newFormat = codec_->format != format;
    std::vector<std::uint8_t> bytes;
    if (newFormat) bytes = mp4::parameterSetsAnnexB(format);
    std::span<const std::uint8_t> packet = sample.data();
    if (newFormat || format.nalUnitHeaderLength != VideoFormatDescription::annexB) {
        // The parameter sets count as given only once a packet carrying them reached the
        // decoder: a malformed first sample must not leave every later one without them.
        if (!annexb::appendSample(bytes, sample.data(), format.nalUnitHeaderLength))
            return failure("malformed sample", AVERROR_INVALIDDATA);
        packet = bytes;
    }
    // A new description whose size takes other threads opens the decoder afresh: its parameter
    // sets go in with this sample either way.
    if (newFormat && format.codec == VideoFormatDescription::Codec::hevc) {
        if (const auto area = hevcPictureArea(packet); area > 0) {
            const int threads = decoderThreads(format.codec, area);
            if (threads != codec_->threads || frameThreads != codec_->frameThreads) {
                if (int error = open(threads); error < 0) return failure("decoder open failed", error);
            }
        }
    }
    auto& d = *codec_;
    // A drain left unfinished: the decoder takes no packet after the end until it is flushed.
    if (d.draining) dropPictures();
    // The packet holds no reference, so the decoder copies what it keeps.
    d.packet->data = const_cast<std::uint8_t*>(packet.data());
    d.packet->size = int(packet.size());
    const auto pts = sample.presentationTimeStamp();
    d.packet->pts = pts.isValid() ? pts.convertScale(90000).value : AV_NOPTS_VALUE;
    PixelBufferRef newest;
    d.newestPts = AV_NOPTS_VALUE;
    // Takes every picture the decoder has ready: EAGAIN once it wants the next packet.
    const auto receive = [&] {
        for (;;) {
            const int error = avcodec_receive_frame(d.context, d.frame);
            if (error < 0) return error;
            auto picture = d.picture(poolBuffers_, logTag_);
            const std::int64_t framePts = d.frame->pts;
            av_frame_unref(d.frame);
            if (picture) {
                newest = std::move(picture);
                d.newestPts = framePts;
            }
        }
    };
    int error = avcodec_send_packet(d.context, d.packet);
    if (error == AVERROR(EAGAIN)) {
        // The decoder holds pictures it wants taken before it takes another packet: they are
        // taken, and the same packet goes in again (left out, its picture and every one that
        // refers to it would be lost).
        error = receive();
        if (error == AVERROR(EAGAIN)) error = avcodec_send_packet(d.context, d.packet);
    }
    d.packet->data = nullptr;
    d.packet->size = 0;
    if (error < 0) return failure("decode failed", error);
    if (newFormat) d.format = format;
    error = receive();
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return newest;
    return failure("decode failed", error);
}

} // namespace velmora
