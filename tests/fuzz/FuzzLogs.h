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

namespace velmora::fuzz {

/// Sends the process's log lines nowhere and points HOME and the XDG folders at a private
/// temporary folder (in memory when /dev/shm is there); the first call does it, later calls
/// cost nothing.
inline void silenceLogs()
{
    static const bool quiet = [] {
        log::setSink([](log::Stream, std::string_view) {});
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string folder = (base / "velmora-fuzz-XXXXXX").string();
        if (::mkdtemp(folder.data())) {
            ::setenv("HOME", folder.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (folder + "/.local/share").c_str(), 1);
        }
        return true;
    }();
    (void)quiet;
}

} // namespace velmora::fuzz
