/*
 * Runs the relay program as a child process, learns its ports from the line it prints and ends it
 * by signal.
 */
#include "tests/support/srt/SRTRelayProcess.h"

#include <csignal>
#include <cstdio>

namespace velmora::test {

std::unique_ptr<SRTRelayProcess> SRTRelayProcess::launch(std::uint16_t srtPort, std::uint16_t apiPort)
{
    ChildProcess::Options options;
    options.stdoutPipe = true;
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{VELMORA_SRT_RELAY_PROGRAM, "--srt-port", std::to_string(srtPort), "--api-port",
                                 std::to_string(apiPort)},
        options);
    const auto line = child->readLine();
    unsigned srt = 0;
    unsigned api = 0;
    // Both numbers must parse: "srt=9000 api=9001" gives 2, while "srt=9000" alone gives 1 and
    // returns null, which also destroys the ChildProcess object.
    if (!line || std::sscanf(line->c_str(), "srt=%u api=%u", &srt, &api) != 2) return nullptr;
    std::unique_ptr<SRTRelayProcess> relay(new SRTRelayProcess(std::move(child)));
    relay->srtPort_ = static_cast<std::uint16_t>(srt);
    relay->apiPort_ = static_cast<std::uint16_t>(api);
    return relay;
}

void SRTRelayProcess::kill() { process_->stop(SIGKILL); }

void SRTRelayProcess::terminate() { process_->stop(SIGTERM); }

} // namespace velmora::test
