// The swap log: the diagnostic trail of stream and voice-line changes.
//
// swapLog() formats a message, writes it to the system log at once and appends it, stamped
// with the UTC time and the build number, to "swap.log" in the user's Documents folder,
// rotated to "swap.previous.log" above 2,000,000 bytes. All file work runs on the
// process-wide serial queue "velmora.swap.log"; the caller never waits for the disk.
// Callers begin their format with "[swap] "; nothing is added in front of the message.
//
// At most maxQueuedLines wait for the disk: a line beyond that reaches the system log only,
// and the file gets one line, where the missing lines belong, saying how many were left out.
// The app calls flushSwapLog() on its way out, so lines still queued at exit reach the file.
#pragma once

#include "base/Clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

class DispatchQueue;

/// Formats `format` printf-style (strings as "%s"), logs it and appends it to the swap log.
/// Any thread; never blocks on the disk and never fails towards the caller.
void swapLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Waits until every line swapLog() has queued is in the file (the app's exit path).
void flushSwapLog();

/// The swap log behind swapLog(). Tests build their own with a folder, build number and clock.
class SwapLog {
public:
    /// Rotation threshold: a file larger than this is moved aside before the next line.
    static constexpr std::uintmax_t rotationBytes = 2'000'000;
    /// Lines that may wait for the disk at once; more are left out of the file (not of the
    /// system log) and counted.
    static constexpr std::size_t maxQueuedLines = 1000;

    /// Lines go to `folder`/"swap.log", carry `buildNumber` ("?" when none) and the wall time of
    /// `clock`, and are written on `queue`.
    SwapLog(std::filesystem::path folder, std::optional<std::string> buildNumber, Clock& clock, DispatchQueue& queue);
    /// Waits until the lines this log has queued are written (not when run on the queue itself).
    ~SwapLog();
    SwapLog(const SwapLog&) = delete;
    SwapLog& operator=(const SwapLog&) = delete;

    /// The log swapLog() writes to: the Documents folder, this build's number, the system clock
    /// and queue().
    static SwapLog& shared();
    /// The process-wide serial queue "velmora.swap.log"; never destroyed.
    static DispatchQueue& queue();
    /// The user's Documents folder: XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs
    /// (~/.config when unset) when it is named there, else $HOME/Documents.
    static std::filesystem::path documentsFolder();
    /// The build number compiled in (the project version), or none.
    static std::optional<std::string> compiledBuildNumber();

    /// Writes `message` to the system log now and queues its line for the file.
    void log(std::string message);
    /// Blocks until every line queued before this call has been written or has failed.
    void waitUntilWritten();

    const std::filesystem::path& folder() const { return folder_; }
    /// Lines left out of the file because too many were waiting, since the log was made.
    std::uint64_t droppedLines() const { return droppedTotal_.load(); }

private:
    /// Appends one line (rotating first when due); false when it failed (already reported).
    bool writeLine(const std::string& message);

    std::filesystem::path folder_;
    std::string buildNumber_;
    Clock& clock_;
    DispatchQueue& queue_;
    std::atomic<std::size_t> queued_{0};         // lines posted to queue_ and not yet written
    std::atomic<std::uint64_t> droppedSince_{0}; // left out since the last note in the file
    std::atomic<bool> notePending_{false};       // a note is queued and has not run
    std::atomic<std::uint64_t> droppedTotal_{0};
};

} // namespace velmora
