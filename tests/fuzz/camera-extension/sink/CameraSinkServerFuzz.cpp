// libFuzzer target: the camera service's side of its sink socket, where any program of the
// user may connect and send requests and frames (with memfd buffers). One real server runs
// for the whole session on its own reading thread, feeding a sink whose pictures go nowhere.
//
// Each input is one producer's connection: a list of messages, each a flags byte, a 16-bit
// length and the message's bytes. Flag 1 attaches a memfd sealed against shrinking, flag 2 an
// unsealed one; its size, in 256-byte units, follows the flags (16 bits). After the last
// message the producer asks for the properties and leaves; it waits until the server has
// dropped it, so every message was handled within the input.
//
// Checked: no fault or leak in the server on any message (ASan also watches its thread); the
// server drops a producer that left, never hangs.
#include "camera-extension/client/CameraSinkProtocol.h"
#include "camera-extension/client/SeqPacketSocket.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "camera-extension/service/CameraMetrics.h"
#include "camera-extension/service/CameraSinkStream.h"
#include "camera-extension/service/CameraSourceStream.h"
#include "camera-extension/service/CameraStreamHost.h"
#include "camera-extension/sink/CameraSinkServer.h"
#include "tests/fuzz/FuzzLogs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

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

struct Service {
    std::filesystem::path folder;
    std::filesystem::path socketPath;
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
        auto started = CameraSinkServer::start(sink, socketPath);
        if (!started) std::abort();
        server = *started;
    }
};

Service& service()
{
    static Service instance;
    return instance;
}

// Waits out `wait` whatever signals come meanwhile: libFuzzer's timeout alarm (SIGALRM, every
// half timeout) interrupts poll(), which no handler restarts, and an interrupted wait is not
// the server's silence.
bool readable(int fd, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A connection the server took as its producer (the previous one may still be leaving).
int connectProducer()
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, service().socketPath.c_str(), sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) std::abort();
        char buffer[4096];
        int ignored = -1;
        if (readable(fd, 5s) && camerasink::receiveMessage(fd, buffer, sizeof(buffer), &ignored) >= 4) {
            camerasink::MessageType type{};
            std::memcpy(&type, buffer, sizeof(type));
            if (type == camerasink::MessageType::welcome) return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(1ms); // refused: the last producer is still being dropped
    }
    std::abort(); // the server never took a producer again
}

int memfd(std::size_t size, bool sealed)
{
    const int fd = ::memfd_create("fuzz-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) std::abort();
    if (sealed && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) std::abort();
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
        if (passed >= 0) ::close(passed);
        at += length;
    }

    // The last request, then the end of the connection at once: the server answers the request
    // (messages are read in order), reads the end, drops the producer and closes its side. The
    // input ends with that close, so the server is free for the next input's producer (one
    // that connected while the server had not yet seen this one leave was refused, and tried
    // again a while later).
    camerasink::Request last;
    last.requestID = 0xFFFF'FFFF;
    if (connected) camerasink::sendMessage(fd, &last, sizeof(last));
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        if (!readable(fd, 10s)) std::abort(); // the server neither answered nor dropped the producer
        int received = -1;
        const auto n = camerasink::receiveMessage(fd, buffer, sizeof(buffer), &received);
        if (received >= 0) ::close(received);
        if (n <= 0) break; // dropped
    }
    ::close(fd);
    return 0;
}
