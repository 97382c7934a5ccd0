/*
 * Maps the three modes to and from the text kept in the settings store, and to a display label.
 * rawValue() is the base: fromRawValue() searches by it, displayName() upper-cases it and save()
 * writes it, while load() compares the stored text itself so that it has a fallback.
 */
#include "Velmora/capture/ScreenHDR.h"

#include "base/UserDefaults.h"

#include <cctype>

namespace velmora {

const std::array<ScreenHDR, 3> ScreenHDR::allCases{ScreenHDR::off, ScreenHDR::hlg, ScreenHDR::pq};

std::string ScreenHDR::rawValue() const
{
    switch (value_) {
    case off: return "off";
    case hlg: return "hlg";
    case pq: return "pq";
    }
    // Reached only if value_ holds none of the three enumerators; hlg is also what load() falls
    // back to.
    return "hlg";
}

std::optional<ScreenHDR> ScreenHDR::fromRawValue(std::string_view raw)
{
    for (ScreenHDR mode : allCases) {
        if (mode.rawValue() == raw) return mode;
    }
    return std::nullopt;
}

std::string ScreenHDR::displayName() const
{
    if (value_ == off) return "Off";
    std::string name = rawValue();
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

ScreenHDR ScreenHDR::load(UserDefaults& defaults)
{
    const auto stored = defaults.stringForKey(defaultsKey);
    if (stored == "off") return off;
    if (stored == "pq") return pq;
    return hlg;
}

ScreenHDR ScreenHDR::load() { return load(UserDefaults::standard()); }

void ScreenHDR::save(ScreenHDR mode, UserDefaults& defaults) { defaults.set(defaultsKey, mode.rawValue()); }

void ScreenHDR::save(ScreenHDR mode) { save(mode, UserDefaults::standard()); }

} // namespace velmora
