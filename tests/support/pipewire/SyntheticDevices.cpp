/*
 * Launches the device publisher as a child process and hands it over once its first output line is
 * "ready"; any other line, or none, gets it stopped and returns null.
 */
#include "tests/support/pipewire/SyntheticDevices.h"

#include <csignal>

namespace velmora::test {

std::unique_ptr<ChildProcess> publishSyntheticDevices(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{VELMORA_SYNTHETIC_DEVICES};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.stdoutPipe = true;
    options.diesWithParent = true;
    auto publisher = std::make_unique<ChildProcess>(argv, options);
    auto line = publisher->readLine();
    if (line && *line == "ready") return publisher;
    publisher->stop(SIGTERM);
    return nullptr;
}

} // namespace velmora::test
