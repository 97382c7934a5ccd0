// libFuzzer target: the reader of D-Bus values in DesktopPortalConnection, which turns a
// portal's Response signal (any portal on the session bus may answer) into PortalValues.
//
// sd-bus checks the wire format itself, so the reader only ever sees well-formed messages,
// but of any type and shape. The input describes one: a signature (a length byte, then its
// characters), then the values in order (numbers little-endian, strings as a length byte and
// bytes, arrays as a count byte and elements, variants as their own signature and value). The
// message is built with sd-bus, sealed, and read as a Response is read. A message sd-bus
// accepted must read without error.
//
// The reader is internal to the connection's source, so that source is compiled in here.
#include "Velmora/platform/portal/DesktopPortalConnection.cpp"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using velmora::PortalValue;

constexpr std::string_view basicTypes = "ybnqiuxtdsog"; // no 'h': file descriptors need a peer
constexpr int maxDepth = 24;

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte()
    {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    template <class T>
    T number()
    {
        std::uint8_t bytes[sizeof(T)] = {};
        for (auto& b : bytes) b = byte();
        T v;
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    std::string text()
    {
        std::string s(byte(), '\0');
        for (auto& c : s) c = static_cast<char>(byte());
        return s;
    }
};

// The end of the complete type that starts at `i`; npos when there is none.
std::size_t completeTypeEnd(std::string_view s, std::size_t i, int depth = 0)
{
    if (i >= s.size() || depth > maxDepth) return std::string_view::npos;
    const char c = s[i];
    if (c == 'v' || basicTypes.find(c) != std::string_view::npos) return i + 1;
    if (c == 'a') {
        if (i + 1 < s.size() && s[i + 1] == '{') {
            if (i + 2 >= s.size() || basicTypes.find(s[i + 2]) == std::string_view::npos) return std::string_view::npos;
            const auto end = completeTypeEnd(s, i + 3, depth + 1);
            return end < s.size() && s[end] == '}' ? end + 1 : std::string_view::npos;
        }
        return completeTypeEnd(s, i + 1, depth + 1);
    }
    if (c == '(') {
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == ')') return std::string_view::npos;
        while (j < s.size() && s[j] != ')') {
            j = completeTypeEnd(s, j, depth + 1);
            if (j == std::string_view::npos) return j;
        }
        return j < s.size() ? j + 1 : std::string_view::npos;
    }
    return std::string_view::npos;
}

// A signature of complete types only; "s" when the input's is not one.
std::string signature(Input& in, bool single)
{
    const std::string s = in.text();
    std::size_t i = 0;
    while (i < s.size()) {
        i = completeTypeEnd(s, i);
        if (i == std::string_view::npos || (single && i != s.size())) return "s";
    }
    return s.empty() ? "s" : s;
}

int append(sd_bus_message* m, std::string_view type, Input& in, int depth);

int appendAll(sd_bus_message* m, std::string_view types, Input& in, int depth)
{
    for (std::size_t i = 0; i < types.size();) {
        const auto end = completeTypeEnd(types, i);
        if (end == std::string_view::npos) return -EINVAL;
        if (const int r = append(m, types.substr(i, end - i), in, depth); r < 0) return r;
        i = end;
    }
    return 0;
}

int append(sd_bus_message* m, std::string_view type, Input& in, int depth)
{
    if (depth > maxDepth) return -EINVAL;
    const std::string inner(type.substr(1));
    switch (type[0]) {
    case 'y': {
        const auto v = in.byte();
        return sd_bus_message_append_basic(m, 'y', &v);
    }
    case 'b': {
        const int v = in.byte() & 1;
        return sd_bus_message_append_basic(m, 'b', &v);
    }
    case 'n':
    case 'q': {
        const auto v = in.number<std::uint16_t>();
        return sd_bus_message_append_basic(m, type[0], &v);
    }
    case 'i':
    case 'u': {
        const auto v = in.number<std::uint32_t>();
        return sd_bus_message_append_basic(m, type[0], &v);
    }
    case 'x':
    case 't': {
        const auto v = in.number<std::uint64_t>();
        return sd_bus_message_append_basic(m, type[0], &v);
    }
    case 'd': {
        const auto v = in.number<double>();
        return sd_bus_message_append_basic(m, 'd', &v);
    }
    case 's': return sd_bus_message_append_basic(m, 's', in.text().c_str());
    case 'o': {
        // Map the bytes onto a valid path: "/" and segments of [A-Za-z0-9_].
        std::string path = "/";
        for (const char c : in.text()) {
            const auto b = static_cast<unsigned char>(c);
            if (b % 8 == 0 && path.back() != '/') path += '/';
            else path += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"[b % 63];
        }
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        return sd_bus_message_append_basic(m, 'o', path.c_str());
    }
    case 'g': {
        std::string s;
        for (const char c : in.text()) s += basicTypes[static_cast<unsigned char>(c) % basicTypes.size()];
        // sd-bus (252) writes a signature of 255 characters but refuses to read it back: the
        // reader then reports an error, as it must; keep to what sd-bus reads.
        if (s.size() > 254) s.resize(254);
        return sd_bus_message_append_basic(m, 'g', s.c_str());
    }
    case 'v': {
        const std::string contained = signature(in, true);
        int r = sd_bus_message_open_container(m, 'v', contained.c_str());
        if (r >= 0) r = append(m, contained, in, depth + 1);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case 'a': {
        int r = sd_bus_message_open_container(m, 'a', inner.c_str());
        const int count = in.byte() % 8;
        for (int k = 0; r >= 0 && k < count; ++k) {
            if (inner[0] == '{') {
                const std::string entry = inner.substr(1, inner.size() - 2);
                r = sd_bus_message_open_container(m, 'e', entry.c_str());
                if (r >= 0) r = appendAll(m, entry, in, depth + 1);
                if (r >= 0) r = sd_bus_message_close_container(m);
            } else {
                r = append(m, inner, in, depth + 1);
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case '(': {
        const std::string members = inner.substr(0, inner.size() - 1);
        int r = sd_bus_message_open_container(m, 'r', members.c_str());
        if (r >= 0) r = appendAll(m, members, in, depth + 1);
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    default: return -EINVAL;
    }
}

// A bus object in a state that makes messages; it never carries one.
sd_bus* messageFactory()
{
    static sd_bus* bus = [] {
        int fds[2];
        sd_bus* b = nullptr;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0 || sd_bus_new(&b) < 0 ||
            sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0)
            std::abort();
        return b;
    }();
    return bus;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    const std::string body = signature(in, false);
    velmora::MessageRef message;
    if (sd_bus_message_new_signal(messageFactory(), &message.m, "/org/freedesktop/portal/desktop/request/1_2/velmora1",
                                  "org.freedesktop.portal.Request", "Response") < 0)
        std::abort();
    if (appendAll(message.m, body, in, 0) < 0) return 0; // sd-bus refused it: no such message arrives
    static std::uint64_t cookie = 0;
    if (sd_bus_message_seal(message.m, ++cookie, 0) < 0) return 0;
    if (sd_bus_message_rewind(message.m, 1) < 0) std::abort();

    // As a Response is read: the code, then the results.
    if (body[0] == 'u') {
        std::uint32_t code = 0;
        if (sd_bus_message_read(message.m, "u", &code) <= 0) std::abort();
    }
    int r;
    do {
        PortalValue value;
        r = velmora::readValue(message.m, value);
    } while (r > 0);
    if (r < 0) std::abort();
    return 0;
}
