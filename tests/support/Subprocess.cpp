/*
 * Runs a command line under `timeout` through popen(), which has a shell of its own, so the
 * command is quoted to reach the inner /bin/sh unchanged.
 */
#include "tests/support/Subprocess.h"

#include <array>
#include <cstdio>

#include <sys/wait.h>

namespace velmora::test {

std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        // Ends the quoted part, adds an escaped quote and opens a new part: it's becomes
        // 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

CommandResult runCommand(const std::string& command, int timeoutSeconds, bool withStderr)
{
    // The redirection stands outside the quotes, so it covers `timeout` as well.
    const std::string full = "timeout " + std::to_string(timeoutSeconds) + " /bin/sh -c " + shellQuote(command) +
                             (withStderr ? " 2>&1" : " 2>/dev/null");
    CommandResult result;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 65536> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace velmora::test
