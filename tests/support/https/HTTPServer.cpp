/*
 * Answers one HTTP request per accepted connection, over a plain socket or TLS. The acceptor hands
 * a client to serve(), which wraps it in a Stream, does the handshake, reads head and body through
 * HTTPRequestReader, calls the handler and writes its response once the delay is over. stop()
 * raises stopping_ before it stops the acceptor, so that threads sleeping in waitHeldBack() end
 * early. The TLS context is ready before the acceptor starts and freed after it stops, because the
 * connection threads create their sessions from it.
 */
#include "tests/support/https/HTTPServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>

namespace velmora::test {
namespace {

// Large enough for a CMAF fragment of a studio take (a few seconds at up to 11 Mbit/s).
constexpr std::size_t maxRequestBytes = 64 << 20;
// Limits a single wait for data, not the whole request: a client that keeps sending may take
// longer.
constexpr int readTimeoutMs = 5000;

// Reads and writes over a plain socket or a TLS session on it.
class Stream {
public:
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Ends the TLS session only; the descriptor stays open, since SSL_set_fd does not take
    // ownership of it.
    ~Stream()
    {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
    }
    bool handshake()
    {
        if (!ssl_) return true;
        SSL_set_fd(ssl_, fd_);
        return SSL_accept(ssl_) == 1;
    }
    ssize_t read(char* buffer, std::size_t size)
    {
        // OpenSSL may hold decrypted bytes of a record it has already taken off the socket.
        // Polling then could time out although data is there, so the poll is skipped.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, readTimeoutMs) <= 0) return -1;
        }
        if (ssl_) return SSL_read(ssl_, buffer, static_cast<int>(size));
        return recv(fd_, buffer, size, 0);
    }
    void write(const std::string& text)
    {
        std::size_t off = 0;
        while (off < text.size()) {
            // Either call may take part of the text, so off moves on by what was accepted.
            // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
            // would end the process.
            const ssize_t n = ssl_ ? SSL_write(ssl_, text.data() + off, static_cast<int>(text.size() - off))
                                   : send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    SSL* ssl_;
};

} // namespace

const char* HTTPServer::reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

HTTPServer::HTTPServer(std::uint16_t port, Handler handler, std::optional<TLS> tls) : handler_(std::move(handler))
{
    if (tls) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate_chain_file(context, tls->certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (context) SSL_CTX_free(context);
            // Empties this thread's OpenSSL error queue, so that a later call does not find these
            // old errors. The acceptor is not started in this case.
            ERR_clear_error();
            return;
        }
        tlsContext_ = context;
    }
    acceptor_.start(port, [this](int client) { serve(client); });
}

HTTPServer::~HTTPServer()
{
    stop();
    if (tlsContext_) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string HTTPServer::baseURL() const
{
    return std::string(usesTLS() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void HTTPServer::stop()
{
    {
        // Set under the mutex so that a waiter cannot miss the notification between testing
        // stopping_ and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all(); // wakes held-back replies
    acceptor_.stop();
}

bool HTTPServer::waitHeldBack(std::chrono::milliseconds delay)
{
    std::unique_lock lock(mutex_);
    // True when the delay ran out without a stop. A delay of 0 still tests stopping_, so a reply
    // that comes up after stop() began is dropped.
    return !stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

void HTTPServer::serve(int client)
{
    SSL* ssl = tlsContext_ ? SSL_new(static_cast<SSL_CTX*>(tlsContext_)) : nullptr;
    Stream stream(client, ssl);
    std::optional<Request> request;
    if (stream.handshake()) {
        HTTPRequestReader reader([&stream](char* buffer, std::size_t size) { return stream.read(buffer, size); },
                                 maxRequestBytes);
        request = reader.readHead();
        const std::uint64_t length = request ? request->contentLength().value_or(0) : 0;
        // The length is checked first because readBody() reserves that much memory before reading.
        // A request that is too long or cut short is dropped, and the client gets no reply.
        if (request && (length > maxRequestBytes || !reader.readBody(length, *request))) request.reset();
    }
    if (request) {
        const Response response = handler_(*request);
        if (waitHeldBack(response.delay) && !response.hangUp) {
            stream.write("HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                         "\r\nContent-Type: " + response.contentType +
                         "\r\nContent-Length: " + std::to_string(response.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + response.body);
        }
    }
}

} // namespace velmora::test
