#include "Velmora/platform/ably/ConnectionDetails.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmora::ably {
namespace {

// One timing in milliseconds, checked as the header says; a replaced or clamped value is
// described in `corrections`.
std::chrono::milliseconds timing(const nlohmann::json& details, const char* key, std::chrono::milliseconds fallback,
                                 std::chrono::milliseconds bound, std::string& corrections)
{
    auto note = [&](const std::string& what, std::chrono::milliseconds used) {
        if (!corrections.empty()) corrections += ", ";
        corrections += std::string(key) + " " + what + ", using " + std::to_string(used.count()) + " ms";
    };
    const auto it = details.find(key);
    if (it == details.end()) return fallback;
    if (!it->is_number()) {
        note("is not a number", fallback);
        return fallback;
    }
    // Every JSON number converts to a double (the largest 64-bit integers round, harmlessly);
    // the comparisons come before any cast to an integer, which NaN or a huge value would break.
    const double ms = it->get<double>();
    if (std::isnan(ms) || std::isinf(ms) || ms < 1.0) {
        note(std::isnan(ms)   ? std::string("is NaN")
             : std::isinf(ms) ? std::string("is infinite")
                              : "is out of range (" + it->dump() + ")",
             fallback);
        return fallback;
    }
    if (ms > static_cast<double>(bound.count())) {
        note("is above the bound (" + it->dump() + ")", bound);
        return bound;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

} // namespace

ConnectionDetails ConnectionDetails::parse(const nlohmann::json& details)
{
    ConnectionDetails result;
    if (!details.is_object()) return result;
    if (auto it = details.find("connectionKey"); it != details.end() && it->is_string())
        result.connectionKey = it->get<std::string>();
    result.maxIdleInterval =
        timing(details, "maxIdleInterval", defaultMaxIdleInterval, maxMaxIdleInterval, result.corrections);
    result.connectionStateTtl =
        timing(details, "connectionStateTtl", defaultConnectionStateTtl, maxConnectionStateTtl, result.corrections);
    return result;
}

} // namespace velmora::ably
