// What every fuzz target does first: keep the logs quiet (the code under test logs what it
// refuses, which would drown the fuzzer's own output and slow it down), and keep the files the
// code writes for the user (the swap log in Documents, the settings) in a private temporary
// folder: a fuzzer must not write into the user's home, and the swap log syncs each line to
// the disk (in memory that sync costs nothing), which kept the voice lines' target slow.
#pragma once

#include "base/Log.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::fuzz {

/// A new private folder named `prefix` and six random characters, in memory where the machine
/// has /dev/shm (a file on the disk costs its file system's journal on every write: four times
/// the whole input's cost in the uploader's target), removed with what it holds when the process
/// exits (libFuzzer ends a bounded run through exit()).
inline std::filesystem::path privateFolder(const std::string& prefix)
{
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string folder = (base / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(folder.data())) std::abort();
    static std::vector<std::filesystem::path> made;
    if (made.empty())
        std::atexit([] {
            std::error_code ignored;
            for (const auto& path : made) std::filesystem::remove_all(path, ignored);
        });
    made.push_back(folder);
    return folder;
}

/// Sends the process's log lines nowhere and points HOME and the XDG folders at a private
/// folder (privateFolder()); the first call does it, later calls cost nothing.
inline void silenceLogs()
{
    static const bool quiet = [] {
        log::setSink([](log::Stream, std::string_view) {});
        const std::string folder = privateFolder("velmora-fuzz").string();
        ::setenv("HOME", folder.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder + "/.local/share").c_str(), 1);
        return true;
    }();
    (void)quiet;
}

} // namespace velmora::fuzz
