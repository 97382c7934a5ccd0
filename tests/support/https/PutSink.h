// A plain-HTTP sink for PUT bodies on a loopback port, for upload clients' tests and
// throughput benchmarks: it reads each body as fast as the socket gives it, keeps its size and a
// checksum (never the bytes), answers "200 OK" with an empty body and keeps the connection for
// the next request (HTTP/1.1 keep-alive). Optionally a connection serves only a set number of
// requests: the next one is read up to its head and the connection closed without an answer,
// as a server does that dropped an idle connection.
//
// One thread accepts; each connection is served on a thread of its own. stop() closes the port
// and every connection and waits for all threads.
#pragma once

#include "tests/support/LoopbackAcceptor.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

class PutSink {
public:
    struct Received {
        std::string target; // path and query as sent
        std::uint64_t size = 0;
        std::uint64_t checksum = 0;
    };

    /// Listens on a free 127.0.0.1 port (port() 0 when it cannot); `requestsPerConnection` 0:
    /// no limit.
    explicit PutSink(int requestsPerConnection = 0);
    ~PutSink();
    PutSink(const PutSink&) = delete;
    PutSink& operator=(const PutSink&) = delete;

    std::uint16_t port() const { return acceptor_.port(); }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::vector<Received> received() const;
    /// Connections accepted so far.
    int connections() const;
    void stop();

    /// The checksum kept for a body (64-bit FNV-1a).
    static std::uint64_t checksum(std::string_view bytes);

private:
    void serve(int client);

    const int requestsPerConnection_;
    mutable std::mutex mutex_; // guards received_
    std::vector<Received> received_;
    LoopbackAcceptor acceptor_; // last: stopped first, while the members its threads use exist
};

} // namespace velmora::test
