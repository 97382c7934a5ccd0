// What every fuzz target does first: keep the logs quiet (the code under test logs what it
// refuses, which would drown the fuzzer's own output and slow it down).
#pragma once

#include "base/Log.h"

namespace velmora::fuzz {

/// Sends the process's log lines nowhere; the first call does it, later calls cost nothing.
inline void silenceLogs()
{
    static const bool quiet = [] {
        log::setSink([](log::Stream, std::string_view) {});
        return true;
    }();
    (void)quiet;
}

} // namespace velmora::fuzz
