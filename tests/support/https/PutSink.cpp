#include "tests/support/https/PutSink.h"

#include "tests/support/https/HTTPRequestReader.h"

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
    HTTPRequestReader reader(
        [client](char* buffer, std::size_t size) -> ssize_t {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, readTimeoutMs) <= 0) return -1;
            return recv(client, buffer, size, 0);
        },
        maxHeadBytes);
    for (int served = 0;; ++served) {
        const auto request = reader.readHead();
        if (!request) break;
        if (requestsPerConnection_ > 0 && served >= requestsPerConnection_) break;
        const auto length = request->contentLength();
        if (!length) {
            sendAll(client, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        Received r;
        r.target = request->target;
        r.size = *length;
        std::uint64_t hash = fnvOffset;
        if (!reader.readBody(r.size, [&hash](const char* bytes, std::size_t size) { hash = mix(hash, bytes, size); })) break;
        r.checksum = hash;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(r));
        }
        if (!sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
    }
    std::lock_guard lock(mutex_);
    openClients_.erase(std::remove(openClients_.begin(), openClients_.end(), client), openClients_.end());
    close(client);
}

} // namespace velmora::test
