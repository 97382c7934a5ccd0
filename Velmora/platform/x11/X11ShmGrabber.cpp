#include "Velmora/platform/x11/X11ShmGrabber.h"

#include "Velmora/platform/x11/X11Connection.h"

#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <mutex>
#include <vector>

namespace velmora::x11 {

// Shared-memory buffers of one size. Outlives the grabber while pictures are still out.
struct X11ShmGrabber::Ring {
    struct Slot {
        std::uint8_t* data = nullptr;
        XShmSegmentInfo info{};
        XImage* image = nullptr; // belongs to the grabber's connection
    };
    std::vector<Slot> slots;
    int width = 0, height = 0;
    std::mutex mutex; // guards freeSlots
    std::vector<int> freeSlots;

    ~Ring()
    {
        for (auto& s : slots) {
            if (s.data) shmdt(s.data);
        }
    }
};

X11ShmGrabber::X11ShmGrabber(Display* display, int buffers, ColorTags tags)
    : display_(display), buffers_(buffers < 1 ? 1 : buffers), tags_(tags)
{
}

X11ShmGrabber::~X11ShmGrabber() { release(); }

int X11ShmGrabber::width() const { return ring_ ? ring_->width : 0; }
int X11ShmGrabber::height() const { return ring_ ? ring_->height : 0; }

void X11ShmGrabber::release()
{
    if (!ring_) return;
    for (auto& s : ring_->slots) {
        if (s.image) {
            XShmDetach(display_, &s.info);
            s.image->data = nullptr; // the memory is the ring's, detached when the ring goes
            XDestroyImage(s.image);
            s.image = nullptr;
        }
    }
    XSync(display_, False);
    ring_.reset();
}

bool X11ShmGrabber::configure(int width, int height, int depth, Visual* visual)
{
    release();
    auto r = std::make_shared<Ring>();
    r->width = width, r->height = height;
    r->slots.resize(std::size_t(buffers_));
    ErrorTrap trap(display_);
    bool ok = true;
    for (int i = 0; i < buffers_ && ok; ++i) {
        auto& s = r->slots[std::size_t(i)];
        s.image = XShmCreateImage(display_, visual, unsigned(depth), ZPixmap, nullptr, &s.info, unsigned(width),
                                  unsigned(height));
        if (!s.image || s.image->bits_per_pixel != 32) {
            ok = false;
            break;
        }
        const std::size_t bytes = std::size_t(s.image->bytes_per_line) * std::size_t(height);
        const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shmid < 0) {
            ok = false;
            break;
        }
        void* addr = shmat(shmid, nullptr, 0);
        // Marked for removal at once: the segment goes away with the last attachment, also
        // when the process dies.
        shmctl(shmid, IPC_RMID, nullptr);
        if (addr == reinterpret_cast<void*>(-1)) {
            ok = false;
            break;
        }
        s.data = static_cast<std::uint8_t*>(addr);
        s.info.shmid = shmid;
        s.info.shmaddr = s.image->data = reinterpret_cast<char*>(s.data);
        s.info.readOnly = False;
        ok = XShmAttach(display_, &s.info);
        r->freeSlots.push_back(i);
    }
    ring_ = r; // even when incomplete, so that release() detaches what was attached
    if (trap.failed() || !ok) {
        release();
        return false;
    }
    return true;
}

PixelBufferRef X11ShmGrabber::grab(Drawable drawable, int x, int y)
{
    lastGrabFailed_ = false;
    if (!ring_) return nullptr;
    int slotIndex;
    {
        std::lock_guard lock(ring_->mutex);
        if (ring_->freeSlots.empty()) return nullptr;
        slotIndex = ring_->freeSlots.back();
        ring_->freeSlots.pop_back();
    }
    auto& slot = ring_->slots[std::size_t(slotIndex)];
    auto giveBack = [r = ring_, slotIndex] {
        std::lock_guard lock(r->mutex);
        r->freeSlots.push_back(slotIndex);
    };
    // One round trip a frame: the request waits for its reply, and a refusal comes in its place.
    ErrorTrap trap(display_);
    const Bool ok = XShmGetImage(display_, drawable, slot.image, x, y, AllPlanes);
    if (!ok || trap.caught()) {
        giveBack();
        lastGrabFailed_ = true;
        return nullptr;
    }
    PixelBuffer::Plane plane{slot.data, std::size_t(slot.image->bytes_per_line), ring_->width, ring_->height};
    auto picture = PixelBuffer::wrap(ring_->width, ring_->height, PixelFormat::bgra, &plane, giveBack);
    if (!picture) {
        giveBack();
        return nullptr;
    }
    picture->colorTags = tags_;
    return picture;
}

} // namespace velmora::x11
