/*
 * Turns values into message bodies and back, and moves whole bodies over a stream socket with
 * their length in front. Writer appends to one growing buffer; Reader walks a borrowed span
 * through take(), the one place that checks bounds and advances. Fields carry no tags, so both
 * sides must handle them in the same order and widths.
 */
#include "audio-helper/HelperMessage.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace velmora {
namespace {

template <class T>
void append(std::vector<std::byte>& body, T value) {
    const auto* raw = reinterpret_cast<const std::byte*>(&value); // little-endian machine
    body.insert(body.end(), raw, raw + sizeof(T));
}

template <class T>
T decode(std::span<const std::byte> raw) {
    // Stays zero when take() came back empty, which is how a failed read answers zero.
    T value{};
    if (raw.size() == sizeof(T)) std::memcpy(&value, raw.data(), sizeof(T));
    return value;
}

bool sendAll(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        // The kernel may accept only part of the data, so the loop goes on from where it stopped.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed the stream, so a message cut off halfway fails too.
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

HelperMessage::Writer& HelperMessage::Writer::u32(std::uint32_t value) { append(body_, value); return *this; }
HelperMessage::Writer& HelperMessage::Writer::u64(std::uint64_t value) { append(body_, value); return *this; }
HelperMessage::Writer& HelperMessage::Writer::f64(double value) { append(body_, std::bit_cast<std::uint64_t>(value)); return *this; }
HelperMessage::Writer& HelperMessage::Writer::boolean(bool value) { body_.push_back(std::byte{value ? std::uint8_t{1} : std::uint8_t{0}}); return *this; }

HelperMessage::Writer& HelperMessage::Writer::bytes(std::span<const std::byte> value) {
    // The string "abc" becomes 7 bytes: 3 0 0 0, then its three characters.
    u32(static_cast<std::uint32_t>(value.size()));
    body_.insert(body_.end(), value.begin(), value.end());
    return *this;
}

HelperMessage::Writer& HelperMessage::Writer::string(std::string_view value) {
    return bytes(std::as_bytes(std::span(value.data(), value.size())));
}

std::span<const std::byte> HelperMessage::Reader::take(std::size_t count) {
    // offset_ never passes the body's size, so the subtraction cannot wrap. One failure is final:
    // later reads fail even if they would fit.
    if (!ok_ || body_.size() - offset_ < count) {
        ok_ = false;
        return {};
    }
    auto piece = body_.subspan(offset_, count);
    offset_ += count;
    return piece;
}

std::uint32_t HelperMessage::Reader::u32() { return decode<std::uint32_t>(take(4)); }
std::uint64_t HelperMessage::Reader::u64() { return decode<std::uint64_t>(take(8)); }
double HelperMessage::Reader::f64() { return std::bit_cast<double>(decode<std::uint64_t>(take(8))); }
bool HelperMessage::Reader::boolean() { return decode<std::uint8_t>(take(1)) != 0; }
// The view points into the body and must not outlive it. When the length itself cannot be read,
// ok_ is already false and the outer take() fails as well.
std::span<const std::byte> HelperMessage::Reader::bytes() { return take(u32()); }

std::string HelperMessage::Reader::string() {
    const auto raw = bytes();
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

bool HelperMessage::send(int fd, std::span<const std::byte> body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::byte prefix[4];
    std::memcpy(prefix, &length, sizeof(prefix));
    return sendAll(fd, prefix, sizeof(prefix)) && sendAll(fd, body.data(), body.size());
}

std::optional<std::vector<std::byte>> HelperMessage::receive(int fd, std::size_t maxBytes) {
    std::byte prefix[4];
    if (!receiveAll(fd, prefix, sizeof(prefix))) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, prefix, sizeof(length));
    // Tested before the buffer is allocated, so an announced length alone cannot claim gigabytes.
    // The body stays unread, which leaves the stream unusable for further messages.
    if (length > maxBytes) return std::nullopt;
    std::vector<std::byte> body(length);
    if (!receiveAll(fd, body.data(), body.size())) return std::nullopt;
    return body;
}

} // namespace velmora
