/*
 * Drives the Opus bridge through its C functions and checks the results against libopus. One
 * packet encoded from a generated tone serves both for the refused calls and for the final real
 * decode, so a refusal that disturbed the decoder would show there. The settings test reads the
 * options back with opus_encoder_ctl() on the bridge's handle.
 */
#include "bridge/opus_bridge.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <vector>

namespace {

// Interleaved samples, with the second channel at twice the first one's frequency so that the two
// differ. The peak of 8000 stays well inside int16_t.
std::vector<int16_t> tone(int frames, int channels)
{
    std::vector<int16_t> pcm(size_t(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) pcm[size_t(i) * channels + c] = int16_t(8000 * std::sin(i * 0.05 * (c + 1)));
    return pcm;
}

// Null pointers and empty packets are refused before libopus sees them (no loss concealment).
TEST(OpusBridge, RefusesMissingInputWithMinusOne)
{
    // Starts at a value other than 0, so the check below proves that a successful create writes
    // the error.
    int32_t error = 99;
    void* enc = opus_bridge_encoder_create(48000, 2, 128000, 480, &error);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(error, 0);
    void* dec = opus_bridge_decoder_create(48000, 2, &error);
    ASSERT_NE(dec, nullptr);

    std::vector<int16_t> pcm = tone(480, 2);
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(opus_bridge_encode(nullptr, pcm.data(), 480, out.data(), 4096), -1);
    EXPECT_EQ(opus_bridge_encode(enc, nullptr, 480, out.data(), 4096), -1);
    EXPECT_EQ(opus_bridge_encode(enc, pcm.data(), 480, nullptr, 4096), -1);
    EXPECT_EQ(opus_bridge_encoder_lookahead(nullptr), -1);

    const int32_t bytes = opus_bridge_encode(enc, pcm.data(), 480, out.data(), 4096);
    ASSERT_GT(bytes, 0);
    // 5760 frames are 120 ms at 48 kHz, the longest Opus packet, and each frame holds two samples.
    std::vector<int16_t> decoded(5760 * 2);
    EXPECT_EQ(opus_bridge_decode(dec, out.data(), 0, decoded.data(), 5760), -1);
    EXPECT_EQ(opus_bridge_decode(dec, nullptr, bytes, decoded.data(), 5760), -1);
    EXPECT_EQ(opus_bridge_decode(dec, out.data(), bytes, nullptr, 5760), -1);
    EXPECT_EQ(opus_bridge_decode(nullptr, out.data(), bytes, decoded.data(), 5760), -1);
    EXPECT_EQ(opus_bridge_decode(dec, out.data(), bytes, decoded.data(), 0), -1);
    // The refusals left the decoder state alone: the real packet decodes to its 480 frames.
    EXPECT_EQ(opus_bridge_decode(dec, out.data(), bytes, decoded.data(), 5760), 480);

    opus_bridge_encoder_destroy(enc);
    opus_bridge_decoder_destroy(dec);
    opus_bridge_encoder_destroy(nullptr);
    opus_bridge_decoder_destroy(nullptr);
}

// The encoder's settings: stereo forced only for two channels, in-band FEC, 10 ms frames.
TEST(OpusBridge, EncoderSettingsFollowChannelCount)
{
    struct Case {
        int channels;
        opus_int32 forceChannels;
    };
    for (const Case& c : {Case{1, OPUS_AUTO}, Case{2, 2}}) {
        int32_t error = 0;
        // The cast relies on the handle being the OpusEncoder itself; a wrapper struct around it
        // would break these ctl calls.
        auto* enc = static_cast<OpusEncoder*>(opus_bridge_encoder_create(48000, c.channels, 96000, 480, &error));
        ASSERT_NE(enc, nullptr);
        opus_int32 value = 0;
        opus_encoder_ctl(enc, OPUS_GET_FORCE_CHANNELS(&value));
        EXPECT_EQ(value, c.forceChannels) << c.channels << " channels";
        opus_encoder_ctl(enc, OPUS_GET_INBAND_FEC(&value));
        EXPECT_EQ(value, 1);
        opus_encoder_ctl(enc, OPUS_GET_BITRATE(&value));
        EXPECT_EQ(value, 96000);
        opus_encoder_ctl(enc, OPUS_GET_EXPERT_FRAME_DURATION(&value));
        // 480 frames at 48000 Hz are 10 ms.
        EXPECT_EQ(value, OPUS_FRAMESIZE_10_MS);
        opus_bridge_encoder_destroy(enc);
    }
}

// 44100 Hz is not an Opus rate and three channels are too many for a plain decoder. The last call
// shows that the error pointer may be null.
TEST(OpusBridge, BadParametersGiveNullAndTheLibopusError)
{
    int32_t error = 0;
    EXPECT_EQ(opus_bridge_encoder_create(44100, 2, 128000, 480, &error), nullptr);
    EXPECT_EQ(error, OPUS_BAD_ARG);
    EXPECT_EQ(opus_bridge_decoder_create(48000, 3, &error), nullptr);
    EXPECT_EQ(error, OPUS_BAD_ARG);
    EXPECT_EQ(opus_bridge_encoder_create(44100, 2, 128000, 480, nullptr), nullptr);
}

} // namespace
