// The camera service's state files: one small text file per key in the private state folder
// $XDG_RUNTIME_DIR/velmora-av/io.velmora.av.state, each replaced atomically (a complete new
// file renamed over the old one). The metrics of both stream objects write through one
// instance, so the last write of a key wins whichever of them made it.
//
// Writes are cheap on purpose, since the sink changes three keys per frame and every thread
// wake-up costs more than the writing: the files are written in rounds, one per writePeriod
// while changes come in, each round writing only the files whose text changed. The writer
// wakes once per round on its own deadline (no timer thread), and after a period without a
// change it sleeps with no deadline until the next set() wakes it, once. The folder is
// resolved and checked once (held open), and again only after a write failed (the folder was
// removed, say).
//
// Threads: set() and flush() may be called from any thread; the files are written on the
// object's own thread ("state-files"), so no caller waits for the disk. `mutex_` guards the
// changes not yet written and the writer's state; the folder and the record of what each file
// holds belong to the writer thread.
#pragma once

#include "base/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velmora {

class CameraStateFiles {
public:
    /// How often the files are written while changes come in: a change is on disk at most
    /// this long (plus the writing) after it was made. Nothing in the system reads the files
    /// back; outside tools and a person diagnosing the camera read them at their own pace.
    static constexpr auto writePeriod = std::chrono::milliseconds(500);

    /// `folder` overrides the state folder (tests); it is used as it is, never created.
    /// The rounds follow `clock`.
    explicit CameraStateFiles(std::optional<std::filesystem::path> folder = std::nullopt,
                              Clock& clock = Clock::system());
    ~CameraStateFiles();
    CameraStateFiles(const CameraStateFiles&) = delete;
    CameraStateFiles& operator=(const CameraStateFiles&) = delete;

    /// The file `key` is to hold `text`; written within writePeriod.
    void set(std::string_view key, std::string_view text);
    /// Several files changed together, under one lock.
    void set(std::initializer_list<std::pair<std::string_view, std::string_view>> changes);
    /// Writes every change so far now and waits until it is on disk (tests, shutdown).
    void flush();

    /// The state folder: $XDG_RUNTIME_DIR/velmora-av/io.velmora.av.state, made private when
    /// missing; none when it cannot be made.
    static std::optional<std::filesystem::path> stateDirectory();

private:
    void setLocked(std::string_view key, std::string_view text);
    void run();
    void writeRound(std::unique_lock<std::mutex>& lock);
    bool write(const std::string& key, const std::string& text);
    bool openFolder();
    void closeFolder();

    const std::optional<std::filesystem::path> override_;
    Clock& clock_;

    // Guards every member up to writer_.
    std::mutex mutex_;
    std::condition_variable wake_;    // the writer waits on it
    std::condition_variable flushed_; // flush() waits on it
    std::map<std::string, std::string, std::less<>> pending_; // changes not yet taken by a round
    // The writer sleeps with no deadline: the next set() must wake it, and starts the next round's period.
    bool asleep_ = true;
    Clock::TimePoint firstChange_{}; // when the set() that woke the writer came
    std::uint64_t flushesAsked_ = 0;
    std::uint64_t flushesDone_ = 0;
    bool stopping_ = false;

    // The writer thread's only.
    int folder_ = -1;                             // the checked folder, held open
    std::map<std::string, std::string> written_;  // what each file holds, as last written here

    std::thread writer_; // last: started once everything above exists
};

} // namespace velmora
