/*
 * Captures a monitor or a window by polling from a dedicated thread, once per frame interval.
 * startCapture connects and prepares on the caller's thread, then starts the grab thread, which
 * alone uses the X connection until stopCapture has joined it and tears everything down. Each tick
 * checks for damage and cursor movement, copies the area through the shared-memory grabber, draws
 * the cursor on the copy and delivers it. A stop reaches the thread through a flag and a condition
 * variable under one mutex, so it also interrupts the wait between frames.
 */
#include "Velmora/platform/x11/X11ScreenStream.h"

#include "Velmora/platform/x11/X11Connection.h"
#include "Velmora/platform/x11/X11ShmGrabber.h"
#include "Velmora/platform/ScreenSample.h"
#include "Velmora/platform/ScreenStreamOutputs.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>


#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {


} // namespace

struct X11ScreenStream::Impl {
    std::string displayName;
    ScreenContentFilter filter;
    ScreenStreamConfiguration configuration;
    std::unique_ptr<ScreenAudioSource> audio;
    ScreenCaptureBackend::DidStopWithError didStop;
    // Passed to the outputs and to didStop. It stays valid because the stream's destructor joins
    // the grab thread first.
    X11ScreenStream* owner = nullptr;

    ScreenStreamOutputs outputs{"X11", "[X11ScreenStream]"};
    // Guards stopRequested and the thread handle.
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::thread grabThread;

    // Grab thread only.
    x11::DisplayPtr display;
    // Names the window's off-screen storage at its current size; 0 when it has to be named again.
    Pixmap windowPixmap = 0;
    std::unique_ptr<x11::X11ShmGrabber> grabber;
    std::uint64_t dropped = 0;
    log::RateLimiter dropLog;
    // Change tracking: without damage on the captured area and with the cursor where it was,
    // the screen is unchanged and nothing is read or handed on (the consumer repeats the last
    // frame). Without the DAMAGE extension every tick reads the screen.
    Damage damage = 0;
    // Start of the DAMAGE event numbers, or -1 without the extension.
    int damageEventBase = -1;
    // Forces a read at the next tick even without damage: for the first frame, and after a picture
    // that found no free buffer.
    bool changed = true;
    std::array<long, 3> lastCursor{-1, -1, -1};

    void watchDamage(Drawable drawable)
    {
        int errorBase;
        if (!XDamageQueryExtension(display.get(), &damageEventBase, &errorBase)) {
            damageEventBase = -1;
            return;
        }
        // With this level the server sends an event when the damage goes from empty to non-empty,
        // so takeChanges has to empty it for further events to come.
        damage = XDamageCreate(display.get(), drawable, XDamageReportNonEmpty);
    }

    // True when the area (in the drawable's coordinates) may have changed since the last call.
    bool takeChanges(int x, int y, int width, int height)
    {
        if (damageEventBase < 0) return true;
        bool hit = changed;
        while (XPending(display.get())) {
            XEvent event;
            XNextEvent(display.get(), &event);
            // Damage is the only event this stream acts on; others are taken off the queue and
            // ignored.
            if (event.type != damageEventBase + XDamageNotify) continue;
            const auto& area = reinterpret_cast<XDamageNotifyEvent&>(event).area;
            // Areas that merely touch do not count. For a monitor at x = 1920, damage from x = 0
            // with width 1920 ends exactly at its edge, and 0 + 1920 > 1920 is false.
            if (area.x < x + width && area.x + area.width > x && area.y < y + height && area.y + area.height > y)
                hit = true;
        }
        // Emptied before the picture is read, so anything drawn during the read raises a new event
        // and is picked up at the next tick.
        XDamageSubtract(display.get(), damage, None, None);
        changed = false;
        return hit;
    }

    // Whether this tick has something new to show, and the cursor to draw if so.
    bool needsFrame(x11::CursorImage& cursor, int x, int y, int width, int height)
    {
        // Both checks run on every tick, because each also updates its own state: the damage is
        // emptied and the cursor's key is remembered.
        const bool damaged = takeChanges(x, y, width, height);
        if (configuration.showsCursor) cursor = x11::cursorImage(display.get());
        // With the cursor switched off the key is constant, so it counts as moved on the first
        // tick only.
        const auto key = configuration.showsCursor ? x11::cursorKey(cursor) : std::array<long, 3>{};
        const bool moved = key != lastCursor;
        lastCursor = key;
        return damaged || moved;
    }

    void deliver(const SampleBufferRef& sample, ScreenStreamOutputType type) { outputs.deliver(*owner, sample, type); }

    // Sets the grabber up for pictures of this size and format. It is created on first use and
    // kept when a window changes size.
    bool makeRing(int width, int height, int depth, Visual* visual)
    {
        if (!grabber)
            grabber = std::make_unique<x11::X11ShmGrabber>(display.get(), configuration.queueDepth, configuration.colorSpace);
        return grabber->configure(width, height, depth, visual);
    }

    SampleBufferRef sampleOf(PixelBufferRef picture, ScreenFrameStatus status)
    {
        return makeScreenSample(std::move(picture), status, configuration.minimumFrameInterval);
    }

    void countDrop()
    {
        ++dropped;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (auto n = dropLog.tick(std::chrono::duration_cast<std::chrono::nanoseconds>(now)))
            log::line("[X11ScreenStream] all " + std::to_string(configuration.queueDepth) +
                      " frame buffers in use, dropped " + std::to_string(n) + " frames");
    }

    bool waitForNextFrame(std::chrono::steady_clock::time_point deadline)
    {
        // The condition is checked under the lock even when the deadline has already passed, so a
        // loop running late still notices a stop. False means stop.
        std::unique_lock lock(mutex);
        wake.wait_until(lock, deadline, [&] { return stopRequested; });
        return !stopRequested;
    }

    // Grabs one monitor at the place and size that open() looked up, until it is stopped or the
    // grabs keep failing.
    void runDisplay(const ScreenContent& monitor)
    {
        const Window root = DefaultRootWindow(display.get());
        const auto interval = std::chrono::nanoseconds(std::int64_t(configuration.minimumFrameInterval.seconds() * 1e9));
        auto next = std::chrono::steady_clock::now();
        int failures = 0;
        while (waitForNextFrame(next)) {
            // With a 10 ms interval, a tick due at 0 that runs at 35 would leave the next one due
            // at 10. It is moved to 35, so one tick follows at once instead of several.
            next += interval;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now; // never catch up in a burst
            x11::CursorImage cursor;
            if (!needsFrame(cursor, monitor.x, monitor.y, monitor.width, monitor.height)) continue;
            PixelBufferRef picture = grabber->grab(root, monitor.x, monitor.y);
            if (!picture && grabber->lastGrabFailed()) {
                // The monitor no longer lies inside the screen (unplugged, resolution changed).
                if (++failures >= 60) {
                    // Runs on the grab thread, which stopCapture joins, so a handler that wants to
                    // stop the stream has to do so from another thread.
                    if (didStop) didStop(*owner, Error{"X11", 3, "The display is no longer available."});
                    return;
                }
                continue;
            }
            failures = 0;
            // No picture although the grab did not fail: the buffers are all still in use.
            if (!picture) {
                changed = true; // read again at the next tick
                countDrop();
                continue;
            }
            x11::drawCursor(cursor, *picture, monitor.x, monitor.y);
            deliver(sampleOf(std::move(picture), ScreenFrameStatus::complete),
                    ScreenStreamOutputType::screen);
        }
    }

    // Grabs one window from its off-screen storage, so parts covered by other windows are captured
    // too. Size and visibility are asked for on every tick, since either can change at any time.
    void runWindow(Window window)
    {
        const auto interval = std::chrono::nanoseconds(std::int64_t(configuration.minimumFrameInterval.seconds() * 1e9));
        auto next = std::chrono::steady_clock::now();
        int lastW = -1, lastH = -1;
        while (waitForNextFrame(next)) {
            next += interval;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;
            const auto state = x11::windowState(display.get(), window);
            if (!state) {
                // The window is gone: one frame says so, and the stream has nothing more to show.
                deliver(sampleOf(nullptr, ScreenFrameStatus::stopped),
                        ScreenStreamOutputType::screen);
                return;
            }
            if (!state->viewable) {
                deliver(sampleOf(nullptr, ScreenFrameStatus::idle),
                        ScreenStreamOutputType::screen);
                // An impossible width makes the next visible tick name the new storage, even if
                // the size is the same as before.
                lastW = -1; // the off-screen storage is released while unmapped
                continue;
            }
            x11::CursorImage cursor;
            // needsFrame stands first so that it runs on every tick and keeps the damage and
            // cursor state current. A new size or a missing pixmap calls for a frame even when it
            // reports no change.
            if (!needsFrame(cursor, 0, 0, state->width, state->height) && state->width == lastW &&
                state->height == lastH && windowPixmap) {
                continue;
            }
            // A resized window gets new storage while the old pixmap keeps showing the old one.
            // Going from 800x600 to 1024x768 therefore needs both a new pixmap and buffers of the
            // new size.
            if (state->width != lastW || state->height != lastH || !windowPixmap) {
                x11::ErrorTrap trap(display.get());
                if (windowPixmap) XFreePixmap(display.get(), windowPixmap);
                windowPixmap = XCompositeNameWindowPixmap(display.get(), window);
                // The pixmap is checked first, as the window may have closed since its state was
                // read.
                const bool ringOK = !trap.failed() && makeRing(state->width, state->height, state->depth, state->visual);
                if (!ringOK) {
                    // Zero makes the next tick try again.
                    windowPixmap = 0;
                    countDrop();
                    continue;
                }
                lastW = state->width, lastH = state->height;
            }
            PixelBufferRef picture = grabber->grab(windowPixmap, 0, 0);
            if (!picture) {
                changed = true;
                countDrop();
                continue;
            }
            // The cursor's position is on the root, so the window's place there is the origin.
            x11::drawCursor(cursor, *picture, state->x, state->y);
            deliver(sampleOf(std::move(picture), ScreenFrameStatus::complete),
                    ScreenStreamOutputType::screen);
        }
    }

    // Releases what open() and the grab loop made. The grab thread must have ended. The connection
    // goes last because the rest belongs to it, and without one there is nothing to do, so a
    // repeated call returns at once.
    void teardown()
    {
        if (!display) return;
        grabber.reset();
        if (damage) XDamageDestroy(display.get(), damage);
        damage = 0;
        if (windowPixmap) XFreePixmap(display.get(), windowPixmap);
        windowPixmap = 0;
        if (filter.content.kind == ScreenContent::Kind::window) {
            // The window may be gone, or may never have been redirected if open() failed early.
            // failed() is called for its round trip, so that the error arrives while the trap is
            // in place; its result does not matter.
            x11::ErrorTrap trap(display.get());
            XCompositeUnredirectWindow(display.get(), Window(filter.content.id), CompositeRedirectAutomatic);
            trap.failed();
        }
        display.reset();
    }

    // Connects and prepares the capture; none means success. On an error, whatever was already
    // made is left for teardown(), which startCapture calls.
    std::optional<Error> open()
    {
        auto opened = x11::openDisplay(displayName);
        if (!opened.ok()) return opened.error();
        display = std::move(*opened);
        Display* d = display.get();
        int major, minor;
        Bool pixmaps;
        if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) return Error{"X11", 2, "The X server has no MIT-SHM extension."};
        if (filter.content.kind == ScreenContent::Kind::display) {
            const auto all = x11::monitors(d);
            const auto it = std::find_if(all.begin(), all.end(), [&](const ScreenContent& m) { return m.id == filter.content.id; });
            if (it == all.end()) return Error{"X11", 3, "The display is no longer available."};
            // The monitor may have moved or changed resolution since it was listed, so the current
            // geometry replaces the caller's. runDisplay uses it from here on.
            filter.content = *it;
            const Window root = DefaultRootWindow(d);
            XWindowAttributes rootAttributes{};
            XGetWindowAttributes(d, root, &rootAttributes);
            if (!makeRing(it->width, it->height, rootAttributes.depth, rootAttributes.visual))
                return Error{"X11", 4, "Could not set up shared-memory capture."};
            watchDamage(root);
            return std::nullopt;
        }
        int eventBase, errorBase;
        if (!XCompositeQueryExtension(d, &eventBase, &errorBase))
            return Error{"X11", 2, "The X server has no Composite extension."};
        const Window window = Window(filter.content.id);
        // A window's buffers are not set up here: runWindow does that at its first visible tick,
        // when it knows the size.
        if (!x11::windowState(d, window)) return Error{"X11", 5, "The window is no longer available."};
        x11::ErrorTrap trap(d);
        // Redirection makes the server keep the window's content off screen, where it can be read;
        // Automatic has the server go on showing it on screen as well.
        XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
        if (trap.failed()) return Error{"X11", 6, "The window cannot be redirected for capture."};
        watchDamage(window);
        return std::nullopt;
    }
};

X11ScreenStream::X11ScreenStream(std::string displayName, ScreenContentFilter filter,
                                 ScreenStreamConfiguration configuration, std::unique_ptr<ScreenAudioSource> audio,
                                 ScreenCaptureBackend::DidStopWithError didStop)
    : impl_(std::make_unique<Impl>())
{
    impl_->displayName = std::move(displayName);
    impl_->filter = std::move(filter);
    impl_->configuration = configuration;
    impl_->audio = std::move(audio);
    impl_->didStop = std::move(didStop);
    impl_->owner = this;
}

// Waits for the grab thread, which holds a plain pointer to Impl.
X11ScreenStream::~X11ScreenStream() { stopCapture([](std::optional<Error>) {}); }

Result<void> X11ScreenStream::addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue)
{
    return impl_->outputs.add(type, std::move(handler), queue);
}

// Opens the display on the calling thread and runs `completion` before returning, on success and
// on failure.
void X11ScreenStream::startCapture(Completion completion)
{
    if (auto begun = impl_->outputs.begin(); !begun.ok()) {
        completion(begun.error());
        return;
    }
    if (auto failure = impl_->open()) {
        impl_->teardown();
        completion(failure);
        return;
    }
    {
        // stopCapture takes the same lock, so it sees either no thread or one whose handle is
        // stored and whose outputs are open.
        std::lock_guard lock(impl_->mutex);
        impl_->outputs.open();
        impl_->grabThread = std::thread([impl = impl_.get()] {
            if (impl->filter.content.kind == ScreenContent::Kind::display) {
                impl->runDisplay(impl->filter.content);
            } else {
                impl->runWindow(Window(impl->filter.content.id));
            }
        });
    }
    impl_->outputs.startAudio(impl_->audio, impl_->configuration, *this);
    completion(std::nullopt);
}

// Ends capture and waits for the grab thread, then runs `completion` before returning. The stop
// flag is never cleared, so a stream does not capture again after a stop. A second call finds an
// empty thread handle and no connection.
void X11ScreenStream::stopCapture(Completion completion)
{
    std::thread grabThread;
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that the grab thread cannot miss it between checking the flag and
        // starting to wait.
        impl_->stopRequested = true;
        impl_->outputs.shut();
        // Moved out so that the join happens without the lock: the grab thread takes this mutex on
        // every tick and could otherwise never finish.
        grabThread = std::move(impl_->grabThread);
    }
    impl_->wake.notify_all();
    if (impl_->audio) impl_->audio->stop();
    if (grabThread.joinable()) grabThread.join();
    // Only after the join, since the grab thread uses the connection to the end.
    impl_->teardown();
    completion(std::nullopt);
}

} // namespace velmora
