#include "base/Log.h"

#include "base/DispatchQueue.h"
#include "base/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <syslog.h>
#include <unistd.h>

namespace velmora::log {
namespace {

std::mutex& sinkMutex()
{
    static auto* m = new std::mutex();
    return *m;
}

Sink& currentSink()
{
    static auto* s = new Sink();
    return *s;
}

void write(Stream stream, std::string_view text)
{
    {
        std::lock_guard lock(sinkMutex());
        if (currentSink()) {
            currentSink()(stream, text);
            return;
        }
    }
    FILE* f = stream == Stream::out ? stdout : stderr;
    // One fwrite per line so that lines from different threads do not interleave.
    std::string lineText(text);
    lineText.push_back('\n');
    std::fwrite(lineText.data(), 1, lineText.size(), f);
    if (stream == Stream::out) std::fflush(f);
    // When standard error already goes to the journal, the line is there; otherwise send it.
    if (stream == Stream::system && std::getenv("JOURNAL_STREAM") == nullptr && access("/dev/log", W_OK) == 0)
        ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
}

std::string trimmedLower(std::string_view s)
{
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The stored switch as last read. Reading it stats the settings file under the store's lock,
// which another thread may hold while it reads or writes the file: a thread that logs (the GUI
// thread among them) takes the last value read instead, and a stale one is read again on a
// queue of its own, so a change made by any program shows within about a second.
class StoredSwitch {
public:
    static constexpr std::chrono::milliseconds maxAge{500};

    bool value()
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const int known = value_.load(std::memory_order_acquire);
        if (known < 0) return readNow(); // the first call waits for the store, once
        if (now - readAt_.load(std::memory_order_relaxed) > std::chrono::nanoseconds(maxAge).count()
            && !refreshing_.exchange(true)) {
            queue().async([this] {
                readNow();
                refreshing_.store(false);
            });
        }
        return known != 0;
    }

private:
    bool readNow()
    {
        const bool on = UserDefaults::standard().boolForKey("velmora_verbose_logging");
        readAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        value_.store(on ? 1 : 0, std::memory_order_release);
        return on;
    }
    static DispatchQueue& queue()
    {
        static auto* q = new DispatchQueue("velmora.log.verbose"); // lives to the process's end
        return *q;
    }

    std::atomic<int> value_{-1}; // -1: not read yet
    std::atomic<std::int64_t> readAt_{0};
    std::atomic<bool> refreshing_{false};
};

StoredSwitch& storedSwitch()
{
    static auto* s = new StoredSwitch();
    return *s;
}

// The environment decides when it names a state; none otherwise.
std::optional<bool> environmentSwitch()
{
    if (const char* env = std::getenv("VELMORA_VERBOSE_LOGS")) {
        const std::string v = trimmedLower(env);
        if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
        if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    }
    return std::nullopt;
}

} // namespace

void line(std::string_view text) { write(Stream::out, text); }
void error(std::string_view text) { write(Stream::err, text); }
void system(std::string_view text) { write(Stream::system, text); }

void verbose(std::string_view text)
{
    if (verboseEnabled()) write(Stream::out, text);
}

bool verboseEnabled()
{
    if (const auto env = environmentSwitch()) return *env;
    return storedSwitch().value();
}

bool verboseEnabled(const UserDefaults& settings)
{
    if (const auto env = environmentSwitch()) return *env;
    return settings.boolForKey("velmora_verbose_logging");
}

void setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

std::uint64_t RateLimiter::tick(std::chrono::nanoseconds now)
{
    const std::uint64_t count = pending_.fetch_add(1) + 1;
    std::int64_t last = lastLine_.load();
    if (last != INT64_MIN && now.count() - last < interval_.count()) return 0;
    if (!lastLine_.compare_exchange_strong(last, now.count())) return 0;
    pending_.fetch_sub(count);
    return count;
}

} // namespace velmora::log
