// Shows finished recordings to the user: selected in the desktop's file manager where one
// answers on the session bus, else their folder opened with the desktop's default handler.
//
// Threads: show() is called on the main thread and returns at once; the bus is asked on the
// queue "io.velmora.file-manager", and the folder, when no file manager answered, is opened on
// the main thread. The app owns the object: its end stops a call under way at once (a bus that
// hangs would hold it up to sd-bus's own timeouts), drops the asks not yet made, and joins the
// queue, so a quit never waits on the bus and leaves no thread behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace velmora {

class DispatchQueue;

class FileManagerSelection {
public:
    /// `callTimeout`: how long one call may wait for the bus.
    explicit FileManagerSelection(std::chrono::milliseconds callTimeout = std::chrono::seconds(3));
    ~FileManagerSelection();
    FileManagerSelection(const FileManagerSelection&) = delete;
    FileManagerSelection& operator=(const FileManagerSelection&) = delete;

    /// Shows `files` (all in one folder, as a recording's parts are); nothing for an empty list.
    void show(const std::vector<std::filesystem::path>& files);

private:
    std::chrono::milliseconds callTimeout_;
    int stop_ = -1; // readable once we end: every call under way or to come returns
    std::unique_ptr<DispatchQueue> asks_;
};

} // namespace velmora
