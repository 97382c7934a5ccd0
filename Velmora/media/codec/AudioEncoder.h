// The protocol both audio encoders of the live contribution sit behind.
//
// The contribution feeds TransportAudioFrame values of any length; the encoder cuts them
// into codec frames of a fixed size, encodes each on its own serial queue and hands every
// packet, stamped with a 90 kHz time, to `onPacket`.
#pragma once

#include "Velmora/media/MediaFrames.h"

#include <functional>

namespace velmora {

class AudioEncoder {
public:
    using PacketHandler = std::function<void(const AudioEncoderPacket&)>;

    virtual ~AudioEncoder() = default;

    /// Receiver of encoded packets, called on the encoder's queue. Set it once, before the
    /// first encode(); it is not guarded. Never release the encoder from inside it.
    PacketHandler onPacket;

    /// Copies the frame and returns at once; the frame's channels and rate must be the
    /// encoder's. Frames after flush() or after the encoder is released are dropped.
    virtual void encode(const TransportAudioFrame& frame) = 0;

    /// Waits for every frame queued before it, then encodes what is still buffered (padded
    /// with silence to a whole codec frame) and what the codec holds back, hands those packets
    /// to onPacket before it returns, and releases the codec: the encoder ignores frames from
    /// then on. Never call it from onPacket.
    virtual void flush() = 0;
};

} // namespace velmora
