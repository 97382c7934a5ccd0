#include "camera-extension/sink/CameraSinkServer.h"

#include "base/PeerCredentials.h"
#include "camera-extension/client/CameraSinkProtocol.h"
#include "camera-extension/client/SeqPacketSocket.h"
#include "mediatypes/PlaneLayout.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {

using namespace camerasink;

// The socket is non-blocking: a producer that stops reading fills it, and the next send is
// refused instead of stalling the loop that every producer, the node and stop() depend on.
// Such a producer is let go: the connection shuts itself, which wakes its reader, and the
// reader drops it from its own thread.
struct CameraSinkServer::Connection {
    int fd = -1;
    std::atomic<bool> stalled{false}; // a send found the producer not reading its replies
    // When the producer last sent anything (steady clock): a silent one gives the camera up.
    std::atomic<std::chrono::steady_clock::time_point> lastHeard{std::chrono::steady_clock::now()};
    std::mutex sendMutex; // one message at a time; also guards the fields below
    bool open = true;
    // While held (the loop's wake for a frame), messages wait here and go out together at the
    // end: the producer's reader is woken once for the frame's "consumed" and "released", not
    // once for each. The buffers keep their capacity from one wake to the next.
    bool held = false;
    std::vector<char> heldBytes;
    std::vector<std::size_t> heldSizes;
    // The producer's status page, once it asked for one: "consumed" and "released" go there.
    camerasink::StatusPage* page = nullptr;
    bool wakeHeld = false; // a StatusChanged waits among the held messages

    ~Connection()
    {
        if (page) ::munmap(page, statusPageSize);
        if (fd >= 0) ::close(fd);
    }
    void send(const void* data, std::size_t size, int passFd = -1)
    {
        std::lock_guard lock(sendMutex);
        if (!open) return;
        if (page && passFd < 0 && onPageLocked(data, size)) return;
        if (page) page->messagesSent.fetch_add(1); // counted before it goes: the producer reads at worst once too often
        if (held && passFd < 0) {
            const auto* bytes = static_cast<const char*>(data);
            heldBytes.insert(heldBytes.end(), bytes, bytes + size);
            heldSizes.push_back(size);
            return;
        }
        flushLocked(); // what was said before goes first
        if (open && !camerasink::sendMessage(fd, data, size, passFd)) failLocked();
    }
    // Says a FrameConsumed or BufferReleased on the page; false for any other message, and for
    // a release the ring has no room for (the producer has not read it for a while).
    bool onPageLocked(const void* data, std::size_t size)
    {
        MessageType type{};
        std::memcpy(&type, data, sizeof(type));
        if (type == MessageType::frameConsumed) {
            page->framesConsumed.fetch_add(1);
        } else if (type == MessageType::bufferReleased && size >= sizeof(BufferReleased)) {
            BufferReleased released;
            std::memcpy(&released, data, sizeof(released));
            const auto written = page->releasedWritten.load(std::memory_order_relaxed); // only this side writes it
            // The producer's count is not trusted: one ahead of ours reads as a full ring.
            if (written - page->releasedRead.load() >= StatusPage::ringSize) return false;
            page->released[written % StatusPage::ringSize].store(released.bufferID, std::memory_order_relaxed);
            page->releasedWritten.store(written + 1);
        } else {
            return false;
        }
        // After the change (both sequentially consistent): a producer thread that set its flag
        // later reads the change itself before it sleeps.
        if (page->producerWaiting.load()) wakeLocked();
        return true;
    }
    void wakeLocked()
    {
        if (held && wakeHeld) return; // one wake per batch
        const StatusChanged message;
        wakeHeld = held;
        page->messagesSent.fetch_add(1);
        if (held) {
            const auto* bytes = reinterpret_cast<const char*>(&message);
            heldBytes.insert(heldBytes.end(), bytes, bytes + sizeof(message));
            heldSizes.push_back(sizeof(message));
            return;
        }
        flushLocked();
        if (open && !camerasink::sendMessage(fd, &message, sizeof(message))) failLocked();
    }
    // Makes the page and sends its memfd; from then on it stands in for "consumed" and
    // "released". The Reply to the request follows, counted.
    Result<void> givePage()
    {
        std::lock_guard lock(sendMutex);
        if (page) return Error{errorDomain, badFrame, "The producer has its status page already."};
        if (!open) return Error{errorDomain, producerLeft, "The producer left."};
        const int memfd = ::memfd_create("velmora-camera-status", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memfd < 0) return Error{errorDomain, badFrame, std::string("No status page: ") + std::strerror(errno)};
        void* base = MAP_FAILED;
        if (::ftruncate(memfd, statusPageSize) == 0 &&
            ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
            base = ::mmap(nullptr, statusPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        }
        if (base == MAP_FAILED) {
            ::close(memfd);
            return Error{errorDomain, badFrame, std::string("No status page: ") + std::strerror(errno)};
        }
        auto* given = new (base) StatusPage();
        flushLocked();
        const StatusPageGiven message;
        const bool sent = open && camerasink::sendMessage(fd, &message, sizeof(message), memfd);
        ::close(memfd);
        if (!sent) {
            if (open) failLocked();
            ::munmap(base, statusPageSize);
            return Error{errorDomain, producerLeft, "The producer left."};
        }
        page = given;
        return {};
    }
    void hold()
    {
        std::lock_guard lock(sendMutex);
        held = true;
    }
    void release()
    {
        std::lock_guard lock(sendMutex);
        held = false;
        if (open) flushLocked();
    }
    void flushLocked()
    {
        if (!heldSizes.empty() && !camerasink::sendMessages(fd, heldBytes.data(), heldSizes.data(), heldSizes.size())) {
            failLocked();
        }
        heldBytes.clear();
        heldSizes.clear();
        wakeHeld = false;
    }
    // A message that cannot go out whole leaves the producer's view of its queue wrong: the
    // connection ends here. Shutting it down wakes the reader, which sees the end of stream.
    void failLocked()
    {
        stalled = errno == EAGAIN || errno == EWOULDBLOCK;
        open = false;
        ::shutdown(fd, SHUT_RDWR);
    }
    void close()
    {
        std::lock_guard lock(sendMutex);
        open = false;
        ::shutdown(fd, SHUT_RDWR);
    }
};

struct CameraSinkServer::Mapping {
    void* base = nullptr;
    std::size_t size = 0;
    std::uint64_t order = 0; // when it was made, among the producer's
    ~Mapping()
    {
        if (base) ::munmap(base, size);
    }
};

namespace {

constexpr int largestSide = 16384;

// Tells the connected producer which of the node's buffers it may draw into.
class PoolProducer final : public CameraBufferPool::Producer {
public:
    explicit PoolProducer(std::weak_ptr<CameraSinkServer::Connection> connection) : connection_(std::move(connection)) {}
    void lend(std::uint32_t id, const CameraBufferPool::Layout& layout, int fd) override
    {
        auto connection = connection_.lock();
        if (!connection) return;
        if (fd < 0) {
            BufferReleased released;
            released.bufferID = id;
            connection->send(&released, sizeof(released));
            return;
        }
        PoolBuffer message;
        message.bufferID = id;
        message.width = layout.width;
        message.height = layout.height;
        message.pixelFormat = std::uint32_t(layout.format);
        message.planeCount = std::uint32_t(layout.planes);
        message.bufferSize = layout.size;
        for (int p = 0; p < layout.planes; ++p) {
            message.planeOffset[p] = layout.offset[p];
            message.planeStride[p] = layout.stride[p];
        }
        connection->send(&message, sizeof(message), fd);
    }
    void withdraw(std::uint32_t id) override
    {
        if (auto connection = connection_.lock()) {
            PoolBufferRemoved removed;
            removed.bufferID = id;
            connection->send(&removed, sizeof(removed));
        }
    }

private:
    std::weak_ptr<CameraSinkServer::Connection> connection_;
};

Error serverError(int code, const std::string& what) { return Error{errorDomain, code, what + ": " + std::strerror(errno)}; }

void sendRefusal(int fd, long code, const std::string& text)
{
    char message[maxMessageSize];
    Refused refused;
    refused.code = code;
    const std::size_t length = std::min(text.size(), sizeof(message) - sizeof(refused));
    std::memcpy(message, &refused, sizeof(refused));
    std::memcpy(message + sizeof(refused), text.data(), length);
    camerasink::sendMessage(fd, message, sizeof(refused) + length);
}

} // namespace

Result<std::shared_ptr<CameraSinkServer>> CameraSinkServer::start(std::shared_ptr<CameraSinkStream> sink,
                                                                   const std::filesystem::path& socketPath,
                                                                   std::shared_ptr<CameraBufferPool> pool,
                                                                   std::shared_ptr<SinkChainLoop> loop)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof(address.sun_path)) {
        return Error{errorDomain, notConnected, "The socket path is too long: " + socketPath.string()};
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    // A socket left by an earlier run is replaced; anything else in its place is not ours to remove.
    struct stat info{};
    if (::lstat(socketPath.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            return Error{errorDomain, notConnected, socketPath.string() + " exists and is not a socket"};
        }
        ::unlink(socketPath.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return serverError(notConnected, "Cannot make the sink socket");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
        auto error = serverError(notConnected, "Cannot listen on " + socketPath.string());
        ::close(fd);
        return error;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return serverError(notConnected, "Cannot make an eventfd");
    }
    std::shared_ptr<CameraSinkServer> server(
        new CameraSinkServer(std::move(sink), fd, wake, socketPath, std::move(pool), std::move(loop)));
    server->sink_->setHost(server);
    if (server->loop_) {
        server->listenWatch_ = server->loop_->watchReadable(fd, [raw = server.get()] { raw->acceptPeer(); });
    }
    if (!server->listenWatch_) {
        server->loop_.reset(); // a loop that watches no descriptors: the socket gets a thread of its own
        server->thread_ = std::thread([raw = server.get()] { raw->run(); });
    }
    return server;
}

CameraSinkServer::CameraSinkServer(std::shared_ptr<CameraSinkStream> sink, int listenSocket, int wakeFd,
                                   std::filesystem::path socketPath, std::shared_ptr<CameraBufferPool> pool,
                                   std::shared_ptr<SinkChainLoop> loop)
    : sink_(std::move(sink))
    , listenSocket_(listenSocket)
    , wakeFd_(wakeFd)
    , socketPath_(std::move(socketPath))
    , pool_(std::move(pool))
    , loop_(std::move(loop))
{
}

CameraSinkServer::~CameraSinkServer()
{
    stop();
    ::close(listenSocket_);
    ::close(wakeFd_);
}

void CameraSinkServer::stop()
{
    if (stopping_.exchange(true)) return;
    // No callback of the socket runs once its watch is gone or its thread joined.
    listenWatch_.reset();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    dropProducer("the service stops");
    ::unlink(socketPath_.c_str());
}

void CameraSinkServer::run()
{
    pthread_setname_np(pthread_self(), "camera-sink");
    while (!stopping_) {
        std::shared_ptr<Connection> producer;
        {
            std::lock_guard lock(mutex_);
            producer = producer_;
        }
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {listenSocket_, POLLIN, 0}, {producer ? producer->fd : -1, POLLIN, 0}};
        // While a consume request waits, the loop wakes in time to answer it when no frame came.
        const int timeout = producer ? int(std::chrono::duration_cast<std::chrono::milliseconds>(waitBound).count()) / 2 : -1;
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR) continue;
            log::error(std::string("[KIVO-EXT] sink socket poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents) return;
        answerWaiting(true);
        if (fds[1].revents & POLLIN) acceptPeer();
        if (producer && fds[2].revents) readProducer(producer);
    }
}

void CameraSinkServer::readProducer(const std::shared_ptr<Connection>& producer)
{
    alignas(8) char buffer[maxMessageSize];
    int fd = -1;
    const ssize_t size = receiveMessage(producer->fd, buffer, sizeof(buffer), &fd);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return; // nothing after all
    if (size <= 0) {
        if (fd >= 0) ::close(fd);
        dropProducer(producer->stalled ? "it does not read its replies"
                     : size == 0       ? "the producer closed its connection"
                                       : std::strerror(errno));
        return;
    }
    producer->lastHeard = std::chrono::steady_clock::now();
    handleMessage(buffer, std::size_t(size), fd);
}

void CameraSinkServer::acceptPeer()
{
    const int fd = ::accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const auto peer = peerCredentials(fd);
    if (!peer || !peerIsSameUser(fd)) {
        log::system("[KIVO-EXT] sink refused a producer of another user" +
                    (peer ? " (uid " + std::to_string(peer->uid) + ", pid " + std::to_string(peer->pid) + ")" : std::string()));
        sendRefusal(fd, refusedAnotherUser, "Velmora Camera only takes pictures from its own user's programs.");
        ::close(fd);
        return;
    }
    std::unique_lock lock(mutex_);
    if (producer_ && std::chrono::steady_clock::now() - producer_->lastHeard.load() >= idleBound_.load()) {
        // Silent past the bound: the camera goes to the producer that wants it now.
        const auto bound = std::chrono::duration_cast<std::chrono::seconds>(idleBound_.load()).count();
        lock.unlock();
        dropProducer(("it sent nothing for " + std::to_string(bound) + " s and another producer connected").c_str());
        lock.lock();
    }
    if (producer_) {
        log::system("[KIVO-EXT] sink refused producer pid=" + std::to_string(peer->pid) + ": " +
                    producerClient_->description + " feeds the camera");
        sendRefusal(fd, refusedAnotherProducer,
                    "Velmora Camera is in use by another program (pid " + std::to_string(producerClient_->pid) +
                        "). Try again when it stops sending pictures.");
        ::close(fd);
        return;
    }
    producer_ = std::make_shared<Connection>();
    producer_->fd = fd;
    producerClient_ = std::make_shared<CameraClient>(CameraClient{peer->pid, "producer pid=" + std::to_string(peer->pid)});
    if (loop_) {
        // On the loop's thread, as this is: the producer's messages are read there too.
        std::weak_ptr<Connection> weak = producer_;
        producerWatch_ = loop_->watchReadable(
            fd,
            [this, weak] {
                heldThisWake_ = weak.lock();
                if (!heldThisWake_) return;
                heldThisWake_->hold();
                readProducer(heldThisWake_);
            },
            [this] {
                if (heldThisWake_) heldThisWake_->release();
                heldThisWake_.reset();
            });
    }
    Welcome welcome;
    producer_->send(&welcome, sizeof(welcome));
    if (pool_) pool_->attachProducer(std::make_shared<PoolProducer>(producer_));
    log::system("[KIVO-EXT] sink producer connected " + producerClient_->description);
}

std::size_t CameraSinkServer::bufferMappings()
{
    std::lock_guard lock(mutex_);
    return mappings_.size();
}

void CameraSinkServer::dropProducer(const char* why)
{
    std::shared_ptr<Connection> producer;
    CameraClientRef client;
    std::deque<QueuedFrame> dropped;
    std::unique_ptr<SinkChainLoop::Watch> watch;
    {
        std::lock_guard lock(mutex_);
        producer = std::move(producer_);
        client = std::move(producerClient_);
        watch = std::move(producerWatch_);
        dropped.swap(queue_);
        mappings_.clear();
    }
    // Ended outside the lock: ending a watch waits for the loop, whose callbacks take it.
    watch.reset();
    answerWaiting(false); // a waiting consume request hears that the producer left
    if (!producer) return;
    // Before the dropped frames go: their buffers are then the node's spares, not lent again.
    if (pool_) pool_->detachProducer();
    log::system(std::string("[KIVO-EXT] sink producer disconnected ") + client->description + ": " + why);
    producer->close();
    if (sink_->isConsuming()) sink_->stopStream();
}

void CameraSinkServer::handleMessage(const char* data, std::size_t size, int fd)
{
    MessageType type{};
    if (size >= sizeof(type)) std::memcpy(&type, data, sizeof(type));
    if (type == MessageType::frame) {
        handleFrame(data, size, fd);
        return;
    }
    if (fd >= 0) ::close(fd);
    if (type == MessageType::request) handleRequest(data, size);
}

void CameraSinkServer::handleRequest(const char* data, std::size_t size)
{
    if (size < sizeof(Request)) return;
    Request request;
    std::memcpy(&request, data, sizeof(request));
    CameraClientRef client;
    std::shared_ptr<Connection> producer;
    {
        std::lock_guard lock(mutex_);
        client = producerClient_;
        producer = producer_;
    }
    if (!producer) return;
    Result<void> result;
    switch (request.kind) {
    case RequestKind::properties: break;
    case RequestKind::setActiveFormat:
        result = sink_->setStreamProperties({{StreamProperty::activeFormatIndex, request.argument}});
        break;
    case RequestKind::start:
        sink_->authorizedToStartStream(client);
        result = sink_->startStream();
        break;
    case RequestKind::stop: result = sink_->stopStream(); break;
    case RequestKind::statusPage: result = producer->givePage(); break;
    case RequestKind::draws:
        if (request.argument == std::int64_t(PixelFormat::nv12VideoRange) && pool_) {
            pool_->producerDraws(PixelFormat::nv12VideoRange);
        } else {
            result = Error{errorDomain, badFrame, "The camera lends no buffers in that layout."};
        }
        break;
    default: result = Error{errorDomain, badFrame, "Unknown request."}; break;
    }
    char message[maxMessageSize];
    Reply reply;
    reply.requestID = request.requestID;
    std::size_t length = sizeof(reply);
    if (result) {
        const auto values = sink_->streamProperties(CameraSinkStream::availableProperties());
        auto integer = [&](StreamProperty p) { return std::get<std::int64_t>(values.at(p)); };
        reply.properties.activeFormatIndex = integer(StreamProperty::activeFormatIndex);
        const auto duration = std::get<MediaTime>(values.at(StreamProperty::frameDuration));
        reply.properties.frameDurationValue = duration.value;
        reply.properties.frameDurationScale = duration.timescale;
        reply.properties.bufferQueueSize = std::int32_t(integer(StreamProperty::sinkBufferQueueSize));
        reply.properties.buffersRequiredForStartup = std::int32_t(integer(StreamProperty::sinkBuffersRequiredForStartup));
        reply.properties.bufferUnderrunCount = std::int32_t(integer(StreamProperty::sinkBufferUnderrunCount));
        reply.properties.endOfData = std::int32_t(integer(StreamProperty::sinkEndOfData));
        std::memcpy(message, &reply, sizeof(reply));
    } else {
        reply.ok = 0;
        reply.errorCode = result.error().code;
        std::strncpy(reply.errorDomain, result.error().domain.c_str(), sizeof(reply.errorDomain) - 1);
        const auto& text = result.error().message;
        const std::size_t textLength = std::min(text.size(), sizeof(message) - sizeof(reply));
        std::memcpy(message, &reply, sizeof(reply));
        std::memcpy(message + sizeof(reply), text.data(), textLength);
        length += textLength;
    }
    producer->send(message, length);
}

void CameraSinkServer::refuseFrame(const char* why)
{
    const auto total = ++refusedFrames_;
    if (auto folded = refusedLog_.tick(std::chrono::steady_clock::now().time_since_epoch())) {
        log::system("[KIVO-EXT] sink refused " + std::to_string(folded) + " frame(s): " + why + " (" +
                    std::to_string(total) + " in all)");
    }
}

void CameraSinkServer::handleFrame(const char* data, std::size_t size, int fd)
{
    std::shared_ptr<Connection> producer;
    {
        std::lock_guard lock(mutex_);
        producer = producer_;
    }
    if (size < sizeof(Frame) || !producer) {
        if (fd >= 0) ::close(fd);
        return;
    }
    Frame frame;
    std::memcpy(&frame, data, sizeof(frame));
    // Every refused frame still frees its place in the producer's count, and its buffer when
    // the producer may still draw into it.
    auto refuse = [&](const char* why, bool releaseBuffer = true) {
        refuseFrame(why);
        FrameConsumed consumed;
        consumed.sequenceNumber = frame.sequenceNumber;
        producer->send(&consumed, sizeof(consumed));
        if (!releaseBuffer) return;
        BufferReleased released;
        released.bufferID = frame.bufferID;
        producer->send(&released, sizeof(released));
    };
    const auto format = pixelFormatFromFourCC(frame.pixelFormat);

    if (frame.bufferID >= CameraBufferPool::firstBufferID) {
        // One of the node's buffers: the pool has it mapped already.
        if (fd >= 0) ::close(fd);
        if (!pool_ || !format || frame.planeCount > 2) {
            refuse("unknown buffer", false);
            return;
        }
        CameraBufferPool::Layout layout;
        layout.width = frame.width;
        layout.height = frame.height;
        layout.format = *format;
        layout.planes = int(frame.planeCount);
        layout.size = std::size_t(frame.bufferSize);
        for (int p = 0; p < layout.planes; ++p) {
            layout.offset[p] = std::size_t(frame.planeOffset[p]);
            layout.stride[p] = std::size_t(frame.planeStride[p]);
        }
        auto wrapped = pool_->wrapFrame(frame.bufferID, layout);
        if (auto* failure = std::get_if<CameraBufferPool::WrapFailure>(&wrapped)) {
            refuse(failure->why.c_str(), failure->stillLent);
            return;
        }
        queueFrame(producer, frame, std::get<PixelBufferRef>(std::move(wrapped)), false);
        return;
    }

    std::shared_ptr<Mapping> mapping;
    if (fd >= 0) {
        // Only a sealed memfd cannot shrink under our mapping (which would fault on read).
        const int seals = ::fcntl(fd, F_GET_SEALS);
        struct stat info{};
        if (seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &info) != 0 || info.st_size <= 0) {
            ::close(fd);
            refuse("its buffer is not a sealed memfd");
            return;
        }
        mapping = std::make_shared<Mapping>();
        mapping->size = std::size_t(info.st_size);
        void* base = ::mmap(nullptr, mapping->size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (base == MAP_FAILED) {
            mapping->base = nullptr;
            refuse("its buffer cannot be mapped");
            return;
        }
        mapping->base = base;
        bool full = false;
        {
            std::lock_guard lock(mutex_);
            if (!mappings_.contains(frame.bufferID) && mappings_.size() >= maxMappings) {
                // The oldest mapping only this table holds (no frame in flight uses it) goes.
                auto oldest = mappings_.end();
                for (auto it = mappings_.begin(); it != mappings_.end(); ++it)
                    if (it->second.use_count() == 1 && (oldest == mappings_.end() || it->second->order < oldest->second->order))
                        oldest = it;
                if (oldest != mappings_.end()) mappings_.erase(oldest);
                else full = true;
            }
            if (!full) {
                mapping->order = ++mappingsMade_;
                mappings_[frame.bufferID] = mapping;
            }
        }
        if (full) {
            refuse("it holds too many buffers in flight");
            return;
        }
    } else {
        std::lock_guard lock(mutex_);
        if (auto it = mappings_.find(frame.bufferID); it != mappings_.end()) mapping = it->second;
    }
    if (!mapping) {
        refuse("unknown buffer");
        return;
    }

    if (!format || frame.width <= 0 || frame.height <= 0 || frame.width > largestSide || frame.height > largestSide ||
        int(frame.planeCount) != planeCount(*format) ||
        (planeCount(*format) == 2 && (frame.width % 2 || frame.height % 2))) {
        refuse("malformed picture description");
        return;
    }
    PixelBuffer::Plane planes[2];
    for (int p = 0; p < int(frame.planeCount); ++p) {
        const bool chroma = p == 1;
        const std::uint64_t rows = std::uint64_t(planeRows(frame.height, p));
        const std::uint64_t rowBytes = planeRowBytes(*format, frame.width, p);
        const auto offset = frame.planeOffset[p];
        const auto stride = frame.planeStride[p];
        if (stride < rowBytes || stride > (1u << 20) || offset > mapping->size ||
            rows * stride > mapping->size - offset) {
            refuse("its planes lie outside its buffer");
            return;
        }
        planes[p].data = static_cast<std::uint8_t*>(mapping->base) + offset;
        planes[p].stride = std::size_t(stride);
        planes[p].width = chroma ? frame.width / 2 : frame.width;
        planes[p].height = int(rows);
    }
    std::weak_ptr<Connection> weakProducer = producer;
    const auto bufferID = frame.bufferID;
    // Read-only memory: nothing downstream writes pixels, only the buffer's tags.
    auto image = PixelBuffer::wrap(frame.width, frame.height, *format, planes, [mapping, weakProducer, bufferID] {
        if (auto connection = weakProducer.lock()) {
            BufferReleased released;
            released.bufferID = bufferID;
            connection->send(&released, sizeof(released));
        }
    });
    if (!image) {
        refuse("malformed picture description");
        return;
    }
    queueFrame(producer, frame, std::move(image), true);
}

void CameraSinkServer::queueFrame(const std::shared_ptr<Connection>& producer, const camerasink::Frame& frame,
                                  PixelBufferRef image, bool releaseOnRefusal)
{
    const MediaTime pts = frame.ptsScale > 0 ? MediaTime(frame.ptsValue, frame.ptsScale) : MediaTime::invalid();
    auto sample = SampleBuffer::makeImage(std::move(image), SampleTiming{MediaTime(1, 30), pts, MediaTime::invalid()},
                                          {{frameNumberAttachment, frame.frameNumber},
                                           {producerHostTimeAttachment, frame.producerHostTime}});
    {
        std::lock_guard lock(mutex_);
        if (int(queue_.size()) < CameraSinkStream::bufferQueueSize) {
            queue_.push_back({std::move(sample), frame.sequenceNumber});
            sample = nullptr;
        }
    }
    if (!sample) {
        answerWaiting(false);
        return;
    }
    // Releasing the picture frees its buffer before the producer hears of the refusal (a pool
    // buffer tells the producer itself).
    sample.reset();
    refuseFrame("the queue is full");
    FrameConsumed consumed;
    consumed.sequenceNumber = frame.sequenceNumber;
    producer->send(&consumed, sizeof(consumed));
    if (releaseOnRefusal) {
        BufferReleased released;
        released.bufferID = frame.bufferID;
        producer->send(&released, sizeof(released));
    }
}

std::vector<CameraClientRef> CameraSinkServer::streamingClients()
{
    std::lock_guard lock(mutex_);
    if (!producerClient_) return {};
    return {producerClient_};
}

void CameraSinkServer::consumeSampleBuffer(const CameraClientRef& client, std::function<void(ConsumedBuffer)> completion)
{
    ConsumedBuffer consumed;
    std::function<void(ConsumedBuffer)> earlier;
    bool answerNow = true;
    {
        std::lock_guard lock(mutex_);
        if (!producer_ || producerClient_ != client) {
            consumed.error = Error{errorDomain, producerLeft, "The producer left."};
            consumed.producerGone = true;
        } else if (!queue_.empty()) {
            consumed = takeFrameLocked();
        } else {
            // Nothing queued: the request waits for the producer's next frame (or waitBound),
            // so the sink neither polls nor takes a frame later than it arrives.
            earlier = std::exchange(waiting_, std::move(completion));
            waitingSince_ = std::chrono::steady_clock::now();
            answerNow = false;
            if (loop_ && !boundCheckPosted_) {
                // One look at a time, at the request's bound.
                boundCheckPosted_ = true;
                postBoundCheckLocked(waitingSince_ + waitBound);
            }
        }
    }
    if (earlier) earlier(ConsumedBuffer{}); // one request waits at a time; an older one hears "nothing yet"
    if (answerNow) completion(std::move(consumed));
}

ConsumedBuffer CameraSinkServer::takeFrameLocked()
{
    ConsumedBuffer consumed;
    consumed.buffer = std::move(queue_.front().buffer);
    consumed.sequenceNumber = queue_.front().sequenceNumber;
    queue_.pop_front();
    FrameConsumed message;
    message.sequenceNumber = consumed.sequenceNumber;
    producer_->send(&message, sizeof(message));
    return consumed;
}

void CameraSinkServer::postBoundCheckLocked(std::chrono::steady_clock::time_point due)
{
    std::weak_ptr<CameraSinkServer> weak = weak_from_this();
    loop_->runAt(std::chrono::time_point_cast<Clock::Duration>(due), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->answerWaiting(true);
        std::lock_guard lock(self->mutex_);
        if (!self->waiting_ || self->stopping_) {
            self->boundCheckPosted_ = false;
            return;
        }
        // A request younger than the bound: frames are coming. The next look is a while off,
        // so a steady stream costs no wake for it; when frames stop, the waiting request hears
        // "nothing yet" that much later, which only delays the sink's waiting status.
        self->postBoundCheckLocked(std::max(self->waitingSince_ + waitBound, std::chrono::steady_clock::now() + idleLook));
    });
}

void CameraSinkServer::answerWaiting(bool timedOut)
{
    std::function<void(ConsumedBuffer)> completion;
    ConsumedBuffer consumed;
    {
        std::lock_guard lock(mutex_);
        if (!waiting_) return;
        if (!producer_) {
            consumed.error = Error{errorDomain, producerLeft, "The producer left."};
            consumed.producerGone = true;
        } else if (!queue_.empty()) {
            consumed = takeFrameLocked();
        } else if (!timedOut || std::chrono::steady_clock::now() - waitingSince_ < waitBound) {
            return;
        }
        completion = std::move(waiting_);
        waiting_ = nullptr;
    }
    completion(std::move(consumed));
}

} // namespace velmora
