// A small HTTP/1.1 server on a loopback port for the stand-ins: plain, or HTTPS with a
// certificate and key from files (OpenSSL). One thread accepts; each connection is answered
// on a thread of its own, one request per connection ("Connection: close"), so a reply that
// is held back (a scripted delay) does not hold up the others.
//
// The handler runs on the connection's thread. stop() closes the port, wakes held-back
// replies, and waits for every thread; no handler runs after it returns.
#pragma once

#include "tests/support/LoopbackAcceptor.h"
#include "tests/support/https/HTTPRequestReader.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::test {

class HTTPServer {
public:
    using Request = HTTPRequest;
    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        /// Held back this long before it is sent (ends early on stop()).
        std::chrono::milliseconds delay{0};
        /// Close the connection without any reply.
        bool hangUp = false;
    };
    using Handler = std::function<Response(const Request&)>;

    struct TLS {
        std::string certificateFile; // PEM
        std::string keyFile;         // PEM
    };

    /// Listens on 127.0.0.1:`port` (0: a free port). Check port() for success.
    HTTPServer(std::uint16_t port, Handler handler, std::optional<TLS> tls = std::nullopt);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    std::uint16_t port() const { return acceptor_.port(); }
    bool usesTLS() const { return tlsContext_ != nullptr; }
    /// "https://127.0.0.1:PORT" or "http://...".
    std::string baseURL() const;
    void stop();

    static const char* reason(int status);

private:
    void serve(int client);
    bool waitHeldBack(std::chrono::milliseconds delay);

    Handler handler_;
    void* tlsContext_ = nullptr; // SSL_CTX
    std::mutex mutex_; // guards stopping_
    std::condition_variable stopped_;
    bool stopping_ = false;
    LoopbackAcceptor acceptor_; // last: stopped first, while the members its threads use exist
};

} // namespace velmora::test
