/*
 * Turns interleaved 16-bit PCM into raw Opus packets through a libopus handle that the encoder
 * owns. Frames are copied onto the queue, cut by the framer into 480-sample chunks, encoded one by
 * one and handed to onPacket with the time the framer works out. flush() pushes out the tail on
 * the same queue and gives up the handle, which turns later frames into no-ops.
 */
#include "Velmora/media/codec/AudioEncoderOpus.h"

#include "base/Format.h"
#include "base/Log.h"
#include "bridge/opus_bridge.h"

#include <cmath>
#include <limits>

namespace velmora {

Result<std::unique_ptr<AudioEncoderOpus>> AudioEncoderOpus::create(int channels, std::int64_t bitrate, double sampleRate)
{
    // Converting a double outside the target's range to an integer is undefined, so the rate is
    // tested before the cast; NaN and infinity fail here too.
    const bool rateFits = std::isfinite(sampleRate) && sampleRate > std::numeric_limits<std::int32_t>::min() &&
                          sampleRate < std::numeric_limits<std::int32_t>::max();
    const bool bitrateFits = bitrate >= std::numeric_limits<std::int32_t>::min() &&
                             bitrate <= std::numeric_limits<std::int32_t>::max();
    std::int32_t error = -1; // OPUS_BAD_ARG for parameters that do not even fit libopus's types
    void* handle = nullptr;
    if (rateFits && bitrateFits)
        handle = opus_bridge_encoder_create(static_cast<std::int32_t>(sampleRate), channels,
                                            static_cast<std::int32_t>(bitrate), frameSamples, &error);
    if (!handle || error != 0) {
        opus_bridge_encoder_destroy(handle);
        return Error{"io.velmora.transport", error, strprintf("Opus encoder init failed (%d)", int(error))};
    }
    // The framer needs this delay to stamp packets: 312 samples at 48 kHz is 6.5 ms, or 585 ticks
    // before the chunk. A negative value is a libopus error code, and the handle must be destroyed
    // here because no encoder object owns it yet.
    const std::int32_t lookahead = opus_bridge_encoder_lookahead(handle);
    if (lookahead < 0) {
        opus_bridge_encoder_destroy(handle);
        return Error{"io.velmora.transport", lookahead, strprintf("Opus encoder init failed (%d)", int(lookahead))};
    }
    return std::unique_ptr<AudioEncoderOpus>(new AudioEncoderOpus(handle, channels, sampleRate, lookahead));
}

AudioEncoderOpus::AudioEncoderOpus(void* handle, int channels, double sampleRate, int lookahead)
    : handle_(handle), channels_(channels), framer_(frameSamples, channels, sampleRate, lookahead)
{
}

AudioEncoderOpus::~AudioEncoderOpus()
{
    // Raised first so that queued frames skip their work; the handle may go only after a running
    // frame has finished with it.
    released_ = true;
    if (!queue_.isCurrent()) queue_.sync([] {}); // let a frame in progress finish
    opus_bridge_encoder_destroy(handle_);
}

void AudioEncoderOpus::encode(const TransportAudioFrame& frame)
{
    queue_.async([this, frame] {
        if (released_ || !handle_) return;
        framer_.append(
            frame, [this](const std::int16_t* chunk) { return encodeChunk(chunk); },
            [this](AudioEncoderPacket packet) { deliver(std::move(packet)); });
    });
}

void AudioEncoderOpus::deliver(AudioEncoderPacket packet)
{
    if (!loggedCadence_) {
        log::line(strprintf("OPUS cadence=10ms frameSamples=%d rawPTS=%lld", frameSamples,
                            static_cast<long long>(packet.pts)));
        loggedCadence_ = true;
    }
    if (onPacket) onPacket(packet);
}

std::optional<std::vector<std::uint8_t>> AudioEncoderOpus::encodeChunk(const std::int16_t* chunk)
{
    // Set even if the call below fails, since libopus has been given the chunk either way.
    encodedAny_ = true;
    // Roomier than maximumPacketBytes, so an oversized packet is still encoded and can be
    // measured: 1000 bytes pass, 1001 are dropped.
    std::vector<std::uint8_t> out(4096);
    const std::int32_t bytes = opus_bridge_encode(handle_, chunk, frameSamples, out.data(), 4096);
    // No packet for an error code or an empty result; the framer has already counted the slot, so
    // later times do not shift.
    if (bytes < 1) return std::nullopt;
    if (bytes > maximumPacketBytes) {
        if (!largePacketWarningLogged_) {
            log::line(strprintf("OPUS WARNING: encoded bytes=%d dropping oversized packet", int(bytes)));
            largePacketWarningLogged_ = true;
        }
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

void AudioEncoderOpus::flush()
{
    queue_.sync([this] {
        if (handle_ && !released_) {
            // The last partial chunk goes in padded with silence. libopus delays its output by
            // its lookahead (2.5 to 6.5 ms), so one chunk of silence after it carries the last
            // samples handed in out of the encoder.
            framer_.finish(
                [this](const std::int16_t* chunk) { return encodeChunk(chunk); },
                [this] {
                    std::vector<std::optional<std::vector<std::uint8_t>>> units;
                    // finish() calls this after encoding the padded rest, so a stream shorter than
                    // one chunk has set the flag by now. 500 samples give one full chunk, one with
                    // 20 samples and 460 of silence, and this silent one.
                    if (encodedAny_) {
                        const std::vector<std::int16_t> silence(std::size_t(frameSamples) * channels_, 0);
                        units.push_back(encodeChunk(silence.data()));
                    }
                    return units;
                },
                [this](AudioEncoderPacket packet) { deliver(std::move(packet)); });
        }
        opus_bridge_encoder_destroy(handle_);
        // Frames posted after the flush test for this null, and the destructor must not pass the
        // freed handle on again.
        handle_ = nullptr;
        framer_.clear();
    });
}

} // namespace velmora
