#include "tests/support/srt/SRTRelay.h"

#include "base/Format.h"
#include "bridge/srt_startup.h"
#include "bridge/srt_wrapper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <srt/srt.h>

namespace velmora::test {
namespace {

constexpr int rejectBadRequest = 1400; // the access-control codes of libsrt
constexpr int rejectNotFound = 1404;
constexpr int rejectConflict = 1409;
constexpr int readerDrainSeconds = 5; // the longest a closed reader lingers for its acknowledgements

struct StreamID {
    enum class Mode { publish, read, invalid } mode = Mode::invalid;
    std::string path;
};

StreamID parseStreamID(const std::string& text)
{
    for (const auto& [prefix, mode] : {std::pair{"publish:", StreamID::Mode::publish}, {"read:", StreamID::Mode::read}}) {
        const std::string p(prefix);
        if (text.rfind(p, 0) == 0 && text.size() > p.size()) return {mode, text.substr(p.size())};
    }
    return {};
}

std::string nowRFC3339()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return strprintf("%s.%09lldZ", text, static_cast<long long>(nanos));
}

bool isDeadConnection(int code)
{
    return code == SRT_ECONNLOST || code == SRT_ENOCONN || code == SRT_EINVSOCK || code == SRT_ESCLOSED;
}

} // namespace

Result<std::unique_ptr<SRTRelay>> SRTRelay::start(Options options)
{
    srt_bridge_startup();
    std::unique_ptr<SRTRelay> relay(new SRTRelay());
    const SRTSOCKET s = srt_create_socket();
    if (s == SRT_INVALID_SOCK) return Error{"SRTRelay", 1, srt_getlasterror_str()};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options.srtPort);
    if (srt_bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SRT_ERROR ||
        srt_listen_callback(s, &SRTRelay::acceptHook, relay.get()) == SRT_ERROR || srt_listen(s, 16) == SRT_ERROR) {
        Error error{"SRTRelay", 2, srt_getlasterror_str()};
        srt_close(s);
        return error;
    }
    int length = sizeof address;
    srt_getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    relay->listener_ = s;
    relay->srtPort_ = ntohs(address.sin_port);
    relay->onForwarded_ = std::move(options.onForwarded);
    relay->beforeAdmit_ = std::move(options.beforeAdmit);
    auto* raw = relay.get();
    relay->api_ = std::make_unique<SRTRelayControlAPI>(options.apiPort, [raw] { return raw->pathsList(); },
                                                        options.apiTLS);
    if (relay->api_->port() == 0) return Error{"SRTRelay", 3, "control API cannot listen"};
    relay->acceptThread_ = std::thread([raw] { raw->acceptLoop(); });
    return relay;
}

SRTRelay::~SRTRelay() { stop(); }

void SRTRelay::stop()
{
    if (stopping_.exchange(true)) return;
    if (api_) api_->stop();
    if (listener_ != -1) srt_close(listener_); // wakes the blocked accept
    if (acceptThread_.joinable()) acceptThread_.join();
    // libsrt calls acceptHook() under its own locks, and acceptHook() takes mutex_: so no
    // libsrt call is made while mutex_ is held.
    std::vector<std::thread> threads;
    std::vector<int> publishers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, path] : paths_) publishers.push_back(path->publisher.socket);
        threads.swap(publisherThreads_);
    }
    for (int socket : publishers) srt_close(socket); // ends the relay loops
    for (auto& t : threads) t.join();
}

// Runs on libsrt's thread during the handshake; a non-zero answer rejects the caller.
int SRTRelay::acceptHook(void* opaque, int socket, int, const sockaddr*, const char* streamID)
{
    auto* self = static_cast<SRTRelay*>(opaque);
    const StreamID id = parseStreamID(streamID ? streamID : "");
    std::lock_guard lock(self->mutex_);
    const auto path = self->paths_.find(id.path);
    int reject = 0;
    if (id.mode == StreamID::Mode::invalid) {
        reject = rejectBadRequest;
    } else if (id.mode == StreamID::Mode::publish && path != self->paths_.end()) {
        reject = rejectConflict;
    } else if (id.mode == StreamID::Mode::read && path == self->paths_.end()) {
        reject = rejectNotFound;
    }
    if (reject != 0) {
        srt_setrejectreason(socket, reject);
        return -1;
    }
    // The path is the publisher's from its handshake on: its caller's connect returns before
    // the accept loop takes the socket, and libsrt hands queued sockets to srt_accept() newest
    // first, so a path claimed only there would go to a second publisher (and readers would be
    // refused) whenever the loop runs late.
    if (id.mode == StreamID::Mode::publish) {
        auto claimed = std::make_shared<Path>();
        claimed->name = id.path;
        claimed->publisher.socket = socket;
        self->paths_[id.path] = std::move(claimed);
    }
    return 0;
}

void SRTRelay::acceptLoop()
{
    while (!stopping_) {
        sockaddr_storage peer{};
        int length = sizeof peer;
        const SRTSOCKET socket = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
        if (socket == SRT_INVALID_SOCK) {
            if (stopping_ || srt_getsockstate(listener_) != SRTS_LISTENING) return;
            continue;
        }
        if (beforeAdmit_) beforeAdmit_();
        admit(socket);
    }
}

void SRTRelay::admit(int socket)
{
    char text[513] = {};
    int length = sizeof text - 1;
    srt_getsockflag(socket, SRTO_STREAMID, text, &length);
    const StreamID id = parseStreamID(std::string(text, static_cast<std::size_t>(std::max(length, 0))));
    if (id.mode == StreamID::Mode::read) {
        const int nonBlocking = 0; // a slow reader loses messages, never stalls the publisher
        srt_setsockflag(socket, SRTO_SNDSYN, &nonBlocking, sizeof nonBlocking);
        // When the publisher leaves, what was forwarded still reaches the reader: live mode
        // closes at once by default and drops what is in flight (a stream's last few tenths
        // of a second on a busy machine). A non-blocking socket lingers in the background.
        const linger drain{1, readerDrainSeconds};
        srt_setsockflag(socket, SRTO_LINGER, &drain, sizeof drain);
    }
    std::unique_lock lock(mutex_);
    const std::string connectionID = strprintf("srtconn-%016llx", static_cast<unsigned long long>(nextID_++));
    auto existing = paths_.find(id.path);
    if (stopping_ || id.mode == StreamID::Mode::invalid || existing == paths_.end() ||
        (id.mode == StreamID::Mode::publish && existing->second->publisher.socket != socket)) {
        // The path went (its publisher left) between the handshake and here.
        lock.unlock();
        srt_close(socket);
        return;
    }
    if (id.mode == StreamID::Mode::read) {
        existing->second->readers.push_back({socket, connectionID});
        return;
    }
    auto path = existing->second;
    path->publisher.id = connectionID;
    path->readyTime = nowRFC3339();
    path->admitted = true;
    publisherThreads_.emplace_back([this, path] { relay(path); });
}

void SRTRelay::relay(std::shared_ptr<Path> path)
{
    std::vector<std::uint8_t> buffer(1500);
    std::vector<Connection> readers;
    auto lastForward = std::chrono::steady_clock::now();
    for (;;) {
        const int n = srt_recvmsg(path->publisher.socket, reinterpret_cast<char*>(buffer.data()),
                                  static_cast<int>(buffer.size()));
        if (n == SRT_ERROR) break;
        if (n == 0) continue;
        lastForward = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            path->bytesReceived += static_cast<std::uint64_t>(n);
            path->scanner.feed(buffer.data(), static_cast<std::size_t>(n));
            readers = path->readers;
        }
        std::uint64_t sent = 0;
        std::vector<int> dead;
        for (const auto& reader : readers) {
            if (srt_sendmsg2(reader.socket, reinterpret_cast<const char*>(buffer.data()), n, nullptr) != SRT_ERROR) {
                sent += static_cast<std::uint64_t>(n);
            } else if (isDeadConnection(srt_getlasterror(nullptr))) {
                dead.push_back(reader.socket);
            }
        }
        if (onForwarded_) onForwarded_(buffer.data(), static_cast<std::size_t>(n));
        {
            std::lock_guard lock(mutex_);
            path->bytesSent += sent;
            std::erase_if(path->readers, [&](const Connection& r) {
                return std::find(dead.begin(), dead.end(), r.socket) != dead.end();
            });
        }
        for (int socket : dead) srt_close(socket);
    }
    std::vector<Connection> closing;
    {
        std::lock_guard lock(mutex_);
        closing.swap(path->readers);
        if (auto it = paths_.find(path->name); it != paths_.end() && it->second == path) paths_.erase(it);
    }
    srt_close(path->publisher.socket);
    for (const auto& reader : closing) {
        if (!stopping_) awaitDelivery(reader.socket, lastForward);
        srt_close(reader.socket);
    }
}

void SRTRelay::awaitDelivery(int socket, std::chrono::steady_clock::time_point lastForward)
{
    // A reader holds each message for its latency before handing it on, and forgets what it
    // holds when its socket closes; the linger above only waits for the acknowledgements. So
    // its socket stays open until it has acknowledged everything and its latency, and a
    // second's grace for a busy reader, have passed since the last message.
    const auto deadline = lastForward + std::chrono::seconds(readerDrainSeconds);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        int unacknowledged = 0, latencyMs = 0;
        if (srt_wrapper_get_backlog(socket, &unacknowledged, &latencyMs) != 0) return;
        if (unacknowledged == 0 && now >= lastForward + std::chrono::milliseconds(latencyMs) + std::chrono::seconds(1))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int SRTRelay::readerCount(const std::string& path)
{
    std::lock_guard lock(mutex_);
    const auto found = paths_.find(path);
    return found == paths_.end() ? 0 : int(found->second->readers.size());
}

std::string SRTRelay::pathsList()
{
    nlohmann::json items = nlohmann::json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [name, path] : paths_) {
        if (!path->admitted) continue;
        nlohmann::json readers = nlohmann::json::array();
        for (const auto& reader : path->readers) readers.push_back({{"type", "srtConn"}, {"id", reader.id}});
        items.push_back({
            {"name", name},
            {"ready", true},
            {"readyTime", path->readyTime},
            {"tracks", path->scanner.tracks()},
            {"bytesReceived", path->bytesReceived},
            {"bytesSent", path->bytesSent},
            {"readers", readers},
            {"source", {{"type", "srtConn"}, {"id", path->publisher.id}}},
        });
    }
    const nlohmann::json body = {{"pageCount", items.empty() ? 0 : 1}, {"itemCount", items.size()}, {"items", items}};
    return body.dump();
}

} // namespace velmora::test
