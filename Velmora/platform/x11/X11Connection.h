// Internal to the X11 backend: one Xlib connection, error trapping, and the lists of
// monitors and top-level windows. Xlib's default error handler ends the process; this one
// records the error for the thread that made the request instead.
#pragma once

#include "Velmora/platform/ScreenCaptureContent.h"
#include "base/Error.h"
#include "mediatypes/PixelBuffer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::x11 {

struct DisplayCloser {
    void operator()(Display* d) const
    {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/// Opens `name` (empty: $DISPLAY). Fails with "Cannot open the X display <name>."
Result<DisplayPtr> openDisplay(const std::string& name);

/// Catches X errors raised by this thread's requests between construction and failed().
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    /// Waits for the server to answer everything sent so far; true if any request failed.
    bool failed();
    /// True if an error has arrived so far, without a round trip: enough right after a request
    /// that waited for its reply, since the error of such a request comes in its reply's place.
    bool caught() const;

private:
    Display* display_;
};

/// The monitors (RandR), or the whole screen when RandR reports none.
std::vector<ScreenContent> monitors(Display* display);
/// Viewable top-level windows with a title, front to back: the window manager's client list
/// when there is one, else the root's mapped children.
std::vector<ScreenContent> windows(Display* display);
/// The window's geometry on the root, and whether it is mapped; none when it is gone.
struct WindowState {
    int x = 0, y = 0, width = 0, height = 0, depth = 0;
    bool viewable = false;
    Visual* visual = nullptr;
};
std::optional<WindowState> windowState(Display* display, Window window);

/// A picture of a region of `drawable` through XGetImage, shrunk to fit maxWidth x maxHeight.
PixelBufferRef snapshot(Display* display, Drawable drawable, int x, int y, int width, int height, int maxWidth,
                        int maxHeight);

/// The pointer's current image and place.
struct CursorImageFree {
    void operator()(void* p) const;
};
using CursorImage = std::unique_ptr<XFixesCursorImage, CursorImageFree>;
CursorImage cursorImage(Display* display);
/// What identifies a cursor's look and place: equal keys draw the same.
std::array<long, 3> cursorKey(const CursorImage& cursor);
/// Draws `cursor` onto a BGRA picture whose top-left corner is at (originX, originY) on the root.
void drawCursor(const CursorImage& cursor, PixelBuffer& picture, int originX, int originY);

} // namespace velmora::x11
