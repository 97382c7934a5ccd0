// Runs real peers (ffmpeg, ffprobe, GStreamer) from tests, bounded in time.
#pragma once

#include "tests/support/Processes.h" // haveProgram

#include <string>

namespace velmora::test {

struct CommandResult {
    int exitCode = -1;  // 124 when the time limit ended it
    std::string output; // standard output, and standard error when asked for
};

/// Runs `command` through /bin/sh under `timeout`, capturing standard output (and standard
/// error with `withStderr`).
CommandResult runCommand(const std::string& command, int timeoutSeconds = 60, bool withStderr = false);

/// Quotes `text` for /bin/sh.
std::string shellQuote(const std::string& text);

} // namespace velmora::test
