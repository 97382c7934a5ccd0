#include "base/Log.h"

#include "base/MainQueue.h"
#include "base/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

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

// The switch's setting as last read from the user's store. A verbose line may be asked for on
// any thread, the GUI thread among them, and reading the store means its lock, a look at its
// file and a read of the file when another program changed it. The main thread therefore takes
// the last answer; another thread that asks reads the store again when the answer is a second
// old (no thread of its own for this: it would outlive the process's work).
struct VerboseSetting {
    std::atomic<int> value{-1}; // -1: never read; 0 off; 1 on
    std::atomic<std::int64_t> readAtNs{0}; // steady clock
    std::atomic<std::uint64_t> changesSeen{0}; // the store's changesMade() when last read
    std::atomic<bool> reading{false};
};

VerboseSetting& verboseSetting()
{
    static auto* setting = new VerboseSetting();
    return *setting;
}

constexpr std::chrono::seconds verboseSettingAge{1};
constexpr const char* verboseSettingKey = "velmora_verbose_logging";

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void readVerboseSetting()
{
    VerboseSetting& setting = verboseSetting();
    const UserDefaults& store = UserDefaults::standard();
    setting.changesSeen.store(store.changesMade());
    setting.value.store(store.boolForKey(verboseSettingKey) ? 1 : 0);
    setting.readAtNs.store(steadyNs());
}

// The environment's decision, when it makes one.
std::optional<bool> verboseFromEnvironment()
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
    if (const auto decided = verboseFromEnvironment()) return *decided;
    VerboseSetting& setting = verboseSetting();
    // The first ask, and the first after this process changed its settings (a rare, deliberate
    // act whose effect is expected at once), read the store here.
    if (setting.value.load() < 0 || setting.changesSeen.load() != UserDefaults::standard().changesMade())
        readVerboseSetting();
    const auto age = std::chrono::nanoseconds(steadyNs() - setting.readAtNs.load());
    if (age >= verboseSettingAge && !MainQueue::isMainThread() && !setting.reading.exchange(true)) {
        readVerboseSetting();
        setting.reading.store(false);
    }
    return setting.value.load() == 1;
}

bool verboseEnabled(const UserDefaults& settings)
{
    if (const auto decided = verboseFromEnvironment()) return *decided;
    return settings.boolForKey(verboseSettingKey);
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
