// The camera service's state files: one small text file per key in the private state folder
// $XDG_RUNTIME_DIR/velmora-av/io.velmora.av.state, each replaced atomically (a complete new
// file renamed over the old one). The metrics of both stream objects write through one
// instance, so the last write of a key wins whichever of them made it.
//
// Writes are cheap on purpose, since the sink changes three keys per frame: changes within
// writeCoalescing go out together, a file is rewritten only when its text changed, and the
// folder is resolved and checked once (held open), and again only after a write failed (the
// folder was removed, say).
//
// Threads: set() and flush() may be called from any thread; the files are written on the
// object's own queue ("io.velmora.kivo-cmio-probe.state-files"), so no caller waits for the
// disk. `mutex_` guards the changes not yet written; the folder and the record of what each
// file holds belong to the queue.
#pragma once

#include "base/DispatchQueue.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class CameraStateFiles {
public:
    /// How long a change may wait to be written together with the next ones.
    static constexpr auto writeCoalescing = std::chrono::milliseconds(100);

    /// `folder` overrides the state folder (tests); it is used as it is, never created.
    explicit CameraStateFiles(std::optional<std::filesystem::path> folder = std::nullopt);
    ~CameraStateFiles();
    CameraStateFiles(const CameraStateFiles&) = delete;
    CameraStateFiles& operator=(const CameraStateFiles&) = delete;

    /// The file `key` is to hold `text`; written within writeCoalescing.
    void set(const std::string& key, std::string text);
    /// Waits until every change so far is on disk (tests, shutdown).
    void flush();

    /// The state folder: $XDG_RUNTIME_DIR/velmora-av/io.velmora.av.state, made private when
    /// missing; none when it cannot be made.
    static std::optional<std::filesystem::path> stateDirectory();

private:
    void writePending();
    bool write(const std::string& key, const std::string& text);
    bool openFolder();
    void closeFolder();

    const std::optional<std::filesystem::path> override_;

    // Guards the changes not yet written.
    std::mutex mutex_;
    std::map<std::string, std::string> pending_;
    bool writeScheduled_ = false;

    // On the queue only.
    int folder_ = -1;                             // the checked folder, held open
    std::map<std::string, std::string> written_;  // what each file holds, as last written here

    DispatchQueue writer_; // last: drained before the rest goes
};

} // namespace velmora
