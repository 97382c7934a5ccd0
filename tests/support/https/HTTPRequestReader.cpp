/*
 * Cuts a connection's byte stream into HTTP requests. A read may bring more bytes than the current
 * step needs; the surplus waits in pending_, which readHead() searches and readBody() drains
 * before either reads again. A caller therefore takes a head, then a body of exactly its length,
 * then the next head: body bytes left unread would be parsed as the start of the next request.
 */
#include "tests/support/https/HTTPRequestReader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velmora::test {
namespace {

std::string lower(std::string s)
{
    // The bytes pass as unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") + 1 - b);
}

} // namespace

std::optional<std::uint64_t> HTTPRequest::contentLength() const
{
    const auto it = headers.find("content-length");
    if (it == headers.end()) return std::nullopt;
    return std::strtoull(it->second.c_str(), nullptr, 10);
}

HTTPRequestReader::HTTPRequestReader(Read read, std::size_t maxHeadBytes)
    : read_(std::move(read)), maxHeadBytes_(maxHeadBytes), buffer_(256 << 10)
{
}

std::optional<HTTPRequest> HTTPRequestReader::readHead()
{
    std::size_t headEnd;
    // The search covers all of pending_ after each read, since the blank line may arrive split
    // over two reads.
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (pending_.size() > maxHeadBytes_) return std::nullopt;
        const ssize_t n = read_(buffer_.data(), buffer_.size());
        if (n <= 0) return std::nullopt;
        pending_.append(buffer_.data(), std::size_t(n));
    }
    const std::string head = pending_.substr(0, headEnd + 2); // each line ends in CRLF
    pending_.erase(0, headEnd + 4);

    HTTPRequest request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto s1 = line.find(' ');
    const auto s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
    if (s2 == std::string::npos) return std::nullopt;
    request.method = line.substr(0, s1);
    request.target = line.substr(s1 + 1, s2 - s1 - 1);
    // For "GET /a?b HTTP/1.1", s1 is 3 and s2 is 8, so the target is the 4 characters "/a?b" and
    // the path "/a". Without a '?' find() gives npos and the path is the whole target.
    request.path = request.target.substr(0, request.target.find('?'));
    for (std::size_t start = lineEnd + 2; start < head.size(); start = lineEnd + 2) {
        lineEnd = head.find("\r\n", start);
        const std::string header = head.substr(start, lineEnd - start);
        const auto colon = header.find(':');
        // A line without a colon is skipped, and of a repeated header the last value stays.
        if (colon != std::string::npos) request.headers[lower(header.substr(0, colon))] = trim(header.substr(colon + 1));
    }
    return request;
}

bool HTTPRequestReader::readBody(std::uint64_t length, const std::function<void(const char*, std::size_t)>& take)
{
    const std::size_t first = std::size_t(std::min<std::uint64_t>(pending_.size(), length));
    if (first > 0) take(pending_.data(), first);
    pending_.erase(0, first);
    std::uint64_t left = length - first;
    while (left > 0) {
        const ssize_t n = read_(buffer_.data(), buffer_.size());
        if (n <= 0) return false;
        const std::size_t body = std::size_t(std::min<std::uint64_t>(std::uint64_t(n), left));
        take(buffer_.data(), body);
        left -= body;
        // With 10 bytes left and 30 read, 10 go to take and 20 are kept for the next readHead().
        pending_.append(buffer_.data() + body, std::size_t(n) - body);
    }
    return true;
}

bool HTTPRequestReader::readBody(std::uint64_t length, HTTPRequest& request)
{
    request.body.reserve(std::size_t(length));
    return readBody(length, [&request](const char* bytes, std::size_t size) { request.body.append(bytes, size); });
}

} // namespace velmora::test
