// What screen capture works with: the displays and windows that can be shared, the filter
// naming the one the user picked, and a stream's configuration. Shared by the capture
// backends (X11, and the desktop portal on Wayland), the pickers and the screen capture.
#pragma once

#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelFormat.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora {

/// One display (a monitor) or one top-level window.
struct ScreenContent {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    /// The backend's identity of the content (an output index, a window id, a portal node).
    std::uint64_t id = 0;
    /// The monitor's name, or the window's title.
    std::string title;
    /// Position on the desktop and size, in pixels.
    int x = 0, y = 0, width = 0, height = 0;
    /// The process that owns a window, 0 when unknown.
    pid_t processID = 0;
    bool operator==(const ScreenContent&) const = default;
};

/// The content one stream captures: the choice the picker hands over.
struct ScreenContentFilter {
    ScreenContent content;
};

/// Frame status carried in each screen sample's attachments under frameStatusKey (an integer).
enum class ScreenFrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };
inline constexpr const char* screenFrameStatusKey = "ScreenFrameStatus";

enum class ScreenStreamOutputType { screen, audio };

struct ScreenStreamConfiguration {
    /// Deliver the backend's HDR form instead of SDR BGRA.
    bool hdr = false;
    PixelFormat pixelFormat = PixelFormat::bgra;
    ColorTags colorSpace{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709};
    /// The output size asked for. Backends deliver frames at the content's own size; the frame
    /// converter scales them to this size in the same pass as the colour conversion.
    int width = 1920;
    int height = 1080;
    MediaTime minimumFrameInterval{1, 60};
    /// Frames a backend may have out at once; when all are out, new frames are dropped.
    int queueDepth = 3;
    bool showsCursor = true;
    bool scalesToFit = true;
    bool preservesAspectRatio = true;
    bool capturesAudio = true;
    bool excludesCurrentProcessAudio = true;
    int sampleRate = 48000;
    int channelCount = 2;
};

} // namespace velmora
