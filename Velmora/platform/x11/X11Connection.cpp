/*
 * Opens Xlib connections and answers questions about what is on the screen: monitors, windows,
 * their pictures and the pointer. X errors arrive asynchronously, so a process-wide handler notes
 * them in a per-thread variable, and code that touches windows owned by other programs puts an
 * ErrorTrap around its requests and asks it afterwards. Such a window can vanish between any two
 * requests, which is why lookups return nothing rather than fail as a whole. The capture backend
 * and stream build on these functions, each passing in its own connection.
 */
#include "Velmora/platform/x11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace velmora::x11 {
namespace {

// First X error recorded on this thread, 0 when there is none. Xlib calls the handler on the
// thread that is reading from the connection, so a connection used by one thread reports here to
// that same thread.
thread_local int trappedError = 0;

int recordError(Display*, XErrorEvent* event)
{
    // Later errors are often consequences of the first, so the first is kept. An error code of 0
    // is stored as -1 because 0 means no error.
    if (!trappedError) trappedError = event->error_code ? event->error_code : -1;
    return 0;
}

void installErrorHandler()
{
    // XInitThreads has to precede other Xlib calls, and the handler applies to the whole process,
    // so both are done once, before the first connection is opened here.
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(recordError);
    });
}

// Reads a text property as raw bytes, without converting its encoding. None when the property is
// missing, has another type than `type`, is not made of 8-bit units or is empty.
std::optional<std::string> textProperty(Display* d, Window w, Atom property, Atom type)
{
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes; longer text is cut
    // there.
    if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actualType, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (format == 8 && count > 0) text = std::string(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
}

std::vector<Window> windowListProperty(Display* d, Window root, Atom property)
{
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<Window> list;
    if (XGetWindowProperty(d, root, property, 0, 65536, False, XA_WINDOW, &actualType, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        // Xlib returns format 32 data as an array of long, which is 8 bytes per item on 64-bit
        // Linux, so it must not be read as 32-bit integers.
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        list.assign(ids, ids + count);
    }
    if (data) XFree(data);
    return list;
}

// The process id the window's program has declared in _NET_WM_PID, or 0 when it has declared none.
pid_t windowPID(Display* d, Window w)
{
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &actualType, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 1) {
        pid = pid_t(*reinterpret_cast<const unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

} // namespace

Result<DisplayPtr> openDisplay(const std::string& name)
{
    installErrorHandler();
    DisplayPtr d(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (!d) {
        const char* env = std::getenv("DISPLAY");
        return Error{"X11", 1, "Cannot open the X display " + (name.empty() ? std::string(env ? env : "") : name) + "."};
    }
    return d;
}

// The record is shared by the thread, and both the constructor and the destructor clear it. Traps
// therefore follow one another: one made inside another's lifetime would erase what the outer one
// had caught.
ErrorTrap::ErrorTrap(Display* display) : display_(display) { trappedError = 0; }

ErrorTrap::~ErrorTrap() { trappedError = 0; }

bool ErrorTrap::failed()
{
    // Requests are only queued until the server is asked, so the round trip brings their errors
    // in. False keeps waiting events in the queue; True would throw away the damage events that
    // the stream relies on.
    XSync(display_, False);
    return trappedError != 0;
}

bool ErrorTrap::caught() const { return trappedError != 0; }

std::vector<ScreenContent> monitors(Display* d)
{
    std::vector<ScreenContent> list;
    const Window root = DefaultRootWindow(d);
    int eventBase, errorBase;
    if (XRRQueryExtension(d, &eventBase, &errorBase)) {
        int count = 0;
        // True asks for active monitors only.
        XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &count);
        for (int i = 0; i < count; ++i) {
            ScreenContent c;
            c.kind = ScreenContent::Kind::display;
            // The id is the position in RandR's list, which the stream looks up again when it
            // starts.
            c.id = std::uint64_t(i);
            char* name = info[i].name ? XGetAtomName(d, info[i].name) : nullptr;
            c.title = name ? name : "Screen " + std::to_string(i + 1);
            if (name) XFree(name);
            c.x = info[i].x, c.y = info[i].y, c.width = info[i].width, c.height = info[i].height;
            if (c.width > 0 && c.height > 0) list.push_back(c);
        }
        if (info) XRRFreeMonitors(info);
    }
    if (list.empty()) {
        ScreenContent c;
        c.title = "Screen 1";
        c.width = DisplayWidth(d, DefaultScreen(d));
        c.height = DisplayHeight(d, DefaultScreen(d));
        list.push_back(c);
    }
    return list;
}

// Asks the server afresh on each call. The trap is checked after both requests because the window
// may be destroyed between them.
std::optional<WindowState> windowState(Display* d, Window w)
{
    ErrorTrap trap(d);
    XWindowAttributes attributes{};
    const Status ok = XGetWindowAttributes(d, w, &attributes);
    if (trap.failed() || !ok) return std::nullopt;
    WindowState s;
    Window child;
    // The attributes give a position relative to the parent, which under most window managers is a
    // frame. Translating the window's own (0, 0) gives its place on the root.
    XTranslateCoordinates(d, w, attributes.root, 0, 0, &s.x, &s.y, &child);
    if (trap.failed()) return std::nullopt;
    s.width = attributes.width;
    s.height = attributes.height;
    s.depth = attributes.depth;
    s.visual = attributes.visual;
    s.viewable = attributes.map_state == IsViewable;
    return s;
}

std::vector<ScreenContent> windows(Display* d)
{
    const Window root = DefaultRootWindow(d);
    std::vector<Window> candidates = windowListProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False));
    if (candidates.empty()) candidates = windowListProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False));
    if (candidates.empty()) {
        Window rootReturn, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
            candidates.assign(children, children + count);
            XFree(children);
        }
    }
    // The stacking list and XQueryTree both run from bottom to top, so the reversal puts the
    // frontmost window first. _NET_CLIENT_LIST is in mapping order, so there the newest comes
    // first.
    std::reverse(candidates.begin(), candidates.end()); // front to back
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::vector<ScreenContent> list;
    for (Window w : candidates) {
        const auto state = windowState(d, w);
        // Leaves out hidden windows and those less than 2 pixels wide or high.
        if (!state || !state->viewable || state->width < 2 || state->height < 2) continue;
        // Made after windowState has returned, since that function uses a trap of its own. One
        // trap covers all the property reads, so a window that disappears midway is skipped and
        // the others stay listed.
        ErrorTrap trap(d);
        auto title = textProperty(d, w, netName, utf8);
        if (!title) title = textProperty(d, w, XA_WM_NAME, AnyPropertyType);
        const pid_t pid = windowPID(d, w);
        if (trap.failed() || !title || title->empty()) continue;
        ScreenContent c;
        c.kind = ScreenContent::Kind::window;
        c.id = std::uint64_t(w);
        c.title = *title;
        c.x = state->x, c.y = state->y, c.width = state->width, c.height = state->height;
        c.processID = pid;
        list.push_back(c);
    }
    return list;
}

PixelBufferRef snapshot(Display* d, Drawable drawable, int x, int y, int width, int height, int maxWidth,
                        int maxHeight)
{
    if (width <= 0 || height <= 0 || maxWidth <= 0 || maxHeight <= 0) return nullptr;
    ErrorTrap trap(d);
    XImage* image = XGetImage(d, drawable, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (trap.failed() || !image) {
        if (image) XDestroyImage(image);
        return nullptr;
    }
    // The 1.0 prevents enlarging. 2560x1440 into 640x640 gives min(1, 0.25, 0.44) = 0.25, so the
    // result is 640x360.
    const double scale = std::min({1.0, double(maxWidth) / width, double(maxHeight) / height});
    // At least one pixel each way, so a very thin region does not round down to nothing.
    const int w = std::max(1, int(width * scale)), h = std::max(1, int(height * scale));
    PixelBufferRef out = PixelBuffer::create(w, h, PixelFormat::bgra);
    for (int row = 0; row < h; ++row) {
        auto* dst = reinterpret_cast<std::uint32_t*>(out->plane(0).data + std::size_t(row) * out->plane(0).stride);
        // Picks the nearest source row without averaging: at scale 0.25, row 359 reads source row
        // 1436. The clamp guards against rounding past the last row.
        const int sy = std::min(height - 1, int(row / scale));
        for (int col = 0; col < w; ++col) {
            const int sx = std::min(width - 1, int(col / scale));
            // Screen pixels usually carry no alpha, so the top byte is forced to opaque.
            dst[col] = std::uint32_t(XGetPixel(image, sx, sy)) | 0xff000000u;
        }
    }
    XDestroyImage(image);
    return out;
}

void CursorImageFree::operator()(void* p) const
{
    if (p) XFree(p);
}

CursorImage cursorImage(Display* d)
{
    int eventBase, errorBase;
    if (!XFixesQueryExtension(d, &eventBase, &errorBase)) return nullptr;
    return CursorImage(XFixesGetCursorImage(d));
}

std::array<long, 3> cursorKey(const CursorImage& cursor)
{
    // The serial changes with the cursor's image, so position and serial together are enough to
    // compare, without looking at pixels.
    if (!cursor) return {0, 0, 0};
    return {long(cursor->x), long(cursor->y), long(cursor->cursor_serial)};
}

void drawCursor(const CursorImage& cursor, PixelBuffer& picture, int originX, int originY)
{
    if (!cursor) return;
    // The reported position is that of the hot spot, so the image starts further left and up. With
    // x = 110, xhot = 4 and originX = 100, the left edge falls on column 6.
    const int left = cursor->x - cursor->xhot - originX;
    const int top = cursor->y - cursor->yhot - originY;
    const auto& plane = picture.plane(0);
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int py = top + cy;
        if (py < 0 || py >= picture.height()) continue;
        auto* row = plane.data + std::size_t(py) * plane.stride;
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int px = left + cx;
            if (px < 0 || px >= picture.width()) continue;
            // Premultiplied ARGB in the low 32 bits of each long.
            const auto argb = std::uint32_t(cursor->pixels[cy * cursor->width + cx]);
            const unsigned alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* p = row + px * 4;
            for (int c = 0; c < 3; ++c) {
                const unsigned src = (argb >> (8 * c)) & 0xff;
                // The source is already multiplied by its alpha, so only the picture is scaled.
                // With alpha 128, source 64 and picture 200: 64 + 200 * 127 / 255 = 163. The
                // picture's own alpha byte is left as it was.
                p[c] = std::uint8_t(src + p[c] * (255 - alpha) / 255);
            }
        }
    }
}

} // namespace velmora::x11
