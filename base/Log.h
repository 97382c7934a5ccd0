// Logging: one line per event, beginning with the component's tag ("[SRTSender] ...").
//
// Diagnostics go to standard output, bridge and error lines to standard error, and a few
// lines also to the system log (the journal through syslog). Verbose lines are printed only
// while the verbose switch is on. Tests replace the sink to read what was logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {
class UserDefaults;
}

namespace velmora::log {

enum class Stream { out, err, system };

/// A diagnostic line on standard output.
void line(std::string_view text);
/// A line on standard error (the C bridges, failures).
void error(std::string_view text);
/// A line for the system log; also shown on standard error.
void system(std::string_view text);
/// A diagnostic line printed only while verboseEnabled().
void verbose(std::string_view text);

/// The verbose switch: "VELMORA_VERBOSE_LOGS" (1/true/yes/on or 0/false/no/off, any case,
/// surrounding white space ignored) decides when set to one of those; otherwise the setting
/// "velmora_verbose_logging" (false when absent). The environment is read at every call; the
/// setting is the user's store's last answer, read again off the calling thread when it is a
/// second old, so a call does not wait on the store (the first call, and the first after this
/// process changed its settings, read it on the calling thread).
bool verboseEnabled();
/// The same rule with the setting read from `settings` instead of the user's store, afresh.
bool verboseEnabled(const UserDefaults& settings);

using Sink = std::function<void(Stream, std::string_view)>;
/// Replaces where lines go (tests). An empty sink restores the real streams. The sink is called
/// under a lock, so once setSink() returns the old sink is no longer running; a sink must not log.
void setSink(Sink sink);

/// Counts events and lets through at most one log line per interval, carrying how many
/// events were folded into it. Thread-safe. Used for per-frame problems, which must never
/// log a line per frame.
class RateLimiter {
public:
    explicit RateLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(1)) : interval_(interval) {}
    /// Counts one event at monotonic time `now`; returns the number of events since the last
    /// line when a line is due (the caller logs it), or 0.
    std::uint64_t tick(std::chrono::nanoseconds now);

private:
    std::chrono::nanoseconds interval_;
    std::atomic<std::int64_t> lastLine_{INT64_MIN};
    std::atomic<std::uint64_t> pending_{0};
};

} // namespace velmora::log
