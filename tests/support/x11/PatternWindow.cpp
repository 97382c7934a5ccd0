// velmora-test-pattern-window: an X client that paints a known pattern for the capture tests.
//
//   velmora-test-pattern-window --root
//   velmora-test-pattern-window --window TITLE X Y WIDTH HEIGHT [RRGGBB RRGGBB RRGGBB RRGGBB]
//
// Paints four quadrants (top-left, top-right, bottom-left, bottom-right; by default red,
// green, blue, white) on the root window or on a new window, prints "ready <window id>" once
// it is on screen, then reads commands from standard input: "fill RRGGBB" paints the whole
// window one colour (and answers "filled"), "quad" brings the quadrants back; end of input ends it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

unsigned long colours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
long fillColour = -1;

void paint(Display* d, Window w, GC gc, int width, int height)
{
    if (fillColour >= 0) {
        XSetForeground(d, gc, static_cast<unsigned long>(fillColour));
        XFillRectangle(d, w, gc, 0, 0, unsigned(width), unsigned(height));
    } else {
        const int hw = width / 2, hh = height / 2;
        const int xs[4] = {0, hw, 0, hw}, ys[4] = {0, 0, hh, hh};
        for (int i = 0; i < 4; ++i) {
            XSetForeground(d, gc, colours[i]);
            XFillRectangle(d, w, gc, xs[i], ys[i], unsigned(i % 2 ? width - hw : hw), unsigned(i < 2 ? hh : height - hh));
        }
    }
    XSync(d, False);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const bool root = std::strcmp(argv[1], "--root") == 0;
    if (!root && (std::strcmp(argv[1], "--window") != 0 || argc < 7)) return 2;
    if (!root && argc >= 11) {
        for (int i = 0; i < 4; ++i) colours[i] = std::strtoul(argv[7 + i], nullptr, 16);
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    const int screen = DefaultScreen(d);
    Window w = RootWindow(d, screen);
    int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    if (!root) {
        const int x = std::atoi(argv[3]), y = std::atoi(argv[4]);
        width = std::atoi(argv[5]);
        height = std::atoi(argv[6]);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = BlackPixel(d, screen);
        attributes.override_redirect = False;
        w = XCreateWindow(d, w, x, y, unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel, &attributes);
        XStoreName(d, w, argv[2]);
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(argv[2]), int(std::strlen(argv[2])));
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSelectInput(d, w, ExposureMask | StructureNotifyMask);
        XMapWindow(d, w);
        for (;;) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == MapNotify) break;
        }
    }
    GC gc = XCreateGC(d, w, 0, nullptr);
    paint(d, w, gc, width, height);
    std::printf("ready 0x%lx\n", static_cast<unsigned long>(w));
    std::fflush(stdout);

    std::string pending;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == Expose && e.xexpose.count == 0) paint(d, w, gc, width, height);
        }
        if (poll(fds, 2, -1) < 0) break;
        if (fds[0].revents) {
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, std::size_t(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.rfind("fill ", 0) == 0) {
                    fillColour = long(std::strtoul(line.c_str() + 5, nullptr, 16));
                    paint(d, w, gc, width, height);
                    std::printf("filled\n");
                } else if (line == "quad") {
                    fillColour = -1;
                    paint(d, w, gc, width, height);
                    std::printf("filled\n");
                }
                std::fflush(stdout);
            }
        }
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return 0;
}
