// The messages between a producer and the camera service's sink, over a SOCK_SEQPACKET Unix
// socket in the private runtime folder ($XDG_RUNTIME_DIR/velmora-av/camera-sink.sock). Both
// ends are built from this header on the same machine, so messages are plain structs in the
// machine's byte order. Pictures travel as memfd file descriptors (SCM_RIGHTS), each sent
// once and then named by its buffer id; the service maps them read-only and never copies.
//
// Producer to service: a Request (properties, set format, start, stop, draws; each answered by
// one Reply with the same request id) or a Frame. "Draws" (argument: a four-character code, NV12
// only) says the producer can draw that layout too: while the camera's clients read it, the
// node then lends its buffers in it. Service to producer: Reply, FrameConsumed
// (the sink took a frame off the producer's queue: a queue slot is free), BufferReleased
// (the service no longer reads a buffer: it may be filled again), and first of all either
// Welcome or Refused (to a peer the service will not serve, before it closes the connection).
//
// The service also lends the producer the camera node's own buffers (PoolBuffer, with the
// memfd, mapped read-write by the producer): a frame drawn in one goes to the node's clients
// as it is. BufferReleased says such a buffer is the producer's to fill again (the node's
// clients are done with it); PoolBufferRemoved that the producer must forget it. The pool's
// buffer ids have the top bit set; the producer numbers its own buffers below that.
// A producer sends nothing before that first message, so a refusal is never lost to a
// connection reset over unread requests.
//
// The status page: a producer that asks for it (a statusPage request) gets a page of shared
// memory (a StatusPageGiven message with its memfd, before the Reply). From then on the service
// says "consumed" and "released" there instead of in messages: a message for each frame cost
// the service a send and the producer a read in every call that looks for replies, on a
// machine where each system call costs tens of microseconds. The page also counts the messages
// the service still sends, so the producer's calls read the socket only when one is waiting. A
// thread of the producer's that sleeps on the socket sets `producerWaiting` first; while it is
// set, a change of the page also sends a StatusChanged message to wake it. Both sides order
// their writes and the other side's flag with sequentially consistent atomics, so a change is
// either seen before the sleep or wakes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velmora::camerasink {

inline constexpr const char* socketName = "camera-sink.sock";
/// The error domain of the socket's own refusals (the stream's refusals keep theirs).
inline constexpr const char* errorDomain = "io.velmora.camera-sink";
inline constexpr long refusedAnotherProducer = 1;
inline constexpr long refusedAnotherUser = 2;
inline constexpr long producerLeft = 3;
inline constexpr long queueFull = 4;
inline constexpr long notConnected = 5;
inline constexpr long badFrame = 6;
/// Buffers the service lends are numbered from here; the producer numbers its own below.
inline constexpr std::uint32_t firstPoolBufferID = 0x8000'0000u;

enum class MessageType : std::uint32_t {
    request = 1,
    frame = 2,
    reply = 3,
    frameConsumed = 4,
    bufferReleased = 5,
    refused = 6,
    welcome = 7,
    poolBuffer = 8,
    poolBufferRemoved = 9,
    statusPageGiven = 10,
    statusChanged = 11,
};

enum class RequestKind : std::uint32_t { properties = 1, setActiveFormat = 2, start = 3, stop = 4, draws = 5,
                                        statusPage = 6 };

struct Request {
    MessageType type = MessageType::request;
    RequestKind kind = RequestKind::properties;
    std::uint32_t requestID = 0;
    std::int64_t argument = 0; // the format index of setActiveFormat, the four-character code of draws
};

struct Frame {
    MessageType type = MessageType::frame;
    std::uint32_t bufferID = 0;
    std::uint64_t sequenceNumber = 0;
    std::int64_t frameNumber = 0;
    std::int64_t producerHostTime = 0; // CLOCK_MONOTONIC nanoseconds at hand-over
    std::int64_t ptsValue = 0;
    std::int32_t ptsScale = 0; // 0: no time stamp
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t pixelFormat = 0; // four-character code
    std::uint32_t planeCount = 0;
    std::uint64_t bufferSize = 0; // bytes of the memfd
    std::uint64_t planeOffset[2] = {};
    std::uint64_t planeStride[2] = {};
};

/// The sink's properties, as every successful Reply carries them.
struct SinkProperties {
    std::int64_t activeFormatIndex = 0;
    std::int64_t frameDurationValue = 1;
    std::int32_t frameDurationScale = 30;
    std::int32_t bufferQueueSize = 0;
    std::int32_t buffersRequiredForStartup = 0;
    std::int32_t bufferUnderrunCount = 0;
    std::int32_t endOfData = 0;
};

struct Reply {
    MessageType type = MessageType::reply;
    std::uint32_t requestID = 0;
    std::int32_t ok = 1;
    std::int64_t errorCode = 0;
    char errorDomain[48] = {};
    SinkProperties properties;
    // Followed by the error's text, UTF-8, to the end of the message.
};

struct FrameConsumed {
    MessageType type = MessageType::frameConsumed;
    std::uint64_t sequenceNumber = 0;
};

struct BufferReleased {
    MessageType type = MessageType::bufferReleased;
    std::uint32_t bufferID = 0;
};

/// A buffer of the camera node's, now the producer's to draw into; its memfd rides along.
struct PoolBuffer {
    MessageType type = MessageType::poolBuffer;
    std::uint32_t bufferID = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t pixelFormat = 0; // four-character code
    std::uint32_t planeCount = 0;
    std::uint64_t bufferSize = 0;
    std::uint64_t planeOffset[2] = {};
    std::uint64_t planeStride[2] = {};
};

struct PoolBufferRemoved {
    MessageType type = MessageType::poolBufferRemoved;
    std::uint32_t bufferID = 0;
};

struct Welcome {
    MessageType type = MessageType::welcome;
};

struct Refused {
    MessageType type = MessageType::refused;
    std::int64_t code = 0;
    // Followed by the text, UTF-8, to the end of the message.
};

/// The page's memfd rides along; the Reply to the statusPage request follows it.
struct StatusPageGiven {
    MessageType type = MessageType::statusPageGiven;
};

/// The page changed while the producer's thread said it sleeps on the socket.
struct StatusChanged {
    MessageType type = MessageType::statusChanged;
};

/// The shared page (4096 bytes of a sealed memfd). The service writes `framesConsumed`,
/// `messagesSent`, `releasedWritten` and the ring; the producer writes `producerWaiting` and
/// `releasedRead`. The service never trusts the producer's values beyond the ring's space:
/// a released id that finds no room goes out as a BufferReleased message instead.
struct StatusPage {
    static constexpr std::uint32_t ringSize = 256;
    std::atomic<std::uint64_t> framesConsumed;  // FrameConsumed messages the page stood in for
    std::atomic<std::uint64_t> messagesSent;    // messages sent after StatusPageGiven (counted before they go)
    std::atomic<std::uint32_t> producerWaiting; // nonzero while a producer thread sleeps on the socket
    std::atomic<std::uint32_t> releasedWritten; // ids put in the ring so far
    std::atomic<std::uint32_t> releasedRead;    // ids the producer took so far
    std::atomic<std::uint32_t> released[ringSize];
};
static_assert(sizeof(StatusPage) <= 4096);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the page is shared between processes: only address-free atomics");
inline constexpr std::size_t statusPageSize = 4096;

/// The largest message either side sends (a Reply with its text).
inline constexpr std::size_t maxMessageSize = 4096;

} // namespace velmora::camerasink
