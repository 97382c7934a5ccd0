// libFuzzer target: the camera service's side of its sink socket, where any program of the
// user may connect and send requests and frames (with memfd buffers). One real server serves
// the whole session, feeding a sink whose pictures go nowhere.
//
// The server and the sink's consume chain run on a loop the harness turns itself, on its own
// thread: the way the service runs them, on the camera node's loop, which watches the sockets
// (the server reads, and the sink's steps run, in that loop's wakes). Each wake reads one
// message, as the node's loop does; the replies of a wake go out together at its end. What the
// server's own thread would add (a poll loop, used only when no such loop is given) is not
// exercised here; its parsing is the same code. Driven from the input's thread, the server
// handles each message before the next is sent, with no hand-over between threads (the thread
// of its own cost a wake-up and a switch per message, most of an input's time).
//
// Each input is one producer's connection: a list of messages, each a flags byte, a 16-bit
// length and the message's bytes. Flag 1 attaches a memfd sealed against shrinking, flag 2 an
// unsealed one; its size, in 256-byte units, follows the flags (16 bits). After the last
// message the producer asks for the properties and leaves; the input ends once the server has
// dropped it, so every message was handled within the input.
//
// Checked: no fault or leak in the server on any message; the server welcomes each producer
// (the last one has left), reads it whole and drops it once it leaves, never hangs.
#include "camera-extension/client/CameraSinkProtocol.h"
#include "camera-extension/client/SeqPacketSocket.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "camera-extension/service/CameraMetrics.h"
#include "camera-extension/service/CameraSinkStream.h"
#include "camera-extension/service/CameraSourceStream.h"
#include "camera-extension/service/CameraStreamHost.h"
#include "camera-extension/sink/CameraSinkServer.h"
#include "tests/fuzz/FuzzAllocator.h"
#include "tests/fuzz/FuzzLogs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace velmora;
using namespace std::chrono_literals;

// The camera node's outlet: takes every picture and keeps none.
class DroppingHost final : public SourceStreamHost {
public:
    std::vector<CameraClientRef> streamingClients() override { return {}; }
    void sendSampleBuffer(const SampleBufferRef&, std::uint64_t) override {}
    void notifyPropertiesChanged(const StreamPropertyValues&) override {}
};

// The camera node's loop, turned by the harness: descriptors watched, and steps run at their
// time, on the thread that calls turn().
class HarnessLoop final : public SinkChainLoop {
public:
    void runAt(Clock::TimePoint when, std::function<void()> step) override
    {
        steps_.emplace(std::pair(when, nextStep_++), std::move(step));
    }
    void drain() override { runDueSteps(); }
    std::unique_ptr<Watch> watchReadable(int fd, std::function<void()> readable, std::function<void()> afterWake) override
    {
        const auto id = nextWatch_++;
        watches_[id] = std::make_shared<const Watched>(Watched{fd, std::move(readable), std::move(afterWake)});
        return std::make_unique<Ending>(*this, id);
    }

    /// One wake for each watched descriptor that has something to read or hung up: its
    /// callback, the steps due, then its end of wake, as the node's loop runs them. False when
    /// no descriptor had anything.
    bool turn()
    {
        // Kept between turns: a turn runs several times a message.
        fds_.clear();
        ids_.clear();
        for (const auto& [id, watched] : watches_) {
            fds_.push_back({watched->fd, POLLIN, 0});
            ids_.push_back(id);
        }
        bool woke = false;
        if (::poll(fds_.data(), fds_.size(), 0) > 0) {
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                const auto it = watches_.find(ids_[i]);
                if (!fds_[i].revents || it == watches_.end()) continue; // ended by an earlier wake
                // Held: a callback may end its own watch (a producer that left is dropped).
                const auto watched = it->second;
                watched->readable();
                runDueSteps();
                if (watched->afterWake) watched->afterWake();
                woke = true;
            }
        }
        runDueSteps();
        return woke;
    }

private:
    struct Watched {
        int fd = -1;
        std::function<void()> readable;
        std::function<void()> afterWake;
    };
    class Ending final : public Watch {
    public:
        Ending(HarnessLoop& loop, std::uint64_t id) : loop_(loop), id_(id) {}
        ~Ending() override { loop_.watches_.erase(id_); }

    private:
        HarnessLoop& loop_;
        std::uint64_t id_;
    };

    void runDueSteps()
    {
        const auto now = Clock::system().now();
        while (!steps_.empty() && steps_.begin()->first.first <= now) {
            auto step = std::move(steps_.begin()->second);
            steps_.erase(steps_.begin());
            step();
        }
    }

    std::map<std::uint64_t, std::shared_ptr<const Watched>> watches_;
    std::vector<pollfd> fds_;
    std::vector<std::uint64_t> ids_;
    std::uint64_t nextWatch_ = 0;
    std::map<std::pair<Clock::TimePoint, std::uint64_t>, std::function<void()>> steps_;
    std::uint64_t nextStep_ = 0;
};

struct Service {
    std::filesystem::path folder;
    std::filesystem::path socketPath;
    std::shared_ptr<HarnessLoop> loop = std::make_shared<HarnessLoop>();
    std::shared_ptr<CameraSinkServer> server;

    Service()
    {
        fuzz::silenceLogs();
        folder = fuzz::privateFolder("fuzz-camera-sink");
        socketPath = folder / camerasink::socketName;
        auto formats = makeCameraFormatList();
        auto source = std::make_shared<CameraSourceStream>(formats, std::make_shared<CameraMetrics>("fuzz", folder));
        static auto host = std::make_shared<DroppingHost>();
        source->setHost(host);
        auto sink = CameraSinkStream::make(formats, source, std::make_shared<CameraMetrics>("fuzz", folder), "fuzz");
        sink->setChainLoop(loop);
        auto started = CameraSinkServer::start(sink, socketPath, nullptr, loop);
        if (!started) std::abort();
        server = *started;
    }
};

Service& service()
{
    static Service instance;
    return instance;
}

// Reads what the server sent the producer so far (its replies would otherwise fill the socket,
// and the server drops a producer that does not read them); false once the server closed it.
bool readReplies(int fd)
{
    char buffer[4096];
    for (;;) {
        int received = -1;
        const auto n = camerasink::receiveMessage(fd, buffer, sizeof(buffer), &received, MSG_DONTWAIT);
        if (received >= 0) ::close(received);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        if (n < 0) return true;
    }
}

// Turns the loop until the server has read everything sent so far, reading its replies. The
// server sends only while the loop turns, and the last settle read all it had sent: nothing
// waits to be read before the first turn.
bool settle(int fd)
{
    bool open = true;
    while (service().loop->turn()) open = readReplies(fd) && open;
    return readReplies(fd) && open;
}

// A connection the server took as its producer: the server accepts it in the loop's next wake.
int connectProducer()
{
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, service().socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) std::abort();
    service().loop->turn();
    char buffer[4096];
    int ignored = -1;
    if (camerasink::receiveMessage(fd, buffer, sizeof(buffer), &ignored, MSG_DONTWAIT) < 4) std::abort();
    camerasink::MessageType type{};
    std::memcpy(&type, buffer, sizeof(type));
    if (type != camerasink::MessageType::welcome) std::abort(); // the last producer was not dropped
    return fd;
}

// A frame's memfd of `size` bytes, sealed against shrinking or not; the harness keeps it (the
// server gets its own descriptor with each message). The same memfd serves every message that
// asks for its size and seals: nothing writes into a frame's memfd (the producer's pictures are
// zeros, the server maps them to read), so one made earlier is what a new one would be, without
// the three system calls and the close each new one cost. The most recent few are kept, up to
// 64 MiB in all (pages the server read stay in them).
int memfd(std::size_t size, bool sealed)
{
    struct Made {
        std::size_t size;
        bool sealed;
        int fd;
    };
    static std::vector<Made> made; // the most recently used last
    static std::size_t madeBytes = 0;
    constexpr std::size_t kept = 16;
    constexpr std::size_t keptBytes = 64 << 20;
    for (auto it = made.begin(); it != made.end(); ++it) {
        if (it->size != size || it->sealed != sealed) continue;
        const Made found = *it;
        made.erase(it);
        made.push_back(found);
        return found.fd;
    }
    const int fd = ::memfd_create("fuzz-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) std::abort();
    if (sealed && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) std::abort();
    while (!made.empty() && (made.size() >= kept || madeBytes + size > keptBytes)) {
        ::close(made.front().fd);
        madeBytes -= made.front().size;
        made.erase(made.begin());
    }
    made.push_back({size, sealed, fd});
    madeBytes += size;
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = connectProducer();
    std::size_t at = 0;
    const auto take = [&](std::size_t n) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v << 8 | (at < size ? data[at++] : 0);
        return v;
    };
    bool connected = true;
    while (at < size && connected) {
        const auto flags = take(1);
        const std::size_t units = (flags & 3) ? take(2) : 0;
        const std::size_t length = std::min<std::size_t>(take(2), size - at);
        int passed = -1;
        if (flags & 3) passed = memfd(std::max<std::size_t>(units, 1) * 256, flags & 1);
        connected = camerasink::sendMessage(fd, data + at, length, passed);
        at += length;
        connected = settle(fd) && connected;
    }

    // The last request, then the end of the connection: the server answers the request
    // (messages are read in order), reads the end, drops the producer and closes its side.
    camerasink::Request last;
    last.requestID = 0xFFFF'FFFF;
    if (connected) camerasink::sendMessage(fd, &last, sizeof(last));
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (settle(fd)) {
        // The server neither answered nor dropped the producer.
        if (std::chrono::steady_clock::now() > deadline) std::abort();
    }
    ::close(fd);
    return 0;
}
