// Accepts TCP connections on a 127.0.0.1 port for the loopback test servers (the HTTP(S)
// server, the PUT sink): one thread accepts, each connection is served on a thread of its own
// by the owner's `serve`, and the acceptor closes the connection when `serve` returns.
//
// stop() shuts every open connection down (which wakes reads in progress), wakes and joins the
// accepting thread, then joins every connection's thread: no `serve` runs after it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::test {

class LoopbackAcceptor {
public:
    /// Serves one accepted connection on its own thread; the acceptor closes `client` afterwards.
    using Serve = std::function<void(int client)>;

    LoopbackAcceptor() = default;
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    /// Listens on 127.0.0.1:`port` (0: a free port) and starts accepting; false when it cannot.
    /// Call once.
    bool start(std::uint16_t port, Serve serve);
    /// The port listened on; 0 before a successful start().
    std::uint16_t port() const { return port_; }
    /// Connections accepted so far.
    int accepted() const;
    void stop();

private:
    void acceptLoop();
    void finish(int client);

    Serve serve_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mutex_; // guards everything below
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<int> openClients_;
    int accepted_ = 0;
};

} // namespace velmora::test
