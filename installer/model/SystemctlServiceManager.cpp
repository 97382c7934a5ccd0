/*
 * Carries out each service-manager request as one systemctl run for the user's own units. Changes
 * share a helper that turns the outcome into success or an error, while the status query reads the
 * printed state instead, because its exit code alone does not say enough.
 */
#include "installer/model/SystemctlServiceManager.h"

#include "installer/model/CommandRunner.h"

namespace velmora {
namespace {

std::string firstLine(const std::string& text)
{
    // Without a newline, find gives npos and substr keeps the whole text.
    auto line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

} // namespace

SystemctlServiceManager::SystemctlServiceManager(std::string program, std::chrono::milliseconds deadline)
    : program_(std::move(program)), deadline_(deadline)
{
}

DaemonStatus SystemctlServiceManager::status(const std::string& unit)
{
    // is-enabled prints the state and exits non-zero for every state but the enabled ones;
    // a unit without a file prints nothing on standard output (its complaint goes to stderr).
    const auto outcome = runCommand({program_, "--user", "is-enabled", unit}, deadline_);
    // No exit code means systemctl did not start, was killed or ran out of time, which says
    // nothing about the unit.
    if (!outcome.exitCode) return DaemonStatus::unknown;
    const auto state = firstLine(outcome.out);
    // Silence counts as a missing unit only when the complaint says so. Other trouble stays
    // unknown, since the installer answers "not found" by trying to register the helper.
    if (state.empty() && outcome.err.find("No such file") == std::string::npos &&
        outcome.err.find("not found") == std::string::npos) {
        return DaemonStatus::unknown;
    }
    return daemonStatusFromUnitFileState(state);
}

Result<void> SystemctlServiceManager::reload() { return run({"--user", "daemon-reload"}); }

Result<void> SystemctlServiceManager::restart(const std::vector<std::string>& units)
{
    std::vector<std::string> arguments{"--user", "restart"};
    arguments.insert(arguments.end(), units.begin(), units.end());
    return run(arguments);
}

Result<void> SystemctlServiceManager::enableNow(const std::string& unit) { return run({"--user", "enable", "--now", unit}); }

Result<void> SystemctlServiceManager::disableNow(const std::string& unit)
{
    return run({"--user", "disable", "--now", unit});
}

// Checks the outcome from the earliest failure to the latest: not started (1), no answer in time
// (2), then a bad exit (3). The first two leave no exit code either, so they must be tested before
// the exit code.
Result<void> SystemctlServiceManager::run(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto outcome = runCommand(argv, deadline_);
    if (!outcome.startError.empty()) return Error{"io.velmora.av.installer", 1, outcome.startError};
    if (outcome.timedOut) {
        return Error{"io.velmora.av.installer", 2,
                     "systemctl did not answer within " + std::to_string(deadline_.count() / 1000) + " s"};
    }
    // An empty exit code also differs from 0, so a systemctl killed by a signal is reported as a
    // failure, with -1 in the fallback text.
    if (outcome.exitCode != 0) {
        auto text = firstLine(outcome.err);
        if (text.empty()) text = "systemctl failed with exit code " + std::to_string(outcome.exitCode.value_or(-1));
        return Error{"io.velmora.av.installer", 3, text};
    }
    return {};
}

} // namespace velmora
