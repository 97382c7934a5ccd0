// The service's terms for one connection, read from the connectionDetails of its CONNECTED:
// the resume key, and the timings that the connection's idle watchdog and resume window follow.
//
// The frame comes off the network, so every timing is checked before it becomes a duration:
// one that is missing, not a number, not finite or under a millisecond takes the protocol's
// default (the value cannot be meant; the connection works with the default), and one above a
// bound is clamped to it (the service asked for long; a bound keeps a dead link or a forgotten
// connection noticed within minutes). Connection calls it on each CONNECTED.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>

namespace velmora::ably {

struct ConnectionDetails {
    /// What the service sends when it says nothing else.
    static constexpr std::chrono::milliseconds defaultMaxIdleInterval{15'000};
    static constexpr std::chrono::milliseconds defaultConnectionStateTtl{120'000};
    /// The longest accepted: far above what the service sends, short enough to find a dead link.
    static constexpr std::chrono::milliseconds maxMaxIdleInterval = std::chrono::minutes(5);
    static constexpr std::chrono::milliseconds maxConnectionStateTtl = std::chrono::hours(1);

    /// The secret that resumes this connection; empty when the service gave none.
    std::string connectionKey;
    /// The longest the service stays quiet on a live connection.
    std::chrono::milliseconds maxIdleInterval = defaultMaxIdleInterval;
    /// How long the service keeps a dropped connection for a resume.
    std::chrono::milliseconds connectionStateTtl = defaultConnectionStateTtl;
    /// The values the service sent that were replaced or clamped, for one log line ("" when none).
    std::string corrections;

    /// The details of `details` (the connectionDetails object; anything else gives the defaults).
    static ConnectionDetails parse(const nlohmann::json& details);
};

} // namespace velmora::ably
