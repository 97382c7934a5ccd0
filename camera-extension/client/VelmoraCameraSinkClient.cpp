#include "camera-extension/client/VelmoraCameraSinkClient.h"

#include "base/PrivateRuntimeFolder.h"
#include "camera-extension/client/SeqPacketSocket.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "mediatypes/PlaneLayout.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace velmora {
namespace {

using namespace camerasink;

constexpr auto requestTimeout = std::chrono::seconds(5);
// How long after the producer's last frame its own calls still read the service's replies.
constexpr auto drawingSpan = std::chrono::milliseconds(100);
constexpr std::size_t maxBuffers = 8; // of the producer's own: three queued, one being shown, the rest being drawn

Error clientError(long code, std::string text) { return Error{errorDomain, code, std::move(text)}; }

std::size_t alignUp(std::size_t value, std::size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One memfd picture buffer shared with the service.
struct Slot {
    std::uint32_t id = 0;
    int fd = -1;
    std::uint8_t* base = nullptr;
    std::size_t size = 0;
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::bgra;
    int planes = 1;
    std::size_t offset[2] = {};
    std::size_t stride[2] = {};
    bool sentToService = false; // its descriptor went over once
    bool heldByApp = false;     // a PixelBuffer of it is alive in the producer
    bool inService = false;     // the service still reads it (a pool buffer: the camera's clients do)
    bool pooled = false;        // one of the camera node's buffers, lent by the service
    bool warm = false;          // the warmer has mapped its pages in this process

    ~Slot()
    {
        if (base) ::munmap(base, size);
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

struct VelmoraCameraSinkClient::State {
    int socket = -1;
    std::thread reader;

    mutable std::mutex mutex; // guards everything below
    std::condition_variable changed;
    bool connected = true;
    bool welcomed = false;
    std::optional<Error> refusal;
    std::uint32_t nextRequestID = 1;
    std::map<std::uint32_t, std::optional<Result<SinkProperties>>> pending;
    int queued = 0;
    int queueDepth = 3; // as the sink's properties last said
    std::uint64_t nextSequence = 1;
    std::int64_t framesEnqueued = 0;
    std::uint32_t nextBufferID = 1;
    std::map<std::uint32_t, std::shared_ptr<Slot>> slots;

    std::mutex sendMutex; // one message at a time on the socket

    // Buffers whose pages this process has not touched yet (lent by the node, or prepared of its
    // own), for the warmer thread.
    std::thread warmer;
    std::condition_variable warmWanted;
    std::deque<std::shared_ptr<Slot>> toWarm;
    bool stopping = false;

    // The last time the producer handed a frame over; while it draws, its own calls read the
    // replies. Calls that wait for an answer are counted in `waiters`: the reader then reads.
    std::optional<std::chrono::steady_clock::time_point> lastDrawn;
    int waiters = 0;
    std::condition_variable readerWake;

    // The service's status page, once given: "consumed" and "released" are read there, and the
    // socket only when the page counts a message this side has not read.
    StatusPage* page = nullptr;
    std::uint64_t framesConsumedSeen = 0;
    std::uint64_t messagesRead = 0; // after the page came

    ~State()
    {
        if (page) ::munmap(page, statusPageSize);
    }
    void readLoop();
    /// Reads the page, then the socket: always from the reader thread, from the producer's
    /// calls only when the page says a message waits.
    bool readWaitingLocked(bool always = false);
    void readPageLocked();
    void takePageLocked(int fd);
    void handleMessageLocked(const char* buffer, std::size_t size, int fd);
    void warmLoop();
    void addPoolBufferLocked(const PoolBuffer& message, int fd);
    void disconnectLocked(std::optional<Error> why);
    std::shared_ptr<Slot> newSlotLocked(int width, int height, PixelFormat format);
    void prepareLocked(std::int64_t formatIndex);
    PixelBufferRef wrapLocked(const std::shared_ptr<Slot>& slot, const std::shared_ptr<State>& self);
};

namespace {

// A call waiting for the service's answer, with the state's mutex held: the reader reads the
// socket for it even while the producer draws.
class WaitingForAnswer {
public:
    explicit WaitingForAnswer(VelmoraCameraSinkClient::State& state) : state_(state)
    {
        ++state_.waiters;
        state_.readerWake.notify_all();
    }
    ~WaitingForAnswer() { --state_.waiters; }
    WaitingForAnswer(const WaitingForAnswer&) = delete;
    WaitingForAnswer& operator=(const WaitingForAnswer&) = delete;

private:
    VelmoraCameraSinkClient::State& state_;
};

} // namespace

void VelmoraCameraSinkClient::State::disconnectLocked(std::optional<Error> why)
{
    connected = false;
    if (why && !refusal) refusal = why;
    for (auto& [id, answer] : pending) {
        if (!answer) answer = refusal ? *refusal : clientError(notConnected, "The camera service closed the connection.");
    }
    changed.notify_all();
}

void VelmoraCameraSinkClient::State::readLoop()
{
    std::unique_lock lock(mutex);
    for (;;) {
        // While the producer draws and no call waits for an answer, the producer's own calls
        // read the service's replies (readWaitingLocked), so a reply wakes no thread: this one
        // sleeps until the drawing stops, looking again once per drawingSpan.
        while (!stopping && connected && waiters == 0 && lastDrawn &&
               std::chrono::steady_clock::now() - *lastDrawn < drawingSpan) {
            readerWake.wait_until(lock, *lastDrawn + drawingSpan);
        }
        if (stopping || !readWaitingLocked(true)) return;
        // Asleep on the socket: the service then wakes this thread for a change of the page
        // too. The page is read once more after the flag is up, so no change falls between.
        if (page) {
            page->producerWaiting.store(1);
            readPageLocked();
        }
        lock.unlock();
        pollfd ready{socket, POLLIN, 0};
        ::poll(&ready, 1, -1); // a reply, the end of the connection, or shutdown() at the end
        lock.lock();
        if (page) page->producerWaiting.store(0);
    }
}

bool VelmoraCameraSinkClient::State::readWaitingLocked(bool always)
{
    readPageLocked();
    // Nothing counted on the page that this side has not read: no read of the socket (the end
    // of the connection shows in the next send, or to the reader thread).
    if (!always && page && page->messagesSent.load() == messagesRead) return connected;
    alignas(8) char buffer[maxMessageSize];
    while (connected) {
        int fd = -1;
        const ssize_t size = receiveMessage(socket, buffer, sizeof(buffer), &fd, MSG_DONTWAIT);
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readPageLocked(); // what a StatusChanged woke us for
            return true;
        }
        if (size <= 0 || std::size_t(size) < sizeof(MessageType)) {
            if (fd >= 0) ::close(fd);
            disconnectLocked(std::nullopt);
            return false;
        }
        if (page) ++messagesRead;
        handleMessageLocked(buffer, std::size_t(size), fd);
    }
    return false;
}

void VelmoraCameraSinkClient::State::readPageLocked()
{
    if (!page) return;
    bool news = false;
    const auto consumed = page->framesConsumed.load();
    if (consumed != framesConsumedSeen) {
        const auto taken = consumed - framesConsumedSeen;
        queued = taken >= std::uint64_t(queued) ? 0 : queued - int(taken);
        framesConsumedSeen = consumed;
        news = true;
    }
    const auto written = page->releasedWritten.load();
    auto read = page->releasedRead.load(std::memory_order_relaxed); // only this side writes it
    if (written - read > StatusPage::ringSize) read = written - StatusPage::ringSize; // never past the ring
    for (; read != written; ++read) {
        const auto id = page->released[read % StatusPage::ringSize].load(std::memory_order_relaxed);
        if (auto it = slots.find(id); it != slots.end()) it->second->inService = false;
        news = true;
    }
    page->releasedRead.store(read);
    if (news) changed.notify_all();
}

void VelmoraCameraSinkClient::State::takePageLocked(int fd)
{
    // Only a sealed memfd of the page's size: nothing can shrink it under the mapping.
    struct stat info{};
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (!page && seals >= 0 && (seals & F_SEAL_SHRINK) && ::fstat(fd, &info) == 0 &&
        std::size_t(info.st_size) == statusPageSize) {
        void* base = ::mmap(nullptr, statusPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base != MAP_FAILED) page = static_cast<StatusPage*>(base);
    }
    ::close(fd);
}

void VelmoraCameraSinkClient::State::handleMessageLocked(const char* buffer, std::size_t size, int fd)
{
    MessageType type;
    std::memcpy(&type, buffer, sizeof(type));
    if (type == MessageType::poolBuffer && std::size_t(size) >= sizeof(PoolBuffer)) {
        PoolBuffer message;
        std::memcpy(&message, buffer, sizeof(message));
        addPoolBufferLocked(message, fd);
        changed.notify_all();
        return;
    }
    if (type == MessageType::statusPageGiven && fd >= 0) {
        takePageLocked(fd);
        return;
    }
    if (fd >= 0) ::close(fd); // only a pool buffer and the status page come with a descriptor
    if (type == MessageType::reply && std::size_t(size) >= sizeof(Reply)) {
        Reply reply;
        std::memcpy(&reply, buffer, sizeof(reply));
        auto it = pending.find(reply.requestID);
        if (it == pending.end()) return;
        if (reply.ok) {
            if (reply.properties.bufferQueueSize > 0) queueDepth = reply.properties.bufferQueueSize;
            it->second = Result<SinkProperties>(reply.properties);
        } else {
            reply.errorDomain[sizeof(reply.errorDomain) - 1] = 0;
            it->second = Result<SinkProperties>(Error{reply.errorDomain, long(reply.errorCode),
                                                      std::string(buffer + sizeof(Reply), std::size_t(size) - sizeof(Reply))});
        }
        changed.notify_all();
    } else if (type == MessageType::welcome) {
        welcomed = true;
        changed.notify_all();
    } else if (type == MessageType::frameConsumed) {
        if (queued > 0) --queued;
        changed.notify_all();
    } else if (type == MessageType::bufferReleased && std::size_t(size) >= sizeof(BufferReleased)) {
        BufferReleased released;
        std::memcpy(&released, buffer, sizeof(released));
        if (auto it = slots.find(released.bufferID); it != slots.end()) it->second->inService = false;
    } else if (type == MessageType::poolBufferRemoved && std::size_t(size) >= sizeof(PoolBufferRemoved)) {
        PoolBufferRemoved removed;
        std::memcpy(&removed, buffer, sizeof(removed));
        // A picture the producer still holds keeps the memory until it lets go.
        if (auto it = slots.find(removed.bufferID); it != slots.end() && it->second->pooled) slots.erase(it);
    } else if (type == MessageType::refused && std::size_t(size) >= sizeof(Refused)) {
        Refused refused;
        std::memcpy(&refused, buffer, sizeof(refused));
        disconnectLocked(clientError(long(refused.code),
                                     std::string(buffer + sizeof(Refused), std::size_t(size) - sizeof(Refused))));
    }
}

void VelmoraCameraSinkClient::State::addPoolBufferLocked(const PoolBuffer& message, int fd)
{
    if (auto it = slots.find(message.bufferID); it != slots.end()) {
        if (fd >= 0) ::close(fd);
        if (it->second->pooled) it->second->inService = false;
        return;
    }
    if (fd < 0 || message.bufferID < firstPoolBufferID) {
        if (fd >= 0) ::close(fd);
        return;
    }
    auto slot = std::make_shared<Slot>();
    slot->fd = fd; // closed with the slot, or below
    const auto format = pixelFormatFromFourCC(message.pixelFormat);
    if (!format || message.width <= 0 || message.height <= 0 || int(message.planeCount) != planeCount(*format)) return;
    // Only a sealed memfd of the size announced: nothing can shrink it under our mapping.
    struct stat info{};
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &info) != 0 || std::uint64_t(info.st_size) != message.bufferSize) {
        return;
    }
    for (int p = 0; p < int(message.planeCount); ++p) {
        const auto rows = std::uint64_t(planeRows(message.height, p));
        if (message.planeStride[p] < planeRowBytes(*format, message.width, p) || message.planeOffset[p] > message.bufferSize ||
            rows * message.planeStride[p] > message.bufferSize - message.planeOffset[p]) {
            return;
        }
        slot->offset[p] = std::size_t(message.planeOffset[p]);
        slot->stride[p] = std::size_t(message.planeStride[p]);
    }
    void* base = ::mmap(nullptr, std::size_t(message.bufferSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return;
    ::close(fd);
    slot->fd = -1;
    slot->base = static_cast<std::uint8_t*>(base);
    slot->size = std::size_t(message.bufferSize);
    slot->id = message.bufferID;
    slot->width = message.width;
    slot->height = message.height;
    slot->format = *format;
    slot->planes = int(message.planeCount);
    slot->pooled = true;
    slot->sentToService = true;
    slots[slot->id] = slot;
    toWarm.push_back(slot);
    warmWanted.notify_one();
}

void VelmoraCameraSinkClient::State::warmLoop()
{
    // The first write into each page of a freshly mapped buffer costs a fault: some 70 ms for a
    // 2160p P010 picture here, on the producer's drawing thread, so its first frames in the
    // node's buffers came late and the sink's pacing held the later ones back. Mapping the
    // pages here, before the producer draws, keeps that off its thread. Only reads: the
    // producer may already be drawing into the buffer.
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::unique_lock lock(mutex);
    for (;;) {
        warmWanted.wait(lock, [&] { return stopping || !toWarm.empty(); });
        if (stopping) return;
        auto slot = std::move(toWarm.front());
        toWarm.pop_front();
        lock.unlock();
#ifdef MADV_POPULATE_WRITE
        ::madvise(slot->base, slot->size, MADV_POPULATE_WRITE);
#endif
        std::uint8_t sum = 0;
        for (std::size_t at = 0; at < slot->size; at += page) sum += static_cast<volatile std::uint8_t*>(slot->base)[at];
        [[maybe_unused]] volatile std::uint8_t keep = sum;
        lock.lock();
        slot->warm = true;
    }
}

std::optional<std::filesystem::path> VelmoraCameraSinkClient::defaultSocketPath()
{
    auto folder = velmoraAVRuntimeFolder();
    if (!folder) return std::nullopt;
    return *folder / socketName;
}

Result<std::shared_ptr<VelmoraCameraSinkClient>> VelmoraCameraSinkClient::connect(
    std::optional<std::filesystem::path> socketPath)
{
    if (!socketPath) socketPath = defaultSocketPath();
    if (!socketPath) return clientError(notConnected, "The camera service's folder is not available.");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath->native().size() >= sizeof(address.sun_path)) {
        return clientError(notConnected, "The camera service's socket path is too long.");
    }
    std::strcpy(address.sun_path, socketPath->c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return clientError(notConnected, std::string("Cannot make a socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        return clientError(notConnected, "The camera service is not running (" + socketPath->string() +
                                             ": " + std::strerror(error) + ").");
    }
    auto state = std::make_shared<State>();
    state->socket = fd;
    state->reader = std::thread([raw = state.get()] { raw->readLoop(); });
    state->warmer = std::thread([raw = state.get()] { raw->warmLoop(); });
    std::shared_ptr<VelmoraCameraSinkClient> client(new VelmoraCameraSinkClient(state));
    {
        // The service speaks first: whether it serves us at all.
        std::unique_lock lock(state->mutex);
        if (!state->changed.wait_for(lock, requestTimeout, [&] { return state->welcomed || !state->connected; })) {
            return clientError(notConnected, "The camera service did not answer.");
        }
        if (!state->connected) {
            return state->refusal ? *state->refusal : clientError(notConnected, "The camera service closed the connection.");
        }
    }
    if (auto first = client->properties(); !first) return first.error();
    // An older service refuses it: its replies keep coming as messages.
    (void)client->request(RequestKind::statusPage);
    return client;
}

VelmoraCameraSinkClient::VelmoraCameraSinkClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

VelmoraCameraSinkClient::~VelmoraCameraSinkClient()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->warmWanted.notify_all();
        state_->readerWake.notify_all();
    }
    ::shutdown(state_->socket, SHUT_RDWR); // wakes the reader from its poll
    if (state_->reader.joinable()) state_->reader.join();
    if (state_->warmer.joinable()) state_->warmer.join();
    ::close(state_->socket);
    std::lock_guard lock(state_->mutex);
    // Buffers the producer still holds keep their memory until it lets go of them.
    state_->slots.clear();
}

Result<SinkProperties> VelmoraCameraSinkClient::request(RequestKind kind, std::int64_t argument)
{
    std::unique_lock lock(state_->mutex);
    if (!state_->connected) {
        return state_->refusal ? *state_->refusal : clientError(notConnected, "The camera service closed the connection.");
    }
    const auto id = state_->nextRequestID++;
    state_->pending[id];
    Request message;
    message.kind = kind;
    message.requestID = id;
    message.argument = argument;
    lock.unlock();
    bool sent;
    {
        std::lock_guard sending(state_->sendMutex);
        sent = camerasink::sendMessage(state_->socket, &message, sizeof(message));
    }
    lock.lock();
    if (!sent) {
        // The service may have refused us and closed: its reason is on its way to the reader.
        const WaitingForAnswer waiting(*state_);
        state_->changed.wait_for(lock, requestTimeout, [&] { return !state_->connected; });
        state_->pending.erase(id);
        return state_->refusal ? *state_->refusal : clientError(notConnected, "The camera service closed the connection.");
    }
    const WaitingForAnswer waiting(*state_);
    const bool answered =
        state_->changed.wait_for(lock, requestTimeout, [&] { return state_->pending[id].has_value(); });
    auto answer = answered ? *state_->pending[id] : Result<SinkProperties>(clientError(notConnected,
                                                                                      "The camera service did not answer."));
    state_->pending.erase(id);
    return answer;
}

Result<SinkProperties> VelmoraCameraSinkClient::properties() { return request(RequestKind::properties); }

Result<void> VelmoraCameraSinkClient::setActiveFormatIndex(int index)
{
    auto answer = request(RequestKind::setActiveFormat, index);
    if (!answer) return answer.error();
    std::lock_guard lock(state_->mutex);
    state_->prepareLocked(answer->activeFormatIndex);
    return {};
}

Result<void> VelmoraCameraSinkClient::drawsAlso(PixelFormat format)
{
    auto answer = request(RequestKind::draws, std::int64_t(format));
    if (!answer) return answer.error();
    return {};
}

Result<void> VelmoraCameraSinkClient::start()
{
    auto answer = request(RequestKind::start);
    if (!answer) return answer.error();
    std::lock_guard lock(state_->mutex);
    state_->prepareLocked(answer->activeFormatIndex);
    return {};
}

Result<void> VelmoraCameraSinkClient::stop()
{
    auto answer = request(RequestKind::stop);
    if (!answer) return answer.error();
    return {};
}

std::shared_ptr<Slot> VelmoraCameraSinkClient::State::newSlotLocked(int width, int height, PixelFormat format)
{
    auto slot = std::make_shared<Slot>();
    slot->width = width;
    slot->height = height;
    slot->format = format;
    slot->planes = planeCount(format);
    std::size_t size = 0;
    for (int p = 0; p < slot->planes; ++p) {
        const std::size_t rowBytes = planeRowBytes(format, width, p);
        const int rows = planeRows(height, p);
        slot->stride[p] = alignUp(rowBytes, 64);
        slot->offset[p] = size;
        size += alignUp(slot->stride[p] * std::size_t(rows), 4096);
    }
    slot->size = size;
    slot->fd = ::memfd_create("velmora-camera-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (slot->fd < 0 || ::ftruncate(slot->fd, off_t(size)) != 0) return nullptr;
    // The size can no longer change under the service's mapping.
    ::fcntl(slot->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, slot->fd, 0);
    if (base == MAP_FAILED) return nullptr;
    slot->base = static_cast<std::uint8_t*>(base);
    slot->id = nextBufferID++;
    if (nextBufferID >= firstPoolBufferID) nextBufferID = 1;
    slots[slot->id] = slot;
    return slot;
}

void VelmoraCameraSinkClient::State::prepareLocked(std::int64_t formatIndex)
{
    // The first frame is drawn before the node lends its buffers (it streams only once a client
    // reads it): one buffer of our own in the sink's format, its pages mapped by the warmer
    // meanwhile, keeps the first frame from coming late, and the sink's pacing from holding
    // every later frame back by as much.
    static const auto formats = makeCameraFormatList();
    if (formatIndex < 0 || formatIndex >= std::int64_t(formats->size())) return;
    const auto& format = (*formats)[std::size_t(formatIndex)];
    std::size_t own = 0;
    for (const auto& [id, slot] : slots) {
        if (slot->pooled) continue;
        if (slot->width == format.width && slot->height == format.height && slot->format == format.pixelFormat) return;
        ++own;
    }
    if (own >= maxBuffers) return;
    if (auto slot = newSlotLocked(format.width, format.height, format.pixelFormat)) {
        toWarm.push_back(std::move(slot));
        warmWanted.notify_one();
    }
}

PixelBufferRef VelmoraCameraSinkClient::State::wrapLocked(const std::shared_ptr<Slot>& slot,
                                                          const std::shared_ptr<State>& self)
{
    PixelBuffer::Plane planes[2];
    for (int p = 0; p < slot->planes; ++p) {
        planes[p].data = slot->base + slot->offset[p];
        planes[p].stride = slot->stride[p];
        const bool chroma = p == 1;
        planes[p].width = chroma ? slot->width / 2 : slot->width;
        planes[p].height = chroma ? slot->height / 2 : slot->height;
    }
    slot->heldByApp = true;
    std::weak_ptr<State> weak = self;
    return PixelBuffer::wrap(slot->width, slot->height, slot->format, planes, [weak, slot] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            slot->heldByApp = false;
        }
    });
}

PixelBufferRef VelmoraCameraSinkClient::makePixelBuffer(int width, int height, PixelFormat format)
{
    if (width <= 0 || height <= 0 || (planeCount(format) == 2 && (width % 2 || height % 2))) return nullptr;
    std::lock_guard lock(state_->mutex);
    state_->readWaitingLocked(); // the buffers the service let go of meanwhile
    std::shared_ptr<Slot> chosen;
    auto fits = [&](const Slot& slot) {
        return !slot.heldByApp && !slot.inService && slot.width == width && slot.height == height && slot.format == format;
    };
    // The camera node's own buffers first: what is drawn there goes out without a copy. Those
    // whose pages are mapped already come first of all.
    for (auto& [id, slot] : state_->slots) {
        if (slot->pooled && fits(*slot) && (!chosen || (slot->warm && !chosen->warm))) chosen = slot;
        if (chosen && chosen->warm) break;
    }
    std::size_t own = 0;
    for (auto& [id, slot] : state_->slots) own += slot->pooled ? 0 : 1;
    for (auto it = state_->slots.begin(); !chosen && it != state_->slots.end();) {
        auto& slot = it->second;
        if (slot->pooled) {
            ++it;
            continue;
        }
        if (fits(*slot)) {
            chosen = slot;
            break;
        }
        // Idle buffers of another geometry make room for this one.
        if (!slot->heldByApp && !slot->inService && own >= maxBuffers) {
            it = state_->slots.erase(it);
            --own;
            continue;
        }
        ++it;
    }
    if (!chosen && own < maxBuffers) chosen = state_->newSlotLocked(width, height, format);
    if (!chosen) return nullptr;
    return state_->wrapLocked(chosen, state_);
}

Result<void> VelmoraCameraSinkClient::enqueue(const SampleBufferRef& sample, std::optional<std::int64_t> frameNumber)
{
    if (!sample || !sample->imageBuffer()) return clientError(badFrame, "Only pictures can be sent to the camera.");
    PixelBufferRef image = sample->imageBuffer();
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, candidate] : state_->slots) {
            if (candidate->base + candidate->offset[0] == image->plane(0).data) slot = candidate;
        }
    }
    if (!slot) {
        // Someone else's memory: one copy into a buffer the service can map.
        auto copy = makePixelBuffer(image->width(), image->height(), image->format());
        if (!copy) return clientError(queueFull, "The camera's queue is full.");
        for (int p = 0; p < image->planeCount(); ++p) {
            const auto& from = image->plane(p);
            const auto& to = copy->plane(p);
            const std::size_t rowBytes = planeRowBytes(image->format(), image->width(), p);
            for (int row = 0; row < from.height; ++row) {
                std::memcpy(to.data + std::size_t(row) * to.stride, from.data + std::size_t(row) * from.stride, rowBytes);
            }
        }
        copy->colorTags = image->colorTags;
        std::lock_guard lock(state_->mutex);
        for (auto& [id, candidate] : state_->slots) {
            if (candidate->base + candidate->offset[0] == copy->plane(0).data) slot = candidate;
        }
        image = copy; // keeps the slot held until the frame is on its way
    }
    Frame frame;
    int passFd = -1;
    {
        std::lock_guard lock(state_->mutex);
        state_->readWaitingLocked(); // the frames the sink took meanwhile
        state_->lastDrawn = std::chrono::steady_clock::now();
        if (!state_->connected) {
            return state_->refusal ? *state_->refusal : clientError(notConnected, "The camera service closed the connection.");
        }
        if (state_->queued >= state_->queueDepth) {
            return clientError(queueFull, "The camera's queue is full.");
        }
        ++state_->queued;
        ++state_->framesEnqueued;
        slot->inService = true;
        if (!slot->sentToService) passFd = slot->fd;
        slot->sentToService = true;
        frame.bufferID = slot->id;
        frame.sequenceNumber = state_->nextSequence++;
        frame.frameNumber = frameNumber.value_or(state_->framesEnqueued);
        frame.bufferSize = slot->size;
        frame.planeCount = std::uint32_t(slot->planes);
        for (int p = 0; p < slot->planes; ++p) {
            frame.planeOffset[p] = slot->offset[p];
            frame.planeStride[p] = slot->stride[p];
        }
    }
    const auto pts = sample->presentationTimeStamp();
    frame.ptsValue = pts.value;
    frame.ptsScale = pts.isValid() ? pts.timescale : 0;
    frame.width = image->width();
    frame.height = image->height();
    frame.pixelFormat = std::uint32_t(image->format());
    frame.producerHostTime = monotonicNanoseconds();
    bool sent;
    {
        std::lock_guard sending(state_->sendMutex);
        sent = camerasink::sendMessage(state_->socket, &frame, sizeof(frame), passFd);
    }
    if (!sent) {
        std::lock_guard lock(state_->mutex);
        --state_->queued;
        slot->inService = false;
        slot->sentToService = passFd < 0;
        return clientError(notConnected, "The camera service closed the connection.");
    }
    return {};
}

int VelmoraCameraSinkClient::queuedFrames() const
{
    std::lock_guard lock(state_->mutex);
    state_->readWaitingLocked();
    return state_->queued;
}

int VelmoraCameraSinkClient::lentBuffers() const
{
    std::lock_guard lock(state_->mutex);
    state_->readWaitingLocked();
    int count = 0;
    for (const auto& [id, slot] : state_->slots) count += slot->pooled && !slot->inService ? 1 : 0;
    return count;
}

std::optional<PixelFormat> VelmoraCameraSinkClient::lentPixelFormat() const
{
    std::lock_guard lock(state_->mutex);
    state_->readWaitingLocked();
    // NV12 buffers come only to a producer that draws them, beside BGRA ones for frames drawn in
    // BGRA; otherwise the node lends one layout at a time, and the newest buffer tells.
    std::optional<PixelFormat> newest;
    for (auto it = state_->slots.rbegin(); it != state_->slots.rend(); ++it) {
        if (!it->second->pooled) continue;
        if (it->second->format == PixelFormat::nv12VideoRange) return it->second->format;
        if (!newest) newest = it->second->format;
    }
    return newest;
}

bool VelmoraCameraSinkClient::isConnected() const
{
    std::lock_guard lock(state_->mutex);
    state_->readWaitingLocked(true); // the end of the connection is only on the socket
    return state_->connected;
}

bool VelmoraCameraSinkClient::waitUntilQueueBelow(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state_->mutex);
    const WaitingForAnswer waiting(*state_);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->queued < count || !state_->connected; });
}

} // namespace velmora
