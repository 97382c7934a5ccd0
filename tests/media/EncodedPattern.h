// A moving test pattern coded by our own encoder, as the viewing road receives it: the source
// pictures, the access units, and the access units muxed into one MPEG-TS stream. The
// pictures let a test check every decoded picture against the one it came from.
#pragma once

#include "Velmora/media/MPEGTSMuxer.h"
#include "Velmora/media/VideoEncoderVT.h"
#include "base/TestClock.h"
#include "tests/support/TestPattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmora::test {

struct EncodedPattern {
    std::vector<PixelBufferRef> pictures;                // picture i, shown at i / 30 s
    std::vector<VideoEncoderVT::CompressedFrame> frames; // its access unit, pts i × 3000
    // The frames muxed: PAT and PMT, then each frame's packets from frameOffsets[i] on.
    std::vector<std::uint8_t> transportStream;
    std::vector<std::size_t> frameOffsets;

    /// The stream from frame `first` to frame `last` (exclusive; the whole rest by default).
    std::span<const std::uint8_t> transportStreamOf(std::size_t first, std::size_t last = SIZE_MAX) const
    {
        const std::size_t from = frameOffsets.at(first);
        const std::size_t to = last < frameOffsets.size() ? frameOffsets[last] : transportStream.size();
        return std::span(transportStream).subspan(from, to - from);
    }
    /// The program tables that open the stream.
    std::span<const std::uint8_t> tables() const { return std::span(transportStream).first(frameOffsets.at(0)); }
};

/// `count` frames of the moving pattern at `width` × `height`, 30 fps, 8-bit, with a key frame
/// every `keyFrameInterval` frames. Fails the calling test when the encoder does.
inline EncodedPattern encodePattern(int width, int height, int count, int keyFrameInterval,
                                    TransportProfile::VideoCodec codec = TransportProfile::VideoCodec::h264)
{
    EncodedPattern out;
    const auto profile = TransportProfile::Video::make(Size{double(width), double(height)}, 30, codec, 4000000,
                                                       keyFrameInterval / 30.0,
                                                       TransportProfile::Video::BitrateMode::average);
    auto created = VideoEncoderVT::create(profile, false, false, true);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return out;
    auto encoder = std::move(*created);
    std::mutex mutex; // guards out.frames
    encoder->onEncoded = [&](const VideoEncoderVT::CompressedFrame& frame) {
        std::lock_guard lock(mutex);
        out.frames.push_back(frame);
    };
    for (int i = 0; i < count; ++i) {
        out.pictures.push_back(movingPattern(width, height, PixelFormat::nv12VideoRange, i));
        encoder->encode(out.pictures.back(), MediaTime(i, 30));
    }
    encoder->stop();
    EXPECT_EQ(out.frames.size(), std::size_t(count));

    TransportProfile transport;
    transport.video = profile;
    transport.audio.codec = TransportProfile::AudioCodec::opus;
    TestClock clock;
    auto muxer = MPEGTSMuxer::make(transport, clock);
    muxer->setPacketHandler([&](const MPEGTSMuxer::Packet& packet) {
        out.transportStream.insert(out.transportStream.end(), packet.data.begin(), packet.data.end());
    });
    muxer->emitTables(true);
    for (const auto& frame : out.frames) {
        out.frameOffsets.push_back(out.transportStream.size());
        muxer->appendVideo(frame);
        muxer->emitTables(false); // waits for the frame's packets; the clock stands, so no tables
    }
    muxer->stop();
    return out;
}

/// Whether frame `i` of the pattern is a key frame.
inline bool isKeyFrame(const EncodedPattern& pattern, std::size_t i) { return pattern.frames.at(i).isKeyFrame; }

} // namespace velmora::test
