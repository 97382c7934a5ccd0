// What a view sees of a player: decoded pictures and connection changes.
//
// Players are shared objects (std::shared_ptr): views hold them weakly or strongly, owners
// start and stop them on the main thread. The callbacks may be set from any thread; a
// player calls them on its own threads, so receivers hop to the main thread themselves.
// Pictures are decoded on the player's side: each one stands alone, so a receiver that
// falls behind may drop any of them.
#pragma once

#include "mediatypes/SampleBuffer.h"

#include <functional>

namespace velmora {

class TransportPlayer {
public:
    using SampleBufferHandler = std::function<void(const SampleBufferRef&)>;
    using ConnectedHandler = std::function<void(bool)>;

    virtual ~TransportPlayer() = default;

    /// Receives each decoded picture as an image sample buffer (the display's input).
    virtual SampleBufferHandler onSampleBuffer() const = 0;
    virtual void setOnSampleBuffer(SampleBufferHandler handler) = 0;

    /// Receives connection changes.
    virtual ConnectedHandler onConnectedChange() const = 0;
    virtual void setOnConnectedChange(ConnectedHandler handler) = 0;

    virtual void start() = 0;
    virtual void stop() = 0;
};

} // namespace velmora
