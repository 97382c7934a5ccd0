// The camera node's picture buffers, lent to the producer so that it draws straight into the
// memory the node's clients read: a frame drawn in one of them goes out as that buffer, with
// no copy in the service.
//
// The node (PipeWire here) allocates each buffer when it negotiates them (allocate(), add())
// and gives each back when its clients have read it (returnedByNode()). A buffer the node
// gave back is lent to the connected producer, except for a small reserve the node keeps for
// frames the producer drew elsewhere (those are copied into a spare). A buffer is lent again
// only when the node gave it back, or when a frame on it was dropped before reaching the
// node: the producer never writes into memory a client may still be reading.
//
// Every buffer is a sealed memfd. Removing one (the node renegotiated) only drops the pool's
// reference: a frame still in flight keeps its mapping, and the producer's own mapping stays
// valid until the producer lets go of it (the kernel frees the memory with the last one).
//
// Threads: thread-safe; one mutex guards the buffers. The producer's callbacks run with that
// mutex held (so lends and withdrawals reach the producer in the order they happened) and
// must not call back into the pool.
#pragma once

#include "base/Mutex.h"
#include "camera-extension/client/CameraSinkProtocol.h"
#include "mediatypes/PixelBuffer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velmora {

class CameraBufferPool : public std::enable_shared_from_this<CameraBufferPool> {
public:
    /// The pool's buffer ids; the producer's own buffers are numbered below this.
    static constexpr std::uint32_t firstBufferID = camerasink::firstPoolBufferID;
    /// Buffers the node keeps back for frames drawn outside the pool, in each layout.
    static constexpr int reserve = 2;

    /// Where the planes lie in a buffer: packed, one after the other, as the node's clients read them.
    struct Layout {
        int width = 0;
        int height = 0;
        PixelFormat format = PixelFormat::bgra;
        int planes = 1;
        std::size_t offset[2] = {};
        std::size_t stride[2] = {};
        std::size_t size = 0;
        bool operator==(const Layout&) const = default;
    };
    static Layout packedLayout(PixelFormat format, int width, int height);

    /// A sealed memfd mapped read-write; unmapped and closed with its last reference.
    struct Memory {
        int fd = -1;
        std::uint8_t* base = nullptr;
        std::size_t size = 0;
        Memory() = default;
        Memory(const Memory&) = delete;
        Memory& operator=(const Memory&) = delete;
        ~Memory();
    };
    /// Null when the memory cannot be had.
    static std::shared_ptr<Memory> allocate(std::size_t size);

    /// The producer's side of the pool: told of each buffer it may draw into, and of each it
    /// must forget. `fd` is the buffer's memfd the first time the producer hears of it, else -1.
    class Producer {
    public:
        virtual ~Producer() = default;
        virtual void lend(std::uint32_t id, const Layout& layout, int fd) = 0;
        virtual void withdraw(std::uint32_t id) = 0;
    };

    static std::shared_ptr<CameraBufferPool> make() { return std::shared_ptr<CameraBufferPool>(new CameraBufferPool); }

    // ---- the node's side ----
    /// A new buffer, held by the node; its id.
    std::uint32_t add(std::shared_ptr<Memory> memory, const Layout& layout);
    /// The node no longer uses the buffer; the producer forgets it.
    void remove(std::uint32_t id);
    /// The node's clients are done with the buffer.
    void returnedByNode(std::uint32_t id);
    /// The buffer `image` was drawn in, when it is a pool buffer holding a frame: the node
    /// takes it (and queues it as it is).
    std::optional<std::uint32_t> takeFrameForNode(const PixelBuffer& image);
    /// A buffer in `format` nobody uses, for a frame drawn elsewhere (the node copies or
    /// converts into it): the one
    /// that came back longest ago. The node hands a buffer back at the end of the cycle that
    /// sent it, while a reader may still hold it; the same buffer written again at once left
    /// readers with every other frame.
    std::optional<std::uint32_t> takeSpareForNode(PixelFormat format);
    /// The buffer's memory (null for an unknown id).
    std::shared_ptr<Memory> memory(std::uint32_t id);

    // ---- the sink's side ----
    /// The producer that is lent buffers from now on (every buffer is offered to it afresh).
    void attachProducer(std::shared_ptr<Producer> producer);
    /// The producer left: what it held is free again.
    void detachProducer();
    /// The attached producer can draw `format` (NV12) too. Buffers in that layout, which the
    /// node makes while its clients read it, are lent only to a producer that said so; for any
    /// other they stay with the node, which converts the producer's frames into them.
    void producerDraws(PixelFormat format);
    struct WrapFailure {
        std::string why;
        bool stillLent = false; // the producer may keep drawing into the buffer
    };
    /// A frame the producer drew in buffer `id` with `layout`: a picture over the pool's memory
    /// that returns the buffer to the producer if it goes away before reaching the node.
    std::variant<PixelBufferRef, WrapFailure> wrapFrame(std::uint32_t id, const Layout& layout);

    struct Counts {
        int node = 0, spare = 0, lent = 0, frames = 0;
    };
    Counts counts();

private:
    CameraBufferPool() = default;

    enum class Holder { node, spare, producer, frame };
    struct Buffer {
        std::shared_ptr<Memory> memory;
        Layout layout;
        Holder holder = Holder::node;
        bool producerHasFd = false;
        std::uint64_t use = 0; // counts frames drawn in it, so a stale picture's release is ignored
        std::uint64_t freed = 0; // when it last became spare, in the pool's count
    };

    void frameReleased(std::uint32_t id, std::uint64_t use);
    void lendSparesLocked() VELMORA_REQUIRES(mutex_);
    void lendLocked(std::uint32_t id, Buffer& buffer) VELMORA_REQUIRES(mutex_);
    bool lendableLocked(const Buffer& buffer) const VELMORA_REQUIRES(mutex_);

    Mutex mutex_;
    std::map<std::uint32_t, Buffer> buffers_ VELMORA_GUARDED_BY(mutex_);
    std::shared_ptr<Producer> producer_ VELMORA_GUARDED_BY(mutex_);
    std::uint32_t nextID_ VELMORA_GUARDED_BY(mutex_) = firstBufferID;
    std::uint64_t freedCount_ VELMORA_GUARDED_BY(mutex_) = 0;
    bool producerDrawsNV12_ VELMORA_GUARDED_BY(mutex_) = false;
};

} // namespace velmora
