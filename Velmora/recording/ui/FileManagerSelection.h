// Shows finished recordings to the user: selected in the desktop's file manager where one
// answers on the session bus, else their folder opened with the desktop's default handler.
//
// Threads: called on the main thread and returns at once; the bus is asked on the queue
// "io.velmora.file-manager", and the folder, when no file manager answered, is opened on the
// main thread.
#pragma once

#include <filesystem>
#include <vector>

namespace velmora {

/// Shows `files` (all in one folder, as a recording's parts are); nothing for an empty list.
void showInFileManager(const std::vector<std::filesystem::path>& files);

} // namespace velmora
