/*
 * Lists what can be captured, makes thumbnails and creates streams for an X11 display. Listing and
 * thumbnails each open a connection of their own and close it on return, so no X state is kept
 * between calls. A stream gets only the display name and connects when it is started.
 */
#include "Velmora/platform/x11/X11ScreenCaptureBackend.h"

#include "Velmora/platform/x11/X11Connection.h"
#include "Velmora/platform/x11/X11ScreenStream.h"

namespace velmora {

X11ScreenCaptureBackend::X11ScreenCaptureBackend(std::string displayName, ScreenAudioSourceFactory audio)
    : displayName_(std::move(displayName)), audio_(std::move(audio))
{
}

Result<std::vector<ScreenContent>> X11ScreenCaptureBackend::shareableContent()
{
    auto display = x11::openDisplay(displayName_);
    if (!display.ok()) return display.error();
    // Monitors come first, then windows from front to back.
    auto list = x11::monitors(display->get());
    auto windows = x11::windows(display->get());
    list.insert(list.end(), windows.begin(), windows.end());
    return list;
}

PixelBufferRef X11ScreenCaptureBackend::thumbnail(const ScreenContent& content, int maxWidth, int maxHeight)
{
    auto display = x11::openDisplay(displayName_);
    if (!display.ok()) return nullptr;
    Display* d = display->get();
    // A monitor is cut out of the root window at its listed position.
    if (content.kind == ScreenContent::Kind::display)
        return x11::snapshot(d, DefaultRootWindow(d), content.x, content.y, content.width, content.height, maxWidth,
                             maxHeight);
    // The window may have moved, resized or closed since it was listed, so its size is asked for
    // again.
    const auto state = x11::windowState(d, Window(content.id));
    if (!state || !state->viewable) return nullptr;
    return x11::snapshot(d, Window(content.id), 0, 0, state->width, state->height, maxWidth, maxHeight);
}

Result<std::shared_ptr<ScreenStream>> X11ScreenCaptureBackend::makeStream(const ScreenContentFilter& filter,
                                                                          const ScreenStreamConfiguration& configuration,
                                                                          DidStopWithError didStopWithError)
{
    if (configuration.pixelFormat != PixelFormat::bgra)
        return Error{"X11", 9, "Only BGRA capture is supported on X11."};
    // Without an audio factory the stream gets a null source.
    return std::shared_ptr<ScreenStream>(std::make_shared<X11ScreenStream>(
        displayName_, filter, configuration, audio_ ? audio_() : nullptr, std::move(didStopWithError)));
}

} // namespace velmora
