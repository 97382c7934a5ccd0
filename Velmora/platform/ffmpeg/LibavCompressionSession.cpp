/*
 * Encodes pictures to H.264 or HEVC with libavcodec, on a VAAPI device where one opens and
 * otherwise with libx264 or libx265. Settings gather in config_ until prepareToEncodeFrames opens
 * an encoder, and encodeFrame refuses pictures before that and after completeFrames. A picture is
 * wrapped, copied or converted by sourceFrame, uploaded if the encoder is VAAPI, and sent;
 * drainPackets then passes finished packets to deliver, which calls the output handler on the
 * caller's thread. Packets get their times from the front of pendingTimes_, which holds only while
 * the encoder never reorders. Rate changes and preset steps that need a new encoder meet in
 * reopenPending_, which encodeFrame acts on.
 */
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"

#include "Velmora/platform/AnnexB.h"
#include "Velmora/platform/ffmpeg/Libav.h"
#include "base/Format.h"
#include "base/Log.h"
#include "mediatypes/ChromaLayout.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include <sched.h>
#include <unistd.h>

namespace velmora {
namespace {

// Doubles are cut toward zero, so 29.97 reads as 29. A value of another kind, such as the
// data-rate pair, reads as 0, and the caller cannot tell it from a real zero.
std::int64_t asInteger(const VideoCompressionSession::Value& v)
{
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return 0;
}

// x265 starts a worker per CPU of the machine, whatever the affinity mask says: bound its
// pool to the CPUs this process may run on.
int usableCpus()
{
    cpu_set_t set;
    // The count of the affinity mask is what the process may use. If the call fails, the machine's
    // online CPUs stand in, and the lower bound of 1 also covers sysconf returning -1.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(sysconf(_SC_NPROCESSORS_ONLN)));
}

// Free callback for av_buffer_create in sourceFrame. It drops the heap-held reference that kept
// the picture alive, not the pixel memory itself, which belongs to the picture.
void releasePicture(void* opaque, std::uint8_t*) { delete static_cast<PixelBufferRef*>(opaque); }

// libx264's presets from the one it starts with to the fastest.
constexpr std::array<const char*, 3> x264Presets = {"veryfast", "superfast", "ultrafast"};
// Encode time is checked over this many pictures; a check that finds them taking more than
// this share of their interval steps down a preset (the rest is the capture's and the muxer's).
constexpr int busyWindowFrames = 30;
// At 30 fps the interval is 33.3 ms, so a window averaging more than about 26.7 ms a picture steps
// down.
constexpr double busyShare = 0.8;
// Slower than real time over this many pictures, the owner is already dropping pictures as
// late: the faster preset comes at once, not after a whole window and the next key frame.
constexpr int behindWindowFrames = 10;

} // namespace

// The device path is copied into the returned function, but the clock is held by reference and
// must outlive the factory and its sessions.
VideoCompressionSession::Factory LibavCompressionSession::factory(std::string hardwareDevice, Clock& clock)
{
    return [hardwareDevice, &clock](const Request& request, OutputHandler output)
               -> Result<std::unique_ptr<VideoCompressionSession>> {
        libav::quietLogging();
        const char* name = request.codec == VideoCodecType::hevc ? "libx265" : "libx264";
        // 4:2:0 chroma has half the width and height, so both must be even. The OR has its lowest
        // bit set if either is odd: 1920 | 1081 is odd and is refused.
        if (request.width <= 0 || request.height <= 0 || (request.width | request.height) & 1)
            return Error{"io.velmora.transport", AVERROR(EINVAL), "invalid picture size"};
        // The software encoder must exist even where VAAPI would be used, because open() falls
        // back to it when the hardware does not open.
        if (!avcodec_find_encoder_by_name(name))
            return Error{"io.velmora.transport", AVERROR_ENCODER_NOT_FOUND, std::string(name) + " is not available"};
        return std::unique_ptr<VideoCompressionSession>(
            new LibavCompressionSession(request, std::move(output), hardwareDevice, clock));
    };
}

// Answers by really opening a small 8-bit encoder in a throwaway session, whose destructor
// releases it again. No picture is encoded, so the session needs no output handler.
bool LibavCompressionSession::probeHardwareEncoder(VideoCodecType codec, const std::string& hardwareDevice)
{
    libav::quietLogging();
    LibavCompressionSession session({codec, 320, 240, false}, nullptr, hardwareDevice);
    // The configured rate starts at 0, and the VBR mode that openHardware selects needs a target
    // rate to open.
    session.config_.averageBitRate = 1'000'000;
    return session.openHardware();
}

HardwareEncoderCheck& LibavCompressionSession::hardwareEncoderCheck(VideoCodecType codec)
{
    // Opening a device takes a driver's start-up; the device does not change while the app runs.
    static HardwareEncoderCheck h264([] { return probeHardwareEncoder(VideoCodecType::h264, defaultHardwareDevice); });
    // Both checks are constructed on the first call, whichever codec is asked for; the language
    // makes that happen once even with several threads calling.
    static HardwareEncoderCheck hevc([] { return probeHardwareEncoder(VideoCodecType::hevc, defaultHardwareDevice); });
    return codec == VideoCodecType::hevc ? hevc : h264;
}

bool LibavCompressionSession::hardwareEncoderAvailable(VideoCodecType codec, const std::string& hardwareDevice)
{
    // Another device is probed afresh on each call, on the calling thread, and the answer is not
    // kept.
    if (hardwareDevice != defaultHardwareDevice) return probeHardwareEncoder(codec, hardwareDevice);
    return hardwareEncoderCheck(codec).wait();
}

LibavCompressionSession::LibavCompressionSession(const Request& request, OutputHandler output,
                                                 std::string hardwareDevice, Clock& clock)
    : request_(request), output_(std::move(output)), hardwareDevice_(std::move(hardwareDevice)), clock_(clock),
      packet_(av_packet_alloc())
{
}

// Nothing is flushed here: pictures still inside the encoder are lost unless completeFrames ran
// first.
LibavCompressionSession::~LibavCompressionSession() { invalidate(); }

std::string VideoCompressionSession::keyName(Property key)
{
    switch (key) {
    case Property::realTime: return "RealTime";
    case Property::maxFrameDelayCount: return "MaxFrameDelayCount";
    case Property::expectedFrameRate: return "ExpectedFrameRate";
    case Property::averageBitRate: return "AverageBitRate";
    case Property::constantBitRate: return "ConstantBitRate";
    case Property::dataRateLimits: return "DataRateLimits";
    case Property::maxKeyFrameInterval: return "MaxKeyFrameInterval";
    case Property::maxKeyFrameIntervalDuration: return "MaxKeyFrameIntervalDuration";
    case Property::allowFrameReordering: return "AllowFrameReordering";
    case Property::colorPrimaries: return "ColorPrimaries";
    case Property::transferFunction: return "TransferFunction";
    case Property::yCbCrMatrix: return "YCbCrMatrix";
    case Property::profileLevel: return "ProfileLevel";
    case Property::outputBitDepth: return "OutputBitDepth";
    }
    return "Unknown";
}

// Returns 0 when the value is taken, AVERROR(EINVAL) when it is malformed and propertyNotSupported
// when the encoders here cannot honour it. Most cases return directly; the rate keys break out of
// the switch instead, to reach the code that passes a new rate to a running encoder.
int LibavCompressionSession::setProperty(Property key, const Value& value)
{
    const bool hevc = request_.codec == VideoCodecType::hevc;
    const bool rateKey =
        key == Property::averageBitRate || key == Property::constantBitRate || key == Property::dataRateLimits;
    if (codec_ && !rateKey) return propertyNotSupported; // fixed once the encoder runs
    switch (key) {
    case Property::realTime:
    case Property::maxFrameDelayCount: return 0; // always real time, no delay
    case Property::maxKeyFrameIntervalDuration: {
        const auto* seconds = std::get_if<double>(&value);
        // A double is read directly because asInteger would cut 0.5 seconds to 0, which means no
        // limit.
        const double limit = seconds ? *seconds : double(asInteger(value));
        // Written as a negation so that NaN is refused along with negative values.
        if (!(limit >= 0)) return AVERROR(EINVAL);
        config_.keyFrameSeconds = limit;
        return 0;
    }
    // Only "off" is accepted: the encoders run without B-frames, and the matching of times to
    // packets in deliver depends on that.
    case Property::allowFrameReordering: return asInteger(value) == 0 ? 0 : propertyNotSupported;
    // The rate must stay above zero, since it is a divisor in the time base and in the encode-time
    // checks; zero or less falls back to 30.
    case Property::expectedFrameRate: config_.fps = asInteger(value) > 0 ? int(asInteger(value)) : 30; return 0;
    case Property::averageBitRate: config_.averageBitRate = asInteger(value); break;
    case Property::constantBitRate:
        // Setting a constant rate also switches the mode, and a later averageBitRate changes only
        // the number, so the session stays in constant-rate mode.
        config_.constantBitRate = true;
        config_.averageBitRate = asInteger(value);
        break;
    case Property::dataRateLimits: {
        const auto* pair = std::get_if<std::vector<std::int64_t>>(&value);
        // The pair is bytes, then seconds. Seconds must be positive because applyRateControl
        // divides by them.
        if (!pair || pair->size() != 2 || (*pair)[1] <= 0) return AVERROR(EINVAL);
        config_.limitBytes = (*pair)[0];
        config_.limitSeconds = double((*pair)[1]);
        break;
    }
    // At least 1, because encodeFrame takes a remainder by this number.
    case Property::maxKeyFrameInterval: config_.gopFrames = int(std::max<std::int64_t>(1, asInteger(value))); return 0;
    case Property::colorPrimaries: config_.color.primaries = ColorPrimaries(asInteger(value)); return 0;
    case Property::transferFunction:
        config_.color.transfer = TransferFunction(asInteger(value));
        return libav::transfer(config_.color.transfer) == AVCOL_TRC_UNSPECIFIED ? propertyNotSupported : 0;
    case Property::yCbCrMatrix: config_.color.matrix = YCbCrMatrix(asInteger(value)); return 0;
    case Property::profileLevel: {
        const auto p = ProfileLevel(asInteger(value));
        // Comparing the two flags refuses both mismatches at once: the baseline profile with HEVC
        // (true, true) and any other profile with H.264 (false, false).
        if ((p == ProfileLevel::h264ConstrainedBaselineAuto) == hevc) return propertyNotSupported;
        config_.profile = p;
        return 0;
    }
    case Property::outputBitDepth: {
        const auto depth = asInteger(value);
        // Ten bits are for HEVC only; openSoftware always gives libx264 8-bit NV12.
        if (depth != 8 && !(depth == 10 && hevc)) return propertyNotSupported;
        config_.bitDepth = int(depth);
        return 0;
    }
    }
    if (codec_) {
        // libx264 takes a new rate between frames. The others keep the rate they opened
        // with, so they are reopened with the new one where a key frame is due anyway.
        if (encoderName() == "libx264") applyRateControl();
        else reopenPending_ = true;
    }
    return 0;
}

// Copies the rates from config_ into codec_, which must already be set. It runs before
// avcodec_open2 for each new encoder, and again on an open libx264 when a rate property changes.
void LibavCompressionSession::applyRateControl()
{
    // The limit is in bytes, the codec's rate in bits per second: 750,000 bytes over 1 second
    // gives a peak of 6,000,000. With an average of 4,000,000 in variable mode, the buffer is then
    // 6,000,000 bits and starts with 3,000,000. Without a limit the peak is the average.
    std::int64_t maxRate = config_.limitBytes > 0 ? std::int64_t(double(config_.limitBytes) * 8 / config_.limitSeconds)
                                                  : config_.averageBitRate;
    // In constant mode a generous limit must not lift the peak above the average: with the same
    // numbers, the peak, the minimum and the buffer all come to 4,000,000.
    if (config_.constantBitRate) maxRate = std::min(maxRate, config_.averageBitRate);
    codec_->bit_rate = config_.averageBitRate;
    codec_->rc_max_rate = maxRate;
    codec_->rc_min_rate = config_.constantBitRate ? config_.averageBitRate : 0;
    // The rate window: the data-rate limit's duration (one second) at the peak rate.
    codec_->rc_buffer_size = int(std::min<double>(double(maxRate) * config_.limitSeconds, INT32_MAX));
    // Start the window half full rather than nearly full, so that the opening key frame
    // does not let the first second run past the limit.
    codec_->rc_initial_buffer_occupancy = codec_->rc_buffer_size / 2;
}

// Can be called again once an encoder is open; it then changes nothing and returns 0.
int LibavCompressionSession::prepareToEncodeFrames()
{
    return codec_ ? 0 : open();
}

namespace {

// The settings every encoder shares.
void configureCommon(AVCodecContext* ctx, int width, int height, int fps, int gop, const ColorTags& color)
{
    ctx->width = width;
    ctx->height = height;
    // One tick is one picture, matching nextCodecPts_, which goes up by one a picture whatever the
    // real times are.
    ctx->time_base = {1, fps};
    ctx->framerate = {fps, 1};
    ctx->gop_size = gop;
    // Without B-frames packets come out in the order pictures went in, which pendingTimes_ relies
    // on.
    ctx->max_b_frames = 0;
    ctx->color_primaries = libav::primaries(color.primaries);
    ctx->color_trc = libav::transfer(color.transfer);
    ctx->colorspace = libav::matrix(color.matrix);
    // The stream is marked as limited range, so sourceFrame must convert full-range pictures
    // rather than pass them through.
    ctx->color_range = AVCOL_RANGE_MPEG;
    // Makes the encoder put its parameter sets in extradata, where open() reads them.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

} // namespace

int LibavCompressionSession::open()
{
    if (!openHardware() && !openSoftware()) return AVERROR_EXTERNAL;
    // Zero makes the count test in encodeFrame true, so the first picture of any new encoder
    // counts as a key frame.
    framesSinceKey_ = 0;
    reopenPending_ = false;
    // The parameter sets travel out of band, in the format description.
    std::vector<std::vector<std::uint8_t>> sets;
    for (auto unit : annexb::split({codec_->extradata, std::size_t(std::max(0, codec_->extradata_size))})) {
        if (annexb::isParameterSet(annexb::nalType(unit[0], request_.codec), request_.codec))
            sets.emplace_back(unit.begin(), unit.end());
    }
    // This must come before the first packet, because deliver reads format_ without checking it.
    updateFormatDescription(sets);
    return 0;
}

// Returns false, with its references released, when some step towards a VAAPI encoder fails, so
// that open() can go on to software.
bool LibavCompressionSession::openHardware()
{
    // An empty path is how a caller asks for software only.
    if (hardwareDevice_.empty() || access(hardwareDevice_.c_str(), R_OK | W_OK) != 0) return false;
    const bool hevc = request_.codec == VideoCodecType::hevc;
    const AVCodec* encoder = avcodec_find_encoder_by_name(hevc ? "hevc_vaapi" : "h264_vaapi");
    if (!encoder) return false;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, hardwareDevice_.c_str(), nullptr, 0) < 0) {
        log::verbose("[VideoEncoder] no VAAPI device at " + hardwareDevice_ + ", encoding in software");
        return false;
    }
    const AVPixelFormat swFormat = config_.bitDepth == 10 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    AVBufferRef* frames = av_hwframe_ctx_alloc(device);
    bool ok = frames != nullptr;
    if (ok) {
        auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = swFormat;
        fc->width = request_.width;
        fc->height = request_.height;
        fc->initial_pool_size = 8;
        ok = av_hwframe_ctx_init(frames) >= 0;
    }
    AVCodecContext* ctx = ok ? avcodec_alloc_context3(encoder) : nullptr;
    if (ctx) {
        configureCommon(ctx, request_.width, request_.height, config_.fps, config_.gopFrames, config_.color);
        ctx->pix_fmt = AV_PIX_FMT_VAAPI;
        // The codec context takes its own reference to the surface pool; the one in frames is kept
        // for hardwareFrames_, from which encodeFrame draws its upload surfaces.
        ctx->hw_frames_ctx = av_buffer_ref(frames);
        ctx->profile = !hevc ? FF_PROFILE_H264_CONSTRAINED_BASELINE
                             : (config_.bitDepth == 10 ? FF_PROFILE_HEVC_MAIN_10 : FF_PROFILE_HEVC_MAIN);
        av_opt_set(ctx->priv_data, "rc_mode", config_.constantBitRate ? "CBR" : "VBR", 0);
        // Allows one picture in flight, so its packet need not wait for later pictures.
        av_opt_set_int(ctx->priv_data, "async_depth", 1, 0);
        // Set before the encoder is open because applyRateControl writes through codec_. If
        // opening fails, freeing through the member also sets it back to null.
        codec_ = ctx;
        applyRateControl();
        ok = avcodec_open2(ctx, encoder, nullptr) >= 0;
        if (!ok) avcodec_free_context(&codec_);
    }
    // The frames context holds its own reference to the device, so the local one is dropped on
    // success and failure alike.
    av_buffer_unref(&device);
    if (!ok) {
        av_buffer_unref(&frames);
        log::verbose("[VideoEncoder] VAAPI encoder did not open, encoding in software");
        return false;
    }
    hardwareFrames_ = frames;
    // This is the layout in memory before the upload, not the VAAPI surface format, since
    // sourceFrame prepares pictures in system memory.
    encoderInputFormat_ = swFormat;
    return true;
}

bool LibavCompressionSession::openSoftware()
{
    const bool hevc = request_.codec == VideoCodecType::hevc;
    const AVCodec* encoder = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!encoder) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(encoder);
    if (!ctx) return false;
    configureCommon(ctx, request_.width, request_.height, config_.fps, config_.gopFrames, config_.color);
    void* priv = ctx->priv_data;
    // Turns off look-ahead and the other buffering that would hold pictures back inside the
    // encoder.
    av_opt_set(priv, "tune", "zerolatency", 0);
    av_opt_set_int(priv, "forced-idr", 1, 0);
    if (hevc) {
        ctx->pix_fmt = config_.bitDepth == 10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
        av_opt_set(priv, "preset", "ultrafast", 0);
        av_opt_set(priv, "profile", config_.bitDepth == 10 ? "main10" : "main", 0);
        // The largest and smallest key-frame distances both equal the GOP length, so x265's
        // regular key frames fall where encodeFrame counts them.
        av_opt_set(priv, "x265-params",
                   strprintf("scenecut=0:open-gop=0:keyint=%d:min-keyint=%d:pools=%d:log-level=error",
                             config_.gopFrames, config_.gopFrames, usableCpus())
                       .c_str(),
                   0);
    } else {
        ctx->pix_fmt = AV_PIX_FMT_NV12;
        // presetStep_ outlives the encoder, so a reopened one starts at the preset reached so far.
        av_opt_set(priv, "preset", x264Presets[std::min<std::size_t>(std::size_t(presetStep_), x264Presets.size() - 1)], 0);
        av_opt_set(priv, "profile", "baseline", 0);
        av_opt_set(priv, "x264-params", "scenecut=0", 0);
    }
    codec_ = ctx;
    applyRateControl();
    const int status = avcodec_open2(ctx, encoder, nullptr);
    if (status < 0) {
        log::line("[VideoEncoder] " + std::string(encoder->name) + " did not open: " + libav::errorText(status));
        avcodec_free_context(&codec_);
        return false;
    }
    encoderInputFormat_ = ctx->pix_fmt;
    return true;
}

// Empty before an encoder opens and after invalidate. setProperty also uses the name to decide
// whether a new rate can be applied in place.
std::string LibavCompressionSession::encoderName() const { return codec_ ? codec_->codec->name : std::string(); }

// Produces a frame of the request's size in encoderInputFormat_ by the cheapest route that fits:
// the picture's own memory, a plain copy to planar, or swscale. The caller frees the frame, even
// after an error, when it may already be set.
int LibavCompressionSession::sourceFrame(const PixelBufferRef& picture, AVFrame*& frame)
{
    const AVPixelFormat srcFormat = libavPixelFormat(picture->format());
    const bool sameGeometry = picture->width() == request_.width && picture->height() == request_.height;
    if (srcFormat == encoderInputFormat_ && sameGeometry && !isFullRange(picture->format())) {
        // Hand the picture's own memory to the encoder: it holds a reference until it is done.
        frame = av_frame_alloc();
        if (!frame) return AVERROR(ENOMEM);
        // The buffer exists only to carry the reference, so its size of 1 says nothing about the
        // plane. One such buffer covers all planes, because the reference keeps the whole picture
        // alive.
        frame->buf[0] = av_buffer_create(picture->plane(0).data, 1, releasePicture, new PixelBufferRef(picture), 0);
        for (int i = 0; i < picture->planeCount(); ++i) {
            frame->data[i] = picture->plane(i).data;
            frame->linesize[i] = int(picture->plane(i).stride);
        }
        frame->width = picture->width();
        frame->height = picture->height();
        frame->format = srcFormat;
        return frame->buf[0] ? 0 : AVERROR(ENOMEM);
    }
    // The frame is allocated once and reused. If the encoder still holds the previous picture
    // through a clone, av_frame_make_writable moves scaled_ to a new buffer, so the picture being
    // encoded is not overwritten.
    if (!scaled_) {
        scaled_ = av_frame_alloc();
        scaled_->width = request_.width;
        scaled_->height = request_.height;
        scaled_->format = encoderInputFormat_;
        if (av_frame_get_buffer(scaled_, 64) < 0) return AVERROR(ENOMEM);
    } else if (av_frame_make_writable(scaled_) < 0) {
        return AVERROR(ENOMEM);
    }
    // The planar formats are the ones openSoftware gives libx265; NV12 and P010 targets skip the
    // copy below.
    const bool planarTarget = encoderInputFormat_ == AV_PIX_FMT_YUV420P || encoderInputFormat_ == AV_PIX_FMT_YUV420P10LE;
    const bool tenBitTarget = encoderInputFormat_ == AV_PIX_FMT_YUV420P10LE;
    if (planarTarget && sameGeometry && !isFullRange(picture->format()) && srcFormat != AV_PIX_FMT_BGRA &&
        isTenBit(picture->format()) == tenBitTarget) {
        // Same size and depth: an exact copy into the planar layout the encoder takes.
        chroma::Planes in, out;
        for (int i = 0; i < 2; ++i) {
            in.data[i] = picture->plane(i).data;
            in.stride[i] = int(picture->plane(i).stride);
        }
        for (int i = 0; i < 3; ++i) {
            out.data[i] = scaled_->data[i];
            out.stride[i] = scaled_->linesize[i];
        }
        // P010 keeps ten-bit samples in the top of a 16-bit word and YUV420P10 in the bottom,
        // hence the shift down by six: a stored 65472 becomes 1023. Eight-bit samples are not
        // shifted.
        chroma::toPlanar(in, out, request_.width, request_.height, tenBitTarget ? 2 : 1, tenBitTarget ? -6 : 0);
        // The clone shares the pixels but can be freed by the caller on its own, while scaled_
        // stays for the next picture.
        frame = av_frame_clone(scaled_);
        return frame ? 0 : AVERROR(ENOMEM);
    }
    // Another size, format, depth or range: swscale converts.
    if (!sws_ || swsSourceFormat_ != srcFormat || swsSourceWidth_ != picture->width() ||
        swsSourceHeight_ != picture->height()) {
        // A context is tied to one source size and format, so it is rebuilt when either changes.
        // Freeing null on the first pass does nothing.
        sws_freeContext(sws_);
        sws_ = sws_getContext(picture->width(), picture->height(), srcFormat, request_.width, request_.height,
                              AVPixelFormat(encoderInputFormat_), SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return AVERROR(EINVAL);
        // A source tagged with neither BT.2020 nor BT.601 is read as BT.709.
        const int srcMatrix = picture->colorTags.matrix == YCbCrMatrix::bt2020 ? SWS_CS_BT2020
                              : picture->colorTags.matrix == YCbCrMatrix::bt601 ? SWS_CS_ITU601
                                                                                : SWS_CS_ITU709;
        const int dstMatrix = config_.color.matrix == YCbCrMatrix::bt2020 ? SWS_CS_BT2020 : SWS_CS_ITU709;
        // The source range follows the picture and the target is limited range. The last three
        // values are neutral: no brightness shift, and contrast and saturation of 1.0 in 16.16
        // fixed point.
        sws_setColorspaceDetails(sws_, sws_getCoefficients(srcMatrix), isFullRange(picture->format()) ? 1 : 0,
                                 sws_getCoefficients(dstMatrix), 0, 0, 1 << 16, 1 << 16);
        swsSourceFormat_ = srcFormat;
        swsSourceWidth_ = picture->width();
        swsSourceHeight_ = picture->height();
    }
    // swscale takes up to four planes; those the picture lacks stay null.
    const std::uint8_t* srcData[4] = {};
    int srcStride[4] = {};
    for (int i = 0; i < picture->planeCount(); ++i) {
        srcData[i] = picture->plane(i).data;
        srcStride[i] = int(picture->plane(i).stride);
    }
    sws_scale(sws_, srcData, srcStride, 0, picture->height(), scaled_->data, scaled_->linesize);
    frame = av_frame_clone(scaled_);
    return frame ? 0 : AVERROR(ENOMEM);
}

// Sends one picture and delivers the packets that are ready before returning. A negative result
// means a failure along the way; AVERROR_EOF means that no encoder is open or that the session was
// completed.
int LibavCompressionSession::encodeFrame(const PixelBufferRef& picture, MediaTime presentationTime, bool forceKeyFrame)
{
    if (!codec_ || flushed_) return AVERROR_EOF;
    if (!picture) return AVERROR(EINVAL);
    // A key frame at least every gopFrames pictures and, where a duration is set, every so
    // many seconds of stream time: a source that delivers fewer pictures than its rate (a busy
    // machine, late pictures dropped) would otherwise stretch the interval, and a viewer who
    // joins waits that long for a picture. Half a picture's time absorbs a timestamp's jitter.
    const bool overdue = config_.keyFrameSeconds > 0 && lastKeyTime_.isValid() && presentationTime.isValid() &&
                         (presentationTime - lastKeyTime_).seconds() + 0.5 / config_.fps >= config_.keyFrameSeconds;
    // An overdue key frame has to be forced, since the encoder counts only pictures. With a 2
    // second limit at 30 fps, a picture 1.99 s after the last key frame qualifies, as 1.99 + 0.017
    // passes 2.
    const bool forceKey = forceKeyFrame || overdue;
    // With a GOP of 30 the counter is 0 at the first picture and 30 at the thirty-first, so both
    // are due. A forced key frame restarts the count.
    bool keyFrameDue = forceKey || framesSinceKey_ % config_.gopFrames == 0;
    if (reopenPending_ && (keyFrameDue || reopenAtOnce_)) {
        // Finish the old encoder, then start a new one (new rate, faster preset) with this key frame.
        if (libav::sendFrame(codec_, nullptr, [this] { return drainPackets(); }) >= 0) drainPackets();
        // The old encoder was drained first so that its packets took their times from
        // pendingTimes_; times left behind would be given to the new encoder's packets.
        avcodec_free_context(&codec_);
        av_buffer_unref(&hardwareFrames_);
        // The new encoder may take another input format, for instance after a fall back from VAAPI
        // to software, so the conversion target is allocated anew.
        av_frame_free(&scaled_);
        reopenAtOnce_ = false;
        // A reopen that did not wait for a key frame still starts with one, so the counter and
        // lastKeyTime_ must record it.
        keyFrameDue = true;
        if (const int status = open(); status != 0) return status;
    }
    framesSinceKey_ = keyFrameDue ? 1 : framesSinceKey_ + 1;
    if (keyFrameDue) lastKeyTime_ = presentationTime;
    // Read after any reopen, so an encoder's start-up is not counted. The measured time covers
    // conversion, upload, encoding and the output handler.
    const Clock::TimePoint started = clock_.now();
    AVFrame* frame = nullptr;
    int status = sourceFrame(picture, frame);
    // A non-null hardwareFrames_ means the encoder is VAAPI: the picture is copied into a surface
    // from the pool, and that surface replaces the software frame.
    if (status >= 0 && hardwareFrames_) {
        AVFrame* hw = av_frame_alloc();
        status = hw ? av_hwframe_get_buffer(hardwareFrames_, hw, 0) : AVERROR(ENOMEM);
        if (status >= 0) status = av_hwframe_transfer_data(hw, frame, 0);
        av_frame_free(&frame);
        frame = hw;
    }
    if (status >= 0) {
        // The codec sees a steady frame clock; the real times wait in order beside it
        // (no reordering, so outputs come back in submission order).
        frame->pts = nextCodecPts_++;
        // Only forced and overdue key frames are marked; regular ones come from the encoder's own
        // GOP length, which is the same gopFrames.
        frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        pendingTimes_.push_back(presentationTime);
        // Packets the encoder still holds are delivered first (their times are ahead of this
        // picture's in pendingTimes_), then the picture goes in again.
        status = libav::sendFrame(codec_, frame, [this] { return drainPackets(); });
        // The picture was not taken and its time is still the last in the queue. Left there, it
        // would put every later packet one time off.
        if (status < 0) pendingTimes_.pop_back();
    }
    av_frame_free(&frame);
    if (status < 0) return status;
    status = drainPackets();
    noteEncodeTime(clock_.now() - started);
    return status;
}

// Averages encode times and decides when to step down the preset ladder; encodeFrame carries the
// step out by reopening. Nothing is measured once the fastest preset is reached.
void LibavCompressionSession::noteEncodeTime(Clock::Duration took)
{
    // libx264 only: VAAPI has no such ladder, and libx265 runs ultrafast from the start.
    if (hardwareFrames_ || request_.codec != VideoCodecType::h264 || std::size_t(presetStep_) + 1 >= x264Presets.size())
        return;
    busyTime_ += took;
    ++busyFrames_;
    const double perPicture = std::chrono::duration<double>(busyTime_).count() / busyFrames_;
    // At 30 fps, ten pictures averaging 40 ms are slower than the 33.3 ms interval and step at the
    // next picture. An average of 29 ms waits for the full thirty pictures, exceeds 26.7 ms and
    // steps at the next key frame; 25 ms changes nothing.
    const bool behind = busyFrames_ >= behindWindowFrames && perPicture > 1.0 / config_.fps;
    if (busyFrames_ < busyWindowFrames && !behind) return;
    // Each check starts a new window, whether or not it leads to a step, so old times do not weigh
    // on later ones.
    busyTime_ = {};
    busyFrames_ = 0;
    // While a step waits for its key frame the slower preset is still running, so its times must
    // not cause a second step.
    if (reopenPending_ || perPicture <= busyShare / config_.fps) return;
    ++presetStep_;
    reopenPending_ = true;
    reopenAtOnce_ = behind;
    log::line(strprintf("[VideoEncoder] libx264 takes %.1f ms a picture at %d fps: %s from the next %s",
                        perPicture * 1000, config_.fps, x264Presets[std::size_t(presetStep_)],
                        behind ? "picture" : "key frame"));
}

// Also handed to sendFrame as a callback, to make room when the encoder cannot take another
// picture yet.
int LibavCompressionSession::drainPackets()
{
    for (;;) {
        const int status = avcodec_receive_packet(codec_, packet_);
        // Both are normal ends: the encoder wants more input, or it has been flushed and has
        // nothing left.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) return status;
        deliver(packet_);
        // packet_ is reused for the next packet; deliver has already copied the bytes it needs.
        av_packet_unref(packet_);
    }
}

// Puts a new description in format_ instead of editing the old one, with which earlier samples
// were made.
void LibavCompressionSession::updateFormatDescription(const std::vector<std::vector<std::uint8_t>>& parameterSets)
{
    auto description = std::make_shared<VideoFormatDescription>();
    description->codec = request_.codec == VideoCodecType::hevc ? VideoFormatDescription::Codec::hevc
                                                                               : VideoFormatDescription::Codec::h264;
    description->width = request_.width;
    description->height = request_.height;
    description->parameterSets = parameterSets;
    description->nalUnitHeaderLength = VideoFormatDescription::annexB;
    format_ = std::move(description);
}

void LibavCompressionSession::deliver(AVPacket* packet)
{
    // Taken off the queue before anything can return early, so that a packet yielding no sample
    // still uses up its time and later packets keep theirs.
    const MediaTime time = pendingTimes_.empty() ? MediaTime::invalid() : pendingTimes_.front();
    if (!pendingTimes_.empty()) pendingTimes_.pop_front();
    std::vector<std::vector<std::uint8_t>> inBandSets;
    std::vector<std::uint8_t> sample;
    // Start codes of three bytes are written back as four, so a sample can outgrow its packet; the
    // extra room usually saves a reallocation.
    sample.reserve(std::size_t(packet->size) + 64);
    for (auto unit : annexb::split({packet->data, std::size_t(packet->size)})) {
        const int type = annexb::nalType(unit[0], request_.codec);
        if (annexb::isParameterSet(type, request_.codec)) {
            // Parameter sets are kept out of the sample because they travel in the format
            // description.
            inBandSets.emplace_back(unit.begin(), unit.end());
            continue;
        }
        // These are the access unit delimiter types of HEVC and H.264; such units are left out of
        // the sample.
        const bool delimiter = request_.codec == VideoCodecType::hevc ? type == 35 : type == 9;
        if (delimiter) continue;
        // The units stay in the encoder's Annex-B form: the transport stream takes them as
        // they are, and a writer that wants lengths rewrites them itself.
        sample.insert(sample.end(), annexb::startCode, annexb::startCode + 4);
        sample.insert(sample.end(), unit.begin(), unit.end());
    }
    // Encoders that repeat their parameter sets in band: the latest full set describes the stream.
    if (!inBandSets.empty() && inBandSets != format_->parameterSets) updateFormatDescription(inBandSets);
    if (sample.empty() || !output_) return;
    Attachments attachments;
    // Only pictures that are not key frames are marked; a sample without the attachment is a point
    // where decoding can start.
    if (!(packet->flags & AV_PKT_FLAG_KEY)) attachments["NotSync"] = true;
    SampleTiming timing;
    timing.presentationTimeStamp = time;
    output_(0, 0, SampleBuffer::makeCompressed(std::move(sample), format_, timing, std::move(attachments)));
}

void LibavCompressionSession::completeFrames()
{
    if (!codec_ || flushed_) return;
    // Set first, so encodeFrame refuses pictures from here on and a second call does nothing. The
    // null frame then makes the encoder give up what it still holds, which is delivered before
    // this returns.
    flushed_ = true;
    if (libav::sendFrame(codec_, nullptr, [this] { return drainPackets(); }) >= 0) drainPackets();
}

// Drops the handler and frees everything without flushing. It can run again, as it does when the
// destructor follows an explicit call, because the libav free functions set their pointers to
// null.
void LibavCompressionSession::invalidate()
{
    output_ = nullptr;
    avcodec_free_context(&codec_);
    av_buffer_unref(&hardwareFrames_);
    av_frame_free(&scaled_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
    // sws_freeContext takes the pointer by value, so it has to be cleared by hand or a second call
    // would free it again.
    sws_ = nullptr;
    pendingTimes_.clear();
}

} // namespace velmora
