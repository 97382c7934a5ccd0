// Reads HTTP/1.1 requests off one connection for the loopback servers (HTTPServer, PutSink):
// the head (request line and headers), then the body whole or piece by piece. Bytes read past
// one request are kept for the next, so a kept-alive connection carries several.
//
// Used on the connection's own thread; reads through the function it is given, which owns
// the socket (or TLS session) and its time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velmora::test {

/// One request as a server sees it.
struct HTTPRequest {
    std::string method;
    std::string target; // path and query as sent
    std::string path;   // without the query
    std::map<std::string, std::string> headers; // names in lower case, values trimmed
    std::string body;   // empty until read

    /// The Content-Length header's value; none without one.
    std::optional<std::uint64_t> contentLength() const;
};

class HTTPRequestReader {
public:
    /// Fills `buffer` with up to `size` bytes; 0 or less at the end of the connection, an
    /// error or a timeout.
    using Read = std::function<ssize_t(char* buffer, std::size_t size)>;

    /// `maxHeadBytes` bounds a request's head: a longer one ends the reading.
    HTTPRequestReader(Read read, std::size_t maxHeadBytes);

    /// The next request's head (no body); none when the connection ends first, the head runs
    /// over its bound or the request line is not "METHOD TARGET VERSION".
    std::optional<HTTPRequest> readHead();
    /// Hands the next `length` bytes, the body, to `take` as they come; false when the
    /// connection ends first.
    bool readBody(std::uint64_t length, const std::function<void(const char* bytes, std::size_t size)>& take);
    /// readBody() into `request.body`.
    bool readBody(std::uint64_t length, HTTPRequest& request);

private:
    Read read_;
    const std::size_t maxHeadBytes_;
    std::string pending_; // read past the end of what was parsed
    std::vector<char> buffer_;
};

} // namespace velmora::test
