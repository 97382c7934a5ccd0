/*
 * Swallows request bodies and keeps a target, size and checksum for each. A connection's thread
 * loops in serve(): it reads a head, hashes the body as it arrives, stores the record and answers.
 * The record goes into received_, under mutex_, before the answer is sent, so a client that has
 * its 200 can already find it through received().
 */
#include "tests/support/https/PutSink.h"

#include "tests/support/https/HTTPRequestReader.h"

#include <poll.h>
#include <sys/socket.h>

namespace velmora::test {
namespace {

constexpr std::uint64_t fnvOffset = 14695981039346656037ull, fnvPrime = 1099511628211ull;
constexpr std::size_t maxHeadBytes = 64 << 10;
constexpr int sinkReadTimeoutMs = 10000;

// Takes the hash so far, so pieces chain: mixing "ab" and then "c" equals mixing "abc". That makes
// a body hashed in pieces comparable with checksum() of the whole.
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
    acceptor_.start(0, [this](int client) { serve(client); });
}

PutSink::~PutSink() { stop(); }

std::vector<PutSink::Received> PutSink::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

int PutSink::connections() const { return acceptor_.accepted(); }

void PutSink::stop() { acceptor_.stop(); }

void PutSink::serve(int client)
{
    HTTPRequestReader reader(
        [client](char* buffer, std::size_t size) -> ssize_t {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, sinkReadTimeoutMs) <= 0) return -1;
            return recv(client, buffer, size, 0);
        },
        maxHeadBytes);
    for (int served = 0;; ++served) {
        const auto request = reader.readHead();
        if (!request) break;
        // With a limit of 2, served is 0 and 1 for the answered requests; the third head is read
        // with served at 2 and the loop ends.
        if (requestsPerConnection_ > 0 && served >= requestsPerConnection_) break;
        const auto length = request->contentLength();
        // Without a length the end of the body, and so the next head, cannot be found; the
        // connection ends after the 411.
        if (!length) {
            sendAll(client, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        Received r;
        r.target = request->target;
        r.size = *length;
        std::uint64_t hash = fnvOffset;
        // A body cut short leaves no record.
        if (!reader.readBody(r.size, [&hash](const char* bytes, std::size_t size) { hash = mix(hash, bytes, size); })) break;
        r.checksum = hash;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(r));
        }
        if (!sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) break;
    }
}

} // namespace velmora::test
