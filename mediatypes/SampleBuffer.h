// A media sample with its timing: the stand-in for CMSampleBuffer.
//
// A sample holds a picture (PixelBufferRef), PCM audio, or one compressed access unit with
// the format description it needs to be decoded. Samples are shared by reference and
// immutable once made, so one sample can go to the encoder, the recorder and the preview.
#pragma once

#include "mediatypes/MediaTime.h"
#include "mediatypes/PCMBuffer.h"
#include "mediatypes/PixelBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

struct SampleTiming {
    MediaTime duration = MediaTime::invalid();
    MediaTime presentationTimeStamp = MediaTime::invalid();
    MediaTime decodeTimeStamp = MediaTime::invalid();
};

/// What a compressed video sample needs to be decoded: the codec, picture size and the
/// parameter sets (SPS/PPS for H.264; VPS/SPS/PPS for HEVC) without start codes.
struct VideoFormatDescription {
    enum class Codec { h264, hevc };
    Codec codec = Codec::h264;
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> parameterSets;
    /// Bytes of each NAL unit's length prefix in the sample data; `annexB` (0) when each unit
    /// stands behind a 00 00 00 01 start code instead, the form the encoder and the demuxer
    /// hand on, so the transport stream and the decoders take the bytes as they are.
    static constexpr int annexB = 0;
    int nalUnitHeaderLength = 4;
    bool operator==(const VideoFormatDescription&) const = default;
};

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

class SampleBuffer {
public:
    enum class Kind { image, audio, compressedVideo };

    static SampleBufferRef makeImage(PixelBufferRef image, SampleTiming timing, Attachments attachments = {});
    static SampleBufferRef makeAudio(PCMBuffer pcm, SampleTiming timing);
    static SampleBufferRef makeCompressed(std::vector<std::uint8_t> data,
                                          std::shared_ptr<const VideoFormatDescription> format, SampleTiming timing,
                                          Attachments attachments = {});

    Kind kind() const { return kind_; }
    const SampleTiming& timing() const { return timing_; }
    MediaTime presentationTimeStamp() const { return timing_.presentationTimeStamp; }
    MediaTime duration() const { return timing_.duration; }

    /// The picture of an image sample, else null.
    const PixelBufferRef& imageBuffer() const { return image_; }
    /// The PCM of an audio sample, else null.
    const PCMBuffer* pcm() const { return kind_ == Kind::audio ? &pcm_ : nullptr; }
    /// The bytes of a compressed sample (NAL units in the form its description names), else empty.
    const std::vector<std::uint8_t>& data() const { return data_; }
    const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return format_; }
    /// Per-sample attachments (for example "DisplayImmediately", "NotSync").
    const Attachments& attachments() const { return attachments_; }

private:
    SampleBuffer() = default;

    Kind kind_ = Kind::image;
    SampleTiming timing_;
    PixelBufferRef image_;
    PCMBuffer pcm_;
    std::vector<std::uint8_t> data_;
    std::shared_ptr<const VideoFormatDescription> format_;
    Attachments attachments_;
};

} // namespace velmora
