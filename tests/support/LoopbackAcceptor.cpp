/*
 * Runs a thread-per-connection TCP server: start() opens the listening socket and a wake-up pipe,
 * acceptLoop() polls both, and each client goes to a worker thread that calls the owner's handler
 * and then finish(). Client list, workers, counter and stop flag are shared under `mutex_`. stop()
 * sets the flag, ends the accepting thread and then collects the workers, since no new ones can
 * appear after that.
 */
#include "tests/support/LoopbackAcceptor.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::test {

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

bool LoopbackAcceptor::start(std::uint16_t port, Serve serve)
{
    serve_ = std::move(serve);
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    const int yes = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // With port 0 the kernel picks one, so getsockname() reads the real port back into `address`.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

int LoopbackAcceptor::accepted() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

void LoopbackAcceptor::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : openClients_) shutdown(fd, SHUT_RDWR); // wakes reads in progress
    }
    if (acceptThread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFds_[1], &byte, 1);
        acceptThread_.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // finish() takes `mutex_`, so joining with it held would deadlock; the threads are moved
        // out first.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void LoopbackAcceptor::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        // A client accepted after stop() went through `openClients_` has missed its shutdown, and
        // its worker could block the join, so it is closed here.
        if (stopping_) {
            close(client);
            return;
        }
        ++accepted_;
        openClients_.push_back(client);
        workers_.emplace_back([this, client] {
            serve_(client);
            finish(client);
        });
    }
}

void LoopbackAcceptor::finish(int client)
{
    // Removing and closing under one lock keeps stop() from shutting down a descriptor number that
    // has since been reused.
    std::lock_guard lock(mutex_);
    openClients_.erase(std::remove(openClients_.begin(), openClients_.end(), client), openClients_.end());
    close(client);
}

} // namespace velmora::test
