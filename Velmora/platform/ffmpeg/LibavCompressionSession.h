// VideoCompressionSession on libavcodec: VAAPI (h264_vaapi, hevc_vaapi) when the machine
// has a render device that opens, otherwise libx264 for H.264 and libx265 for HEVC Main
// and Main10. Low-latency settings throughout: no B-frames, no look-ahead, no scene-cut
// key frames, closed GOPs, parameter sets out of band (they travel in the format description).
//
// libx264 that takes most of a picture's interval to encode one (a busy or small machine)
// steps to a faster preset at the next key frame, before its owner has to drop late pictures:
// veryfast, superfast, ultrafast; one slower than real time (its owner already drops them)
// steps at the next picture. Less detail per bit, every picture kept.
#pragma once

#include "Velmora/platform/VideoCompressionSession.h"
#include "Velmora/platform/ffmpeg/HardwareEncoderCheck.h"
#include "base/Clock.h"

#include <deque>
#include <optional>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace velmora {

class LibavCompressionSession final : public VideoCompressionSession {
public:
    /// The render device tried for VAAPI first.
    static constexpr const char* defaultHardwareDevice = "/dev/dri/renderD128";

    /// A factory of sessions; `hardwareDevice` empty: software only.
    /// Encode times are read off `clock`.
    static Factory factory(std::string hardwareDevice = defaultHardwareDevice, Clock& clock = Clock::system());
    /// Whether `codec` encodes on the VAAPI device at `hardwareDevice` (an encoder opens there).
    /// The app's default stream codec follows it: libx265 cannot keep 1080p30 in real time
    /// on a few cores, libx264 can. The answer for the default device is asked once a process
    /// (by hardwareEncoderCheck); this waits for it: never on the GUI thread.
    static bool hardwareEncoderAvailable(VideoCodecType codec, const std::string& hardwareDevice = defaultHardwareDevice);
    /// The process's one check of the default device for `codec`: the app starts it at launch,
    /// off the GUI thread, and takes the kept answer when a stream starts.
    static HardwareEncoderCheck& hardwareEncoderCheck(VideoCodecType codec);

    LibavCompressionSession(const Request& request, OutputHandler output, std::string hardwareDevice,
                            Clock& clock = Clock::system());
    ~LibavCompressionSession() override;

    int setProperty(Property key, const Value& value) override;
    int prepareToEncodeFrames() override;
    int encodeFrame(const PixelBufferRef& picture, MediaTime presentationTime, bool forceKeyFrame) override;
    void completeFrames() override;
    void invalidate() override;
    std::string encoderName() const override;

private:
    static bool probeHardwareEncoder(VideoCodecType codec, const std::string& hardwareDevice);

    struct Config {
        int fps = 30;
        std::int64_t averageBitRate = 0;
        bool constantBitRate = false;
        std::int64_t limitBytes = 0;
        double limitSeconds = 1.0;
        int gopFrames = 30;
        double keyFrameSeconds = 0; // the longest stream time between key frames; 0: no limit
        ColorTags color;
        ProfileLevel profile = ProfileLevel::h264ConstrainedBaselineAuto;
        int bitDepth = 8;
    };

    int open();
    bool openHardware();
    bool openSoftware();
    void applyRateControl();
    void noteEncodeTime(Clock::Duration took);
    int sourceFrame(const PixelBufferRef& picture, AVFrame*& frame);
    int drainPackets();
    void deliver(AVPacket* packet);
    void updateFormatDescription(const std::vector<std::vector<std::uint8_t>>& parameterSets);

    Request request_;
    OutputHandler output_;
    std::string hardwareDevice_;
    Clock& clock_;
    Config config_;
    AVCodecContext* codec_ = nullptr;
    AVBufferRef* hardwareFrames_ = nullptr;
    AVFrame* scaled_ = nullptr; // reused target of format/size conversion
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    int swsSourceFormat_ = -1;
    int swsSourceWidth_ = 0;
    int swsSourceHeight_ = 0;
    int encoderInputFormat_ = -1; // the software picture format handed to the encoder or uploaded
    std::int64_t nextCodecPts_ = 0;
    std::deque<MediaTime> pendingTimes_; // presentation times of frames inside the encoder, in order
    std::shared_ptr<const VideoFormatDescription> format_;
    bool flushed_ = false;
    std::int64_t framesSinceKey_ = 0;
    MediaTime lastKeyTime_; // the presentation time of the last key frame
    // A new rate or a faster preset waits for the next key frame, where the encoder is reopened.
    bool reopenPending_ = false;
    bool reopenAtOnce_ = false;       // the pending reopen waits for no key frame (slower than real time)
    int presetStep_ = 0;              // steps taken down the software preset ladder
    Clock::Duration busyTime_{};      // encode time of the pictures counted since the last check
    int busyFrames_ = 0;
};

} // namespace velmora
