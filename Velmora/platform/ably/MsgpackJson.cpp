/*
 * Converts between MessagePack bytes and JSON values in both directions. Reading lets msgpack-c
 * parse the bytes into an object tree, then copies that tree into a JSON value with an explicit
 * work stack; failures on the way come out as an empty optional. Writing walks the JSON value
 * recursively and appends to one buffer, which the packer and the hand-written float64 path share,
 * so the bytes stay in document order.
 */
#include "Velmora/platform/ably/MsgpackJson.h"

#include <msgpack.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::ably::msgpackjson {
namespace {

// Converts without recursion so that hostile nesting cannot exhaust the stack (msgpack-c's own
// depth limit already bounds it; this keeps the conversion independent of that).
std::optional<nlohmann::json> toJson(const msgpack::object& root)
{
    // A value still to be converted and the slot it goes into. Both pointers are borrowed, from
    // the unpacked tree and from `result`, so neither may move while frames are waiting.
    struct Frame {
        const msgpack::object* object;
        nlohmann::json* target;
    };
    nlohmann::json result;
    std::vector<Frame> stack{{&root, &result}};
    while (!stack.empty()) {
        // Copied out before the pop, because a reference into the vector would dangle after it and
        // after the pushes below.
        const Frame f = stack.back();
        stack.pop_back();
        const msgpack::object& o = *f.object;
        switch (o.type) {
        case msgpack::type::NIL: *f.target = nullptr; break;
        case msgpack::type::BOOLEAN: *f.target = o.via.boolean; break;
        case msgpack::type::POSITIVE_INTEGER: *f.target = static_cast<std::uint64_t>(o.via.u64); break;
        case msgpack::type::NEGATIVE_INTEGER: *f.target = static_cast<std::int64_t>(o.via.i64); break;
        // msgpack-c keeps both float widths in f64, so a float32 is already widened here.
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: *f.target = o.via.f64; break;
        case msgpack::type::STR: *f.target = std::string(o.via.str.ptr, o.via.str.size); break;
        case msgpack::type::BIN: {
            const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
            *f.target = nlohmann::json::binary(std::vector<std::uint8_t>(p, p + o.via.bin.size));
            break;
        }
        case msgpack::type::ARRAY: {
            *f.target = nlohmann::json::array();
            auto& array = f.target->get_ref<nlohmann::json::array_t&>();
            // Sized before any element address is taken; growing the array later would move the
            // elements away from under the waiting frames.
            array.resize(o.via.array.size);
            for (std::uint32_t i = 0; i < o.via.array.size; ++i) stack.push_back({&o.via.array.ptr[i], &array[i]});
            break;
        }
        case msgpack::type::MAP: {
            *f.target = nlohmann::json::object();
            auto& object = f.target->get_ref<nlohmann::json::object_t&>();
            for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
                const auto& kv = o.via.map.ptr[i];
                // JSON object names are strings, so one other key rejects the whole document.
                if (kv.key.type != msgpack::type::STR) return std::nullopt;
                // Pointers into a std::map stay valid while other keys are inserted.
                auto& slot = object[std::string(kv.key.via.str.ptr, kv.key.via.str.size)];
                // With a repeated key both frames share one slot, and the last pushed is converted
                // first, so the first value stays: {"a":1,"a":2} gives 1.
                stack.push_back({&kv.val, &slot});
            }
            break;
        }
        default: return std::nullopt; // extension types have no meaning in this protocol
        }
    }
    return result;
}

// msgpack-c's pack_double() writes a double with an integral value as an integer (3.0 as 3),
// which would turn a peer's doubles into integers; write float64 ourselves.
void packFloat64(msgpack::sbuffer& out, double d)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    char bytes[9];
    // The float64 marker, then the eight bytes of the bit pattern, highest first: 1.0 has the bits
    // 0x3ff0000000000000 and becomes cb 3f f0 followed by six zero bytes.
    bytes[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.write(bytes, sizeof bytes);
}

template <class Packer>
void packValue(msgpack::sbuffer& out, Packer& pk, const nlohmann::json& j)
{
    using T = nlohmann::json::value_t;
    switch (j.type()) {
    case T::null:
    case T::discarded: pk.pack_nil(); break;
    case T::boolean: j.get<bool>() ? pk.pack_true() : pk.pack_false(); break;
    // The packer picks the shortest form that fits, so a signed 5 takes one byte and is read back
    // as unsigned; the number is the same.
    case T::number_integer: pk.pack_int64(j.get<std::int64_t>()); break;
    case T::number_unsigned: pk.pack_uint64(j.get<std::uint64_t>()); break;
    case T::number_float: packFloat64(out, j.get<double>()); break;
    case T::string: {
        const auto& s = j.get_ref<const std::string&>();
        pk.pack_str(static_cast<std::uint32_t>(s.size()));
        pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
        break;
    }
    case T::binary: {
        const auto& b = j.get_binary();
        pk.pack_bin(static_cast<std::uint32_t>(b.size()));
        pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
        break;
    }
    // The header promises a number of elements, so exactly that many values must follow it; for a
    // map, that many key and value pairs.
    case T::array:
        pk.pack_array(static_cast<std::uint32_t>(j.size()));
        for (const auto& v : j) packValue(out, pk, v);
        break;
    case T::object:
        pk.pack_map(static_cast<std::uint32_t>(j.size()));
        for (const auto& [k, v] : j.items()) {
            pk.pack_str(static_cast<std::uint32_t>(k.size()));
            pk.pack_str_body(k.data(), static_cast<std::uint32_t>(k.size()));
            packValue(out, pk, v);
        }
        break;
    }
}

} // namespace

std::optional<nlohmann::json> unpack(std::string_view bytes, std::size_t maxNesting)
{
    try {
        std::size_t offset = 0;
        // Element counts are bounded by the frame size; the limit that matters is depth.
        const msgpack::unpack_limit limit(bytes.size(), bytes.size(), bytes.size(), bytes.size(), bytes.size(),
                                          maxNesting + 1);
        // Throws on truncated bytes or a passed limit, which the catch below turns into none.
        // `offset` comes back as the number of bytes read.
        msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size(), offset, nullptr, nullptr, limit);
        // The value must fill the input: for the two bytes c0 c0, nil ends at offset 1, which is
        // not 2, so the result is none.
        if (offset != bytes.size()) return std::nullopt;
        // The tree belongs to `handle`, which has to live until the conversion has copied
        // everything out.
        return toJson(handle.get());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string pack(const nlohmann::json& document)
{
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> pk(buffer);
    packValue(buffer, pk, document);
    return std::string(buffer.data(), buffer.size());
}

} // namespace velmora::ably::msgpackjson
