// The helper protocol's wire form: each message is a u32 body length followed by the body,
// all little-endian. Bodies are built with HelperMessage::Writer and read back with
// HelperMessage::Reader: integers and doubles as their fixed-width bytes, booleans as one
// byte, strings and byte blocks as a u32 length and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct HelperMessage {
    class Writer {
    public:
        Writer& u32(std::uint32_t value);
        Writer& u64(std::uint64_t value);
        Writer& i64(std::int64_t value) { return u64(static_cast<std::uint64_t>(value)); }
        Writer& f64(double value);
        Writer& boolean(bool value);
        Writer& bytes(std::span<const std::byte> value);
        Writer& string(std::string_view value);
        const std::vector<std::byte>& body() const { return body_; }

    private:
        std::vector<std::byte> body_;
    };

    /// Reads a body; any read past its end makes ok() false and answers zeros.
    class Reader {
    public:
        explicit Reader(std::span<const std::byte> body) : body_(body) {}
        std::uint32_t u32();
        std::uint64_t u64();
        std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
        double f64();
        bool boolean();
        std::span<const std::byte> bytes();
        std::string string();
        /// Nothing was read past the end and nothing is left over.
        bool complete() const { return ok_ && offset_ == body_.size(); }
        bool ok() const { return ok_; }

    private:
        std::span<const std::byte> take(std::size_t count);
        std::span<const std::byte> body_;
        std::size_t offset_ = 0;
        bool ok_ = true;
    };

    /// Sends one message on socket `fd` (no SIGPIPE); false when the peer is gone.
    static bool send(int fd, std::span<const std::byte> body);
    /// Receives one message of at most `maxBytes`; none at end of stream, on error or when the
    /// announced length is too large.
    static std::optional<std::vector<std::byte>> receive(int fd, std::size_t maxBytes);
};

} // namespace velmora
