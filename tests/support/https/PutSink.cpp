#include "tests/support/https/PutSink.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::test {
namespace {

constexpr std::uint64_t fnvOffset = 14695981039346656037ull, fnvPrime = 1099511628211ull;
constexpr std::size_t maxHeadBytes = 64 << 10;
constexpr int readTimeoutMs = 10000;

std::uint64_t mix(std::uint64_t hash, const char* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * fnvPrime;
    return hash;
}

// The Content-Length of a request head; -1 without one.
long long contentLength(const std::string& head)
{
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    return std::strtoll(lower.c_str() + at + 17, nullptr, 10);
}

bool sendAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

} // namespace

std::uint64_t PutSink::checksum(std::string_view bytes) { return mix(fnvOffset, bytes.data(), bytes.size()); }

PutSink::PutSink(int requestsPerConnection) : requestsPerConnection_(requestsPerConnection)
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

PutSink::~PutSink() { stop(); }

std::vector<PutSink::Received> PutSink::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

int PutSink::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void PutSink::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : openClients_) shutdown(fd, SHUT_RDWR);
    }
    if (acceptThread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFds_[1], &byte, 1);
        acceptThread_.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void PutSink::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(client);
            return;
        }
        ++connections_;
        openClients_.push_back(client);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void PutSink::serve(int client)
{
    std::vector<char> buffer(256 << 10);
    std::string pending; // read past the end of what was parsed
    auto readSome = [&]() -> ssize_t {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, readTimeoutMs) <= 0) return -1;
        return recv(client, buffer.data(), buffer.size(), 0);
    };
    for (int served = 0;; ++served) {
        std::size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
            if (pending.size() > maxHeadBytes) goto done;
            const ssize_t n = readSome();
            if (n <= 0) goto done;
            pending.append(buffer.data(), std::size_t(n));
        }
        const std::string head = pending.substr(0, headEnd + 2);
        pending.erase(0, headEnd + 4);
        if (requestsPerConnection_ > 0 && served >= requestsPerConnection_) break;
        const long long length = contentLength(head);
        if (length < 0) {
            sendAll(client, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        Received r;
        r.target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
        r.size = std::uint64_t(length);
        std::uint64_t hash = fnvOffset, left = r.size;
        const std::size_t first = std::min<std::size_t>(pending.size(), left);
        hash = mix(hash, pending.data(), first);
        left -= first;
        pending.erase(0, first);
        while (left > 0) {
            const ssize_t n = readSome();
            if (n <= 0) goto done;
            const std::size_t body = std::min<std::size_t>(std::size_t(n), left);
            hash = mix(hash, buffer.data(), body);
            left -= body;
            pending.append(buffer.data() + body, std::size_t(n) - body);
        }
        r.checksum = hash;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(r));
        }
        if (!sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
    }
done:
    std::lock_guard lock(mutex_);
    openClients_.erase(std::remove(openClients_.begin(), openClients_.end(), client), openClients_.end());
    close(client);
}

} // namespace velmora::test
