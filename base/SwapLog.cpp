#include "base/SwapLog.h"

#include "base/DispatchQueue.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/ProcessEnd.h"
#include "base/UserDirectories.h"
#include "base/WriteAll.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr const char* currentName = "swap.log";
constexpr const char* previousName = "swap.previous.log";

// The errno's symbolic name ("EACCES"): the kind of failure, not its description.
std::string errnoName(int error)
{
    if (const char* name = ::strerrorname_np(error)) return name;
    return strprintf("errno %d", error);
}

void reportFailure(int error)
{
    log::system(strprintf("[swap] file log write failed (%s)", errnoName(error).c_str()));
}

// ISO 8601 in UTC with whole seconds and a "Z": 2025-01-31T09:15:02Z.
std::string isoTimestamp(Clock::WallTime t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(t));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}


} // namespace

SwapLog::SwapLog(std::filesystem::path folder, std::optional<std::string> buildNumber, Clock& clock,
                 DispatchQueue& queue)
    : folder_(std::move(folder)), buildNumber_(buildNumber.value_or("?")), clock_(clock), queue_(queue)
{
}

SwapLog::~SwapLog()
{
    // Queued lines refer to this object: let them finish before it goes.
    if (!queue_.isCurrent()) waitUntilWritten();
}

DispatchQueue& SwapLog::queue()
{
    // Never released (lines may be logged until the statics go); its worker ends with the
    // process's, and lines logged after that are written on the logging thread.
    static auto* queue = [] {
        auto* made = new DispatchQueue("velmora.swap.log");
        processEnd::add(*made);
        return made;
    }();
    return *queue;
}

SwapLog& SwapLog::shared()
{
    static auto* log = new SwapLog(documentsFolder(), compiledBuildNumber(), Clock::system(), queue());
    return *log;
}

std::filesystem::path SwapLog::documentsFolder() { return documentsDirectory(); }

std::optional<std::string> SwapLog::compiledBuildNumber()
{
#ifdef VELMORA_BUILD_NUMBER
    if (std::strlen(VELMORA_BUILD_NUMBER) > 0) return std::string(VELMORA_BUILD_NUMBER);
#endif
    return std::nullopt;
}

void SwapLog::log(std::string message)
{
    log::system(message);
    if (queued_.fetch_add(1) >= maxQueuedLines) {
        queued_.fetch_sub(1);
        droppedSince_.fetch_add(1);
        droppedTotal_.fetch_add(1);
        // One note at a time waits behind the lines already queued, so the file says where
        // lines are missing; it counts every line left out until it runs.
        if (!notePending_.exchange(true)) {
            queue_.async([this] {
                notePending_ = false;
                const std::uint64_t dropped = droppedSince_.exchange(0);
                if (dropped > 0)
                    writeLine(strprintf("[swap] %llu lines left out of this file: too many were waiting",
                                        static_cast<unsigned long long>(dropped)));
            });
        }
        return;
    }
    queue_.async([this, message = std::move(message)] {
        writeLine(message);
        queued_.fetch_sub(1);
    });
}

void SwapLog::waitUntilWritten()
{
    queue_.sync([] {});
}

bool SwapLog::writeLine(const std::string& message)
{
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
        reportFailure(ec.value());
        return false;
    }

    const std::filesystem::path current = folder_ / currentName;
    const std::filesystem::path previous = folder_ / previousName;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotationBytes) {
        ::unlink(previous.c_str()); // may not exist
        if (::rename(current.c_str(), previous.c_str()) != 0) {
            reportFailure(errno);
            return false;
        }
    }

    // O_APPEND puts every write at the end, which is where the line belongs.
    const int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        reportFailure(errno);
        return false;
    }
    const std::string line = isoTimestamp(clock_.wallNow()) + " build=" + buildNumber_ + " " + message + "\n";
    int error = 0;
    if (!writeAll(fd, line) || ::fsync(fd) != 0) error = errno;
    ::close(fd); // a failed close changes nothing for the caller
    if (error != 0) reportFailure(error);
    return error == 0;
}

void swapLog(const char* format, ...)
{
    // Numbers are formatted the same whatever locale the program has chosen.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const locale_t previous = ::uselocale(cLocale);
    va_list args;
    va_start(args, format);
    std::string message = vstrprintf(format, args);
    va_end(args);
    ::uselocale(previous);
    SwapLog::shared().log(std::move(message));
}

void flushSwapLog()
{
    if (!SwapLog::queue().isCurrent()) SwapLog::shared().waitUntilWritten();
}

} // namespace velmora
