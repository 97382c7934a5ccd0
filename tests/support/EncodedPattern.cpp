/*
 * Encodes generated pictures and muxes the result into one transport stream in memory, noting the
 * byte offset at which each frame begins. encodePattern() works in two passes: the encoder first
 * fills the frame list, then the muxer turns that list into packets. The two span methods cut the
 * stream at the recorded offsets; their spans point into transportStream and are valid only while
 * it is unchanged.
 */
#include "tests/support/EncodedPattern.h"

#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/TestPattern.h"

#include <algorithm>
#include <mutex>

namespace velmora::test {

std::span<const std::uint8_t> EncodedPattern::transportStreamOf(std::size_t first, std::size_t last) const
{
    // With offsets {376, 1000, 2000}, frames 0 to 2 (exclusive) are bytes 376 to 1999. A `first`
    // out of range throws, while a `last` beyond the final frame means the end of the stream.
    const std::size_t from = frameOffsets.at(first);
    const std::size_t to = last < frameOffsets.size() ? frameOffsets[last] : transportStream.size();
    return std::span(transportStream).subspan(from, to - from);
}

std::span<const std::uint8_t> EncodedPattern::tables() const
{
    return std::span(transportStream).first(frameOffsets.empty() ? 0 : frameOffsets.front());
}

VideoCompressionSession::Factory offlineSessionFactory(bool softwareOnly)
{
    static TestClock* still = new TestClock(); // never advanced; outlives every session
    return LibavCompressionSession::factory(softwareOnly ? "" : LibavCompressionSession::defaultHardwareDevice, *still);
}

EncodedPattern encodePattern(int width, int height, int count, int keyFrameInterval, TransportProfile::VideoCodec codec)
{
    EncodedPattern out;
    // The profile takes the key frame interval in seconds, so 15 frames at 30 fps become 0.5.
    const auto profile =
        TransportProfile::Video::make(Size{double(width), double(height)}, 30, codec, 4000000, keyFrameInterval / 30.0,
                                      TransportProfile::Video::BitrateMode::average);
    auto created = VideoEncoder::create(profile, false, false, true, offlineSessionFactory());
    if (!created.ok()) return out;
    auto encoder = std::move(*created);
    std::mutex mutex; // guards out.frames
    encoder->onEncoded = [&](const VideoEncoder::CompressedFrame& frame) {
        std::lock_guard lock(mutex);
        out.frames.push_back(frame);
    };
    for (int i = 0; i < count; ++i) {
        out.pictures.push_back(movingPattern(width, height, PixelFormat::nv12VideoRange, i));
        encoder->encode(out.pictures.back(), MediaTime(i, 30));
    }
    // Must come before the muxing loop, which reads out.frames without taking the mutex.
    encoder->stop();

    TransportProfile transport;
    transport.video = profile;
    transport.audio.codec = TransportProfile::AudioCodec::opus;
    TestClock clock; // stands still: the tables go out once, at the start
    auto muxer = MPEGTSMuxer::make(transport, clock);
    muxer->setPacketHandler([&](const MPEGTSMuxer::Packet& packet) {
        out.transportStream.insert(out.transportStream.end(), packet.data.begin(), packet.data.end());
    });
    // Written before the first offset is recorded, which is why tables() can return everything
    // ahead of frameOffsets[0].
    muxer->emitTables(true);
    for (const auto& frame : out.frames) {
        // The size before the append is where this frame's first packet will land.
        out.frameOffsets.push_back(out.transportStream.size());
        muxer->appendVideo(frame);
        muxer->emitTables(false); // synchronous: the frame's packets are out when it returns
    }
    muxer->stop();
    return out;
}

} // namespace velmora::test
