// Shows files selected in the desktop's file manager through its org.freedesktop.FileManager1
// interface on the session bus (Nautilus, Dolphin, Nemo, Thunar... answer it). The caller
// opens the folder instead when no file manager answers.
#pragma once

#include "base/Error.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

class FileManagerClient {
public:
    /// Asks the file manager to show `files` selected; waits at most `timeout` for the bus to
    /// take the connection and answer, and no longer once `cancel` (a file descriptor, -1 for
    /// none) is readable. An error (with the bus's text) when there is no session bus or no
    /// file manager on it, when the time ran out or the call was cancelled.
    static Result<void> showItems(const std::vector<std::filesystem::path>& files,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(3), int cancel = -1);
    /// A file URI for an absolute path, with every byte outside the unreserved set and "/"
    /// percent-encoded.
    static std::string fileURI(const std::filesystem::path& path);
};

} // namespace velmora
