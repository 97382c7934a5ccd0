// A compression session: the encoder engine VideoEncoder drives, in the terms of the
// platform's compression sessions (properties, prepare, encode frame, complete, invalidate).
//
// A session is created for one codec and picture size, configured with properties, prepared,
// then fed one frame at a time. Every encoded frame comes back through the output handler
// as a compressed SampleBuffer (4-byte length-prefixed NAL units, with the parameter sets in
// its format description and "NotSync" on frames that are not key frames), on the thread
// that submitted the frame, before encodeFrame() or completeFrames() returns.
// Not thread-safe: its owner's queue is the guard.
#pragma once

#include "base/Error.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"
#include "mediatypes/VideoCodecType.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

class VideoCompressionSession {
public:
    /// The properties an encoder sets, named as the platform names them.
    enum class Property {
        realTime,
        maxFrameDelayCount,
        expectedFrameRate,
        averageBitRate,
        constantBitRate,
        dataRateLimits, // [bytes, seconds]
        maxKeyFrameInterval,
        maxKeyFrameIntervalDuration,
        allowFrameReordering,
        colorPrimaries,   // ColorPrimaries as an integer
        transferFunction, // TransferFunction as an integer
        yCbCrMatrix,      // YCbCrMatrix as an integer
        profileLevel,     // ProfileLevel as an integer
        outputBitDepth,
    };
    enum class ProfileLevel { h264ConstrainedBaselineAuto, hevcMainAuto, hevcMain10Auto };
    using Value = std::variant<bool, std::int64_t, double, std::vector<std::int64_t>>;

    /// Info flag of an output: the encoder dropped the frame.
    static constexpr std::uint32_t frameDroppedFlag = 2;
    /// Status of a property the session does not support.
    static constexpr int propertyNotSupported = -12900;

    /// status 0 and a sample for an encoded frame; a negative status and no sample on failure.
    using OutputHandler = std::function<void(int status, std::uint32_t infoFlags, const SampleBufferRef& sample)>;

    struct Request {
        VideoCodecType codec = VideoCodecType::h264;
        int width = 0;
        int height = 0;
        bool tenBit = false; // 10-bit 4:2:0 source pictures are expected
    };
    /// Makes a session, or an error whose code is the creation status.
    using Factory = std::function<Result<std::unique_ptr<VideoCompressionSession>>(const Request&, OutputHandler)>;

    virtual ~VideoCompressionSession() = default;

    /// 0, or a negative status when the session rejects the property or its value.
    virtual int setProperty(Property key, const Value& value) = 0;
    /// Readies the encoder with the properties set so far; 0 or a negative status.
    virtual int prepareToEncodeFrames() = 0;
    /// Submits one picture; 0 or a negative status.
    virtual int encodeFrame(const PixelBufferRef& picture, MediaTime presentationTime, bool forceKeyFrame) = 0;
    /// Delivers every frame still inside the encoder.
    virtual void completeFrames() = 0;
    /// Ends the session: no output after it returns.
    virtual void invalidate() = 0;

    /// The name of the encoder at work ("libx264", "hevc_vaapi", ...).
    virtual std::string encoderName() const = 0;

    /// The key's own name, as error texts show it ("ColorPrimaries").
    static std::string keyName(Property key);
};

} // namespace velmora
