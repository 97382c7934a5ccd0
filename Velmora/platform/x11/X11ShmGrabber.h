// Internal to the X11 backend: reads pictures from the X server through MIT-SHM into a small
// ring of shared-memory buffers and hands them out as BGRA pixel buffers without copying.
// A buffer goes back to the ring when its last reference goes (on any thread); with every
// buffer out, grab() gives none. Bound to one connection and one thread; destroy it before
// closing the connection. The alpha byte of a depth-24 picture is undefined.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <X11/Xlib.h>

#include <memory>

namespace velmora::x11 {

class X11ShmGrabber {
public:
    X11ShmGrabber(Display* display, int buffers, ColorTags tags);
    ~X11ShmGrabber();
    X11ShmGrabber(const X11ShmGrabber&) = delete;
    X11ShmGrabber& operator=(const X11ShmGrabber&) = delete;

    /// (Re)makes the ring for pictures of this size and visual. Buffers still out stay valid.
    bool configure(int width, int height, int depth, Visual* visual);
    bool configured() const { return ring_ != nullptr; }
    int width() const;
    int height() const;

    /// The region at (x, y) of `drawable`, of the configured size; null when every buffer is
    /// out or the server refused (then lastGrabFailed()).
    PixelBufferRef grab(Drawable drawable, int x, int y);
    bool lastGrabFailed() const { return lastGrabFailed_; }

    struct Ring;

private:
    void release();

    Display* display_;
    int buffers_;
    ColorTags tags_;
    std::shared_ptr<Ring> ring_;
    bool lastGrabFailed_ = false;
};

} // namespace velmora::x11
