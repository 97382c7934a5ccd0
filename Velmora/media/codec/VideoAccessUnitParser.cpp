/*
 * Sorts the NAL units of each access unit into parameter sets, which are kept in slots across
 * calls, and picture data, which goes into the sample. A changed set rebuilds the format
 * description before the sample is made, so a picture that arrives with new sets already carries
 * the new description. Nothing is delivered until a description exists, nor while a key frame is
 * awaited.
 */
#include "Velmora/media/codec/VideoAccessUnitParser.h"

#include "Velmora/platform/AnnexB.h"

namespace velmora {

VideoAccessUnitParser::VideoAccessUnitParser(VideoCodec codec) : codec_(codec) {}

std::vector<VideoAccessUnitParser::Bytes> VideoAccessUnitParser::splitAnnexB(std::span<const std::uint8_t> data)
{
    const auto units = annexb::split(data);
    std::vector<Bytes> nals;
    nals.reserve(units.size());
    for (auto unit : units) nals.emplace_back(unit.begin(), unit.end());
    return nals;
}

void VideoAccessUnitParser::parse(std::span<const std::uint8_t> data, std::int64_t pts)
{
    const bool hevc = codec_ == VideoCodec::hevc;
    const auto units = annexb::split(data);
    // Holds views, not copies; makeSampleBuffer() copies the bytes before parse() returns.
    std::vector<std::span<const std::uint8_t>> frame;
    frame.reserve(units.size());
    bool changed = false;
    bool keyFrame = false;
    // Streams repeat their parameter sets, often at each key frame. A byte-for-byte repeat leaves
    // `changed` false, so samples go on sharing the same description object.
    auto store = [&changed](std::optional<Bytes>& slot, std::span<const std::uint8_t> unit) {
        if (slot && std::equal(slot->begin(), slot->end(), unit.begin(), unit.end())) return;
        slot = Bytes(unit.begin(), unit.end());
        changed = true;
    };
    // Parameter sets go to their slots; access unit delimiters (HEVC 35, H.264 9) and SEI (HEVC 39
    // and 40, H.264 6) are left out; the rest is the picture.
    for (auto unit : units) {
        const int type = annexb::nalType(unit[0], codec_);
        if (hevc) {
            if (type == 32) store(vps_, unit);
            else if (type == 33) store(sps_, unit);
            else if (type == 34) store(pps_, unit);
            else if (type != 35 && type != 39 && type != 40) frame.push_back(unit);
        } else {
            if (type == 7) store(sps_, unit);
            else if (type == 8) store(pps_, unit);
            else if (type != 6 && type != 9) frame.push_back(unit);
        }
        keyFrame = keyFrame || isKeyFrameType(type, codec_);
    }
    if (changed) rebuildFormatDescription();
    // Comes before the key-frame test, so a unit with only parameter sets neither counts as
    // skipped nor ends the wait.
    if (frame.empty() || !formatDescription_) return;
    if (awaitingKeyFrame_) {
        if (!keyFrame) {
            ++skippedFrames_;
            return;
        }
        awaitingKeyFrame_ = false;
    }
    if (auto sample = makeSampleBuffer(frame, pts, keyFrame); sample && onCompressedSample) onCompressedSample(sample);
}

bool VideoAccessUnitParser::isKeyFrameType(int nalType, VideoCodec codec)
{
    return codec == VideoCodec::hevc ? (nalType >= 16 && nalType <= 23) : nalType == 5;
}

void VideoAccessUnitParser::rebuildFormatDescription()
{
    // A partial set keeps the description as it was, which is none at the start of a stream.
    if (!sps_ || !pps_) return;
    if (codec_ == VideoCodec::hevc) {
        if (!vps_) return;
        formatDescription_ = makeFormatDescription({*vps_, *sps_, *pps_});
    } else {
        formatDescription_ = makeFormatDescription({*sps_, *pps_});
    }
}

std::shared_ptr<const VideoFormatDescription> VideoAccessUnitParser::makeFormatDescription(std::vector<Bytes> sets) const
{
    auto description = std::make_shared<VideoFormatDescription>();
    description->codec =
        codec_ == VideoCodec::hevc ? VideoFormatDescription::Codec::hevc : VideoFormatDescription::Codec::h264;
    description->parameterSets = std::move(sets); // the picture size is learnt when a picture is decoded
    description->nalUnitHeaderLength = VideoFormatDescription::annexB;
    return description;
}

SampleBufferRef VideoAccessUnitParser::makeSampleBuffer(const std::vector<std::span<const std::uint8_t>>& nals,
                                                        std::int64_t pts, bool keyFrame) const
{
    // Sized first so that the buffer is allocated once: units of 100 and 50 bytes need 104 + 54 =
    // 158.
    std::size_t total = 0;
    for (auto n : nals) total += 4 + n.size();
    Bytes data;
    data.reserve(total);
    for (auto n : nals) {
        data.insert(data.end(), annexb::startCode, annexb::startCode + 4);
        data.insert(data.end(), n.begin(), n.end());
    }
    SampleTiming timing;
    timing.presentationTimeStamp = MediaTime(pts, 90000);
    Attachments attachments{{"DisplayImmediately", true}};
    if (!keyFrame) attachments["NotSync"] = true;
    return SampleBuffer::makeCompressed(std::move(data), formatDescription_, timing, std::move(attachments));
}

} // namespace velmora
