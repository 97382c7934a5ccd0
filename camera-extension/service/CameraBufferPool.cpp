/*
 * Moves each pool buffer between four holders (node, spare, producer, frame), with every change of
 * holder made under mutex_. In the usual round add() starts a buffer with the node,
 * returnedByNode() makes it spare, lendSparesLocked() passes it to the producer, wrapFrame() turns
 * the drawing into a picture, and takeFrameForNode() gives it back to the node. A picture dropped
 * on the way returns its buffer through frameReleased() instead. wrapFrame(), frameReleased() and
 * the two take calls check the holder before they act.
 */
#include "camera-extension/service/CameraBufferPool.h"

#include "mediatypes/PlaneLayout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace velmora {

CameraBufferPool::Memory::~Memory()
{
    // Also runs for a half-built Memory when allocate() gives up: base stays null until the
    // mapping succeeded, and fd stays -1 if no memfd was made.
    if (base) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
}

CameraBufferPool::Layout CameraBufferPool::packedLayout(PixelFormat format, int width, int height)
{
    Layout layout;
    layout.width = width;
    layout.height = height;
    layout.format = format;
    layout.planes = planeCount(format);
    for (int p = 0; p < layout.planes; ++p) {
        // The running size is the next plane's offset. With 1280-byte rows, 720 in plane 0 and 360
        // in plane 1, plane 1 starts at 921600 and the size ends at 1382400.
        layout.offset[p] = layout.size;
        layout.stride[p] = planeRowBytes(format, width, p);
        layout.size += layout.stride[p] * std::size_t(planeRows(height, p));
    }
    return layout;
}

std::shared_ptr<CameraBufferPool::Memory> CameraBufferPool::allocate(std::size_t size)
{
    auto memory = std::make_shared<Memory>();
    memory->fd = ::memfd_create("velmora-camera-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory->fd < 0 || size == 0 || ::ftruncate(memory->fd, off_t(size)) != 0) return nullptr;
    // Its size can no longer change under anyone's mapping (the producer checks for this seal).
    if (::fcntl(memory->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory->fd, 0);
    // A failed mmap returns MAP_FAILED, which is not null, so it must not reach base: the
    // destructor would try to unmap it.
    if (base == MAP_FAILED) return nullptr;
    memory->base = static_cast<std::uint8_t*>(base);
    memory->size = size;
    return memory;
}

std::uint32_t CameraBufferPool::add(std::shared_ptr<Memory> memory, const Layout& layout)
{
    MutexLock lock(mutex_);
    const auto id = nextID_++;
    // When the 32-bit counter wraps to 0, numbering restarts at firstBufferID, so ids never fall
    // into the range of the producer's own buffers.
    if (nextID_ == 0) nextID_ = firstBufferID;
    auto& buffer = buffers_[id];
    buffer.memory = std::move(memory);
    buffer.layout = layout;
    return id;
}

void CameraBufferPool::remove(std::uint32_t id)
{
    MutexLock lock(mutex_);
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return;
    // Told only if this producer has been sent the memfd; otherwise it has never heard of the id.
    // This comes before the erase, which may drop the last reference to the memory.
    if (producer_ && it->second.producerHasFd) producer_->withdraw(id);
    buffers_.erase(it);
}

// Needs a producer attached: producer_ is used unchecked, and lendSparesLocked() tests it
// beforehand.
void CameraBufferPool::lendLocked(std::uint32_t id, Buffer& buffer)
{
    buffer.holder = Holder::producer;
    const int fd = buffer.producerHasFd ? -1 : buffer.memory->fd;
    buffer.producerHasFd = true;
    producer_->lend(id, buffer.layout, fd);
}

bool CameraBufferPool::lendableLocked(const Buffer& buffer) const
{
    return buffer.layout.format != PixelFormat::nv12VideoRange || producerDrawsNV12_;
}

void CameraBufferPool::lendSparesLocked()
{
    if (!producer_) return;
    // The reserve is kept in each layout: the node copies or converts into buffers of its own.
    std::map<PixelFormat, int> spares;
    for (auto& [id, buffer] : buffers_) {
        if (buffer.holder != Holder::spare || !lendableLocked(buffer)) continue;
        // Counts per format in id order, so the spares with the lowest ids form the reserve. With
        // five lendable BGRA spares and a reserve of 2, the first two stay and the other three are
        // lent.
        if (++spares[buffer.layout.format] > reserve) lendLocked(id, buffer);
    }
}

void CameraBufferPool::producerDraws(PixelFormat format)
{
    MutexLock lock(mutex_);
    // Only NV12 needs announcing, as other formats are lendable from the start. The call counts
    // only after attachProducer(), which clears the flag.
    if (format != PixelFormat::nv12VideoRange || !producer_) return;
    producerDrawsNV12_ = true;
    lendSparesLocked();
}

void CameraBufferPool::returnedByNode(std::uint32_t id)
{
    MutexLock lock(mutex_);
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return;
    it->second.holder = Holder::spare;
    it->second.freed = ++freedCount_;
    lendSparesLocked();
}

std::optional<std::uint32_t> CameraBufferPool::takeFrameForNode(const PixelBuffer& image)
{
    MutexLock lock(mutex_);
    for (auto& [id, buffer] : buffers_) {
        const auto& layout = buffer.layout;
        if (buffer.holder != Holder::frame || image.width() != layout.width || image.height() != layout.height ||
            image.format() != layout.format) {
            continue;
        }
        bool same = true;
        for (int p = 0; p < layout.planes; ++p) {
            // The picture carries no buffer id, so it is recognised by its plane addresses and
            // strides: both must match those of the buffer's own mapping.
            same = same && image.plane(p).data == buffer.memory->base + layout.offset[p] &&
                   image.plane(p).stride == layout.stride[p];
        }
        if (!same) continue;
        // Leaving the frame state here turns the picture's later release into a no-op, so
        // frameReleased() cannot free a buffer the node is using.
        buffer.holder = Holder::node;
        return id;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> CameraBufferPool::takeSpareForNode(PixelFormat format)
{
    MutexLock lock(mutex_);
    Buffer* oldest = nullptr;
    std::uint32_t oldestID = 0;
    for (auto& [id, buffer] : buffers_) {
        // A lower stamp means freed earlier: among spares stamped 7, 4 and 9, the one with 4 is
        // taken.
        if (buffer.holder == Holder::spare && buffer.layout.format == format && (!oldest || buffer.freed < oldest->freed)) {
            oldest = &buffer;
            oldestID = id;
        }
    }
    if (!oldest) return std::nullopt;
    oldest->holder = Holder::node;
    return oldestID;
}

std::shared_ptr<CameraBufferPool::Memory> CameraBufferPool::memory(std::uint32_t id)
{
    MutexLock lock(mutex_);
    auto it = buffers_.find(id);
    return it == buffers_.end() ? nullptr : it->second.memory;
}

void CameraBufferPool::attachProducer(std::shared_ptr<Producer> producer)
{
    MutexLock lock(mutex_);
    producer_ = std::move(producer);
    producerDrawsNV12_ = false;
    for (auto& [id, buffer] : buffers_) {
        // A new producer has no descriptors yet, so the next lend of each buffer must carry its
        // memfd again. Buffers with the node or holding a frame keep their holder.
        buffer.producerHasFd = false;
        if (buffer.holder == Holder::producer) buffer.holder = Holder::spare;
    }
    lendSparesLocked();
}

void CameraBufferPool::detachProducer()
{
    MutexLock lock(mutex_);
    producer_.reset();
    producerDrawsNV12_ = false;
    for (auto& [id, buffer] : buffers_) {
        buffer.producerHasFd = false;
        if (buffer.holder == Holder::producer) buffer.holder = Holder::spare;
    }
}

std::variant<PixelBufferRef, CameraBufferPool::WrapFailure> CameraBufferPool::wrapFrame(std::uint32_t id,
                                                                                      const Layout& layout)
{
    MutexLock lock(mutex_);
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return WrapFailure{"its pool buffer is gone", false};
    auto& buffer = it->second;
    // Also refuses a second frame for the same lend, since the first one already moved the buffer
    // to the frame state.
    if (buffer.holder != Holder::producer) return WrapFailure{"its pool buffer was not lent to the producer", false};
    if (!(layout == buffer.layout)) return WrapFailure{"its planes are not where its pool buffer has them", true};
    PixelBuffer::Plane planes[2];
    for (int p = 0; p < layout.planes; ++p) {
        planes[p].data = buffer.memory->base + layout.offset[p];
        planes[p].stride = layout.stride[p];
        planes[p].width = p == 1 ? layout.width / 2 : layout.width;
        planes[p].height = planeRows(layout.height, p);
    }
    const auto use = ++buffer.use;
    // The picture may outlive the pool or the buffer's entry: the weak pointer makes its release
    // harmless then, and the captured memory keeps the pixels mapped.
    std::weak_ptr<CameraBufferPool> weak = weak_from_this();
    auto image = PixelBuffer::wrap(layout.width, layout.height, layout.format, planes,
                                   [weak, id, use, memory = buffer.memory] {
                                       if (auto pool = weak.lock()) pool->frameReleased(id, use);
                                   });
    if (!image) return WrapFailure{"malformed picture description", true};
    buffer.holder = Holder::frame;
    return image;
}

void CameraBufferPool::frameReleased(std::uint32_t id, std::uint64_t use)
{
    MutexLock lock(mutex_);
    auto it = buffers_.find(id);
    // Example: picture 5 went to the node, and its buffer was returned, lent and wrapped again as
    // use 6. If picture 5 is released only now, the holder is frame again, but 5 differs from 6
    // and the new frame stays untouched.
    if (it == buffers_.end() || it->second.holder != Holder::frame || it->second.use != use) return;
    // The frame never reached the node: the buffer is free again (and lent, beyond the reserve).
    it->second.holder = Holder::spare;
    it->second.freed = ++freedCount_;
    lendSparesLocked();
}

CameraBufferPool::Counts CameraBufferPool::counts()
{
    MutexLock lock(mutex_);
    Counts counts;
    for (const auto& [id, buffer] : buffers_) {
        switch (buffer.holder) {
        case Holder::node: ++counts.node; break;
        case Holder::spare: ++counts.spare; break;
        case Holder::producer: ++counts.lent; break;
        case Holder::frame: ++counts.frames; break;
        }
    }
    return counts;
}

} // namespace velmora
