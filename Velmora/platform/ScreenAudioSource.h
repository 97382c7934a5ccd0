// The audio of shared screen content, as a capture stream hands it on. On Linux desktops this
// is the monitor of the default sink (what the user hears), read through PipeWire.
#pragma once

#include "base/Error.h"
#include "mediatypes/SampleBuffer.h"

#include <functional>
#include <memory>

namespace velmora {

class ScreenAudioSource {
public:
    /// Called on the source's own thread with each block of interleaved PCM.
    using Handler = std::function<void(const SampleBufferRef&)>;

    virtual ~ScreenAudioSource() = default;
    /// Starts delivering `channels` channels at `sampleRate`. Fails with the library's text.
    virtual Result<void> start(int sampleRate, int channels, Handler handler) = 0;
    /// Stops; when it returns the handler is not running and will not run again.
    virtual void stop() = 0;
};

using ScreenAudioSourceFactory = std::function<std::unique_ptr<ScreenAudioSource>()>;

/// The desktop's own sound: sources that read the default sink's monitor. Built by the
/// PipeWire layer (velmora_platform_pipewire), so callers need not know which server plays.
ScreenAudioSourceFactory defaultSinkAudioSourceFactory();

} // namespace velmora
