// A mark in what this process's windows have sent the display server: passed() tells, without
// waiting, whether the server has carried out everything sent before the mark (the pictures
// flushed, the windows mapped). Qt's X11 backing store waits for the server on the painting
// thread before it draws over a picture the server may still be reading; a window that asks
// first, and paints only once the mark has passed, never waits there.
//
// Without an X display (Wayland, the off-screen platform) every mark has passed at once.
//
// Threads: one thread's object; made and asked on the GUI thread, which owns Qt's connection.
#pragma once

namespace velmora {

class DisplayFence {
public:
    /// Marks what was sent so far (the request behind the mark goes out at once).
    DisplayFence();
    ~DisplayFence();
    DisplayFence(const DisplayFence&) = delete;
    DisplayFence& operator=(const DisplayFence&) = delete;

    /// Whether the server has carried out everything before the mark. Never waits.
    bool passed();

private:
    void* connection_ = nullptr; // Qt's xcb connection; null once passed
    unsigned int sequence_ = 0;
};

} // namespace velmora
