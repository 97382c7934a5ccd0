#include "base/Log.h"

#include "base/UserDefaults.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

} // namespace

void line(std::string_view text) { write(Stream::out, text); }
void error(std::string_view text) { write(Stream::err, text); }
void system(std::string_view text) { write(Stream::system, text); }

void verbose(std::string_view text)
{
    if (verboseEnabled()) write(Stream::out, text);
}

bool verboseEnabled() { return verboseEnabled(UserDefaults::standard()); }

bool verboseEnabled(const UserDefaults& settings)
{
    if (const char* env = std::getenv("VELMORA_VERBOSE_LOGS")) {
        const std::string v = trimmedLower(env);
        if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
        if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    }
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
