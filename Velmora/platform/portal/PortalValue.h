// A D-Bus value as the desktop portal passes it: the options of a call (a{sv}) and the
// results of a Response signal, which nest (the screencast's streams are a(ua{sv})).
// Structures read as arrays of their members; dictionaries with string keys as maps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

struct PortalValue;
using PortalArray = std::vector<PortalValue>;
using PortalDict = std::map<std::string, PortalValue>;

/// A D-Bus object path, told apart from a string because the wire type differs.
struct PortalObjectPath {
    std::string path;
    bool operator==(const PortalObjectPath&) const = default;
};

struct PortalValue {
    using Storage = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                                 std::string, PortalObjectPath, PortalArray, PortalDict>;
    Storage value;

    PortalValue() = default;
    template <class T>
    PortalValue(T v) : value(std::move(v))
    {
    }
    PortalValue(const char* s) : value(std::string(s)) {}

    template <class T>
    const T* get() const
    {
        return std::get_if<T>(&value);
    }
    /// The entry `key` of a dictionary; null when this is no dictionary or has no such key.
    const PortalValue* find(const std::string& key) const
    {
        const auto* dict = get<PortalDict>();
        if (!dict) return nullptr;
        const auto it = dict->find(key);
        return it == dict->end() ? nullptr : &it->second;
    }
    bool operator==(const PortalValue&) const = default;
};

} // namespace velmora
